#!/usr/bin/env bash
# Builds and installs the package, sourced by setup.sh and test.sh so that both build alike: one
# build folder, build/test, with the C++ tests and warnings as errors (QX_WERROR). The second of
# the two then only re-runs CMake and finds nothing to compile unless a source changed.
#
# QX_JOBS (a positive count; default: the processor count) bounds the compile jobs here
# (CMAKE_BUILD_PARALLEL_LEVEL, when that is not set itself) and the C++ tests test.sh runs at once.
jobs=${QX_JOBS:-$(nproc)}
if ! [[ $jobs =~ ^[1-9][0-9]*$ ]]; then
  echo "${0##*/}: QX_JOBS must be a positive count of jobs, got '$jobs'" >&2
  exit 1
fi
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$jobs}
python3 -m pip install -q --no-build-isolation --no-deps \
  -C build-dir=build/test \
  -C cmake.define.QX_BUILD_TESTS=ON -C cmake.define.QX_BUILD_PYTHON=ON -C cmake.define.QX_WERROR=ON .
