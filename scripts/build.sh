#!/usr/bin/env bash
# The one build of the package, sourced by setup.sh and test.sh so that both build alike: in
# build/test, with warnings as errors (QX_WERROR), installed with pip. `qx_build ON` adds the C++
# tests (test.sh), `qx_build OFF` leaves them out (setup.sh); the option changes no compile flag,
# so test.sh, run after setup.sh, compiles only the tests, and nothing at all the second time.
#
# QX_JOBS (a positive count; default: the processor count) bounds the compile jobs
# (CMAKE_BUILD_PARALLEL_LEVEL, when that is not set itself) and the C++ tests run at once ($jobs).
jobs=${QX_JOBS:-$(nproc)}
if ! [[ $jobs =~ ^[1-9][0-9]*$ ]]; then
  echo "${0##*/}: QX_JOBS must be a positive count of jobs, got '$jobs'" >&2
  exit 1
fi
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$jobs}

qx_build() {
  python3 -m pip install -q --no-build-isolation --no-deps -C build-dir=build/test \
    -C cmake.define.QX_BUILD_TESTS="$1" -C cmake.define.QX_BUILD_PYTHON=ON -C cmake.define.QX_WERROR=ON .
}
