#!/usr/bin/env bash
# Installs the system and Python dependencies, then builds and installs the package in build/test
# as scripts/test.sh builds it (scripts/build.sh), so that the test run reuses this build. Should
# that build fail, the package is built once more without warnings as errors, so that a compiler
# newer than the code (a warning it adds) cannot stop the installation; test.sh still reports it.
# Every step that fails stops the script with its own error output; only the pip self-upgrade is
# optional (a warning, then the installed pip carries on).
set -euo pipefail
cd "$(dirname "$0")/.."
pkgs=(libtbb-dev libsuitesparse-dev liblapack-dev libgtest-dev g++ cmake)
# The system's own Python (Debian's, under /usr) needs two more packages: python3-venv for
# `python3 -m venv` and python3-dev for the headers the extension module is compiled against. Other
# installations (pyenv, conda, a build from source) bring both with them, and apt cannot add them.
if ! command -v python3 >/dev/null; then
  pkgs+=(python3 python3-venv python3-dev)
elif [ "$(python3 -c 'import sys; print(sys.base_prefix)')" = /usr ]; then
  pkgs+=(python3-venv python3-dev)
fi
need=()
for pkg in "${pkgs[@]}"; do
  # dpkg -s fails for a package that is not installed: that is the question asked, not an error.
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
if ((${#need[@]})); then
  echo "setup.sh: installing ${need[*]}"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need[@]}"
fi
# Whatever the installation, the build needs Python.h: say so here rather than deep in the build.
include=$(python3 -c 'import sysconfig; print(sysconfig.get_paths()["include"])')
if [ ! -e "$include/Python.h" ]; then
  echo "setup.sh: $include/Python.h is missing: install the headers of $(command -v python3)" \
       "(for the system's Python on Debian or Ubuntu: the package python3-dev)" >&2
  exit 1
fi
if ! python3 -m pip install -q --upgrade pip; then
  echo "setup.sh: warning: could not upgrade pip; continuing with $(python3 -m pip --version)" >&2
fi
python3 -m pip install -q numpy scipy pytest cvxopt scikit-build-core ninja
source scripts/build.sh
if ! qx_build OFF; then
  echo "setup.sh: the build with warnings as errors failed (above); building without them" >&2
  python3 -m pip install -q --no-build-isolation --no-deps .
fi
