#!/usr/bin/env bash
# Every test on a fresh machine: the C++ tests of the core under ctest, then
# the Python tests of the installed package under pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --tests
python3 -m pip install --quiet ".[test]"

cmake -S . -B build/cpp -DDREL_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/cpp --parallel 2
ctest --test-dir build/cpp --output-on-failure

pytest -q "$@"
