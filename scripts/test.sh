#!/usr/bin/env bash
# Runs every test against one build. The C++ code is compiled with warnings as errors in build/test
# (scripts/build.sh, as setup.sh builds it, so after setup.sh only the C++ tests are compiled, unless
# a source changed): the folder libraries, the GoogleTest binaries and the extension module, which
# pip then installs. CTest runs the C++ tests, QX_JOBS at a time (default: the processor count),
# then every script in examples/ and pytest run against that freshly installed module.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/build.sh
qx_build ON
ctest --test-dir build/test --output-on-failure --timeout 600 -j"$jobs"
# Run from outside the checkout, so that nothing can import the sources in place of the install.
module=$(cd /tmp && python3 -c "import quorix_cpu._cpu_solver as m; print(m.__file__)")
echo "test.sh: testing $module"
for ex in examples/*.py; do [ -e "$ex" ] && python3 "$ex" >/dev/null; done
python3 -m pytest -q tests/python
