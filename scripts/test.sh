#!/usr/bin/env bash
# Runs every test: the C++ unit tests through CTest, then the Python tests through pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/ctest -G Ninja -DCMAKE_BUILD_TYPE=Release -DQX_BUILD_TESTS=ON -DQX_BUILD_PYTHON=OFF >/dev/null
cmake --build build/ctest -j"$(nproc)"
ctest --test-dir build/ctest --output-on-failure -j"$(nproc)"
for ex in examples/*.py; do [ -e "$ex" ] && python3 "$ex" >/dev/null; done
python3 -m pytest -q tests/python
