#!/usr/bin/env bash
# Sets up, then builds and runs every test twice: in the Release tree, and in a tree built with
# AddressSanitizer and UndefinedBehaviorSanitizer (build/asan).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
jobs=$(nproc 2>/dev/null || echo 2)

echo "== Release tests"
ctest --test-dir build/release --output-on-failure -j "$jobs"

echo "== AddressSanitizer + UndefinedBehaviorSanitizer tests"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVYR_WERROR=ON \
      -DVYR_BUILD_TESTS=ON -DVYR_BUILD_BENCH=OFF "-DVYR_SANITIZE=address;undefined" >/dev/null
cmake --build build/asan
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan --output-on-failure -j "$jobs"
echo "== Fuzzing the glTF import (30 s, AddressSanitizer + UndefinedBehaviorSanitizer)"
if command -v clang++ >/dev/null 2>&1; then
  bash fuzz/build.sh run 30
else
  echo "clang++ not found: fuzzing skipped"
fi
echo "All tests passed."
