#!/usr/bin/env bash
# Installs the system and Python dependencies, then builds and installs the package.
# Every step that fails stops the script with its own error output; only the pip self-upgrade is
# optional (a warning, then the installed pip carries on).
set -euo pipefail
cd "$(dirname "$0")/.."
need=()
for pkg in libtbb-dev libsuitesparse-dev liblapack-dev libgtest-dev g++ cmake; do
  # dpkg -s fails for a package that is not installed: that is the question asked, not an error.
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
if ((${#need[@]})); then
  echo "setup.sh: installing ${need[*]}"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need[@]}"
fi
if ! python3 -m pip install -q --upgrade pip; then
  echo "setup.sh: warning: could not upgrade pip; continuing with $(python3 -m pip --version)" >&2
fi
python3 -m pip install -q numpy scipy pytest cvxopt scikit-build-core ninja
python3 -m pip install -q --no-build-isolation .
