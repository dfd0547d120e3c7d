#!/usr/bin/env bash
# Builds the fuzz targets with Debian's clang and libFuzzer (packages clang, libclang-rt-14-dev)
# and AddressSanitizer + UndefinedBehaviorSanitizer, in build/fuzz.
#   bash fuzz/build.sh             build
#   bash fuzz/build.sh run [secs]  build, then fuzz the import for secs (default 60), seeded from
#                                  $VYR_TESTDATA/gltf (copied into a temporary corpus); findings
#                                  (crash-*, leak-*, timeout-*, oom-*) land in build/fuzz/
# Exit status 2: clang missing; otherwise the fuzzer's own (non-zero on a finding).
set -euo pipefail
cd "$(dirname "$0")/.."

cxx=${CXX_FUZZ:-clang++}
if ! command -v "$cxx" >/dev/null 2>&1; then
  echo "fuzz: $cxx not found (install clang and libclang-rt-14-dev)" >&2
  exit 2
fi

out=build/fuzz
cmake -S fuzz -B "$out" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$out" --target import_fuzzer
fuzzer="$out/bin/import_fuzzer"

if [ "${1:-}" = "run" ]; then
  seconds=${2:-60}
  corpus=$(mktemp -d)
  trap 'rm -rf "$corpus"' EXIT
  seeds=${VYR_TESTDATA:-$(pwd)/../shared/testdata}/gltf
  if [ -d "$seeds" ]; then
    find "$seeds" -type f \( -name '*.glb' -o -name '*.gltf' \) -exec cp {} "$corpus"/ \;
  fi
  echo "fuzz: import for ${seconds}s from $(find "$corpus" -type f | wc -l) seed files"
  ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1 \
    "$fuzzer" "$corpus" -max_total_time="$seconds" -max_len=262144 -rss_limit_mb=4096 -timeout=20 \
    -artifact_prefix="$out/" -print_final_stats=1
fi
