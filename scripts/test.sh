#!/usr/bin/env bash
# Sets up, then builds and runs every test twice: in the Release tree, and in a tree built with
# AddressSanitizer and UndefinedBehaviorSanitizer (build/asan); then the threaded suites under
# ThreadSanitizer (build/tsan) and a short run of each fuzzer.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
jobs=$(nproc 2>/dev/null || echo 2)

echo "== Release tests [${SECONDS} s]"
ctest --test-dir build/release --output-on-failure --no-tests=error -j "$jobs"

echo "== AddressSanitizer + UndefinedBehaviorSanitizer tests [${SECONDS} s]"
# Sanitizer trees: -O1 with line tables only, the usual sanitizer setting (a shorter build than
# -O2 -g; stack traces still name files and lines).
sanitize_flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG")
cmake -S . -B build/asan -G Ninja "${sanitize_flags[@]}" -DVYR_WERROR=ON \
      -DVYR_BUILD_TESTS=ON -DVYR_BUILD_BENCH=OFF "-DVYR_SANITIZE=address;undefined" >/dev/null
cmake --build build/asan
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan --output-on-failure --no-tests=error -j "$jobs"
echo "== ThreadSanitizer: events, the file manager, graphs, sync groups, the per-frame hooks and their stress test, the script machine and functions, the panel, the host's game idle under 3D churn, the studio's server under load [${SECONDS} s]"
cmake -S . -B build/tsan -G Ninja "${sanitize_flags[@]}" -DVYR_WERROR=ON \
      -DVYR_BUILD_TESTS=ON -DVYR_BUILD_BENCH=OFF -DVYR_SANITIZE=thread >/dev/null
cmake --build build/tsan --target vyr_util_tests vyr_animation_tests vyr_hooks_tests vyr_platform_tests vyr_papyrus_tests vyr_panel_tests vyr_vyrsim_tests vyr_studio_tests
for suite in util animation hooks platform papyrus panel vyrsim studio; do
  VYR_TESTDATA="${VYR_TESTDATA:-$(pwd)/../shared/testdata}" TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    "build/tsan/bin/vyr_${suite}_tests" --gtest_brief=1
done

echo "== Fuzzing the glTF import, the blend-graph loader, its evaluation and the compressed-stream reader (20 s each), the host's world file, sessions and skeleton files (10 s each; AddressSanitizer + UndefinedBehaviorSanitizer) [${SECONDS} s]"
# The setup installs clang: a missing compiler is a broken machine, not a reason to skip.
if ! command -v clang++ >/dev/null 2>&1; then
  echo "clang++ not found: the fuzzers cannot be built (scripts/setup.sh installs clang)" >&2
  exit 1
fi
VYR_FUZZ_BRIEF=10 bash fuzz/build.sh run 20
echo "All tests passed. [${SECONDS} s]"
