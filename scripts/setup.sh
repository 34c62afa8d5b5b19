#!/usr/bin/env bash
# Installs the system and Python dependencies, then builds and installs the package.
set -euo pipefail
cd "$(dirname "$0")/.."
need=()
for pkg in libtbb-dev libsuitesparse-dev libgtest-dev g++ cmake; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
if ((${#need[@]})); then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need[@]}"
fi
python3 -m pip install -q --upgrade pip >/dev/null 2>&1 || true
python3 -m pip install -q numpy scipy pytest cvxopt scikit-build-core ninja
python3 -m pip install -q --no-build-isolation .
