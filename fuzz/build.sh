#!/usr/bin/env bash
# Builds the fuzz targets with Debian's clang and libFuzzer (packages clang, libclang-rt-14-dev)
# and AddressSanitizer + UndefinedBehaviorSanitizer, in build/fuzz.
#   bash fuzz/build.sh             build
#   bash fuzz/build.sh run [secs]  build, then run every target for secs each (default 60):
#                                  import_fuzzer seeded from $VYR_TESTDATA/gltf, the two blend-graph
#                                  targets from fuzz/corpus/blendgraph with fuzz/blendgraph.dict,
#                                  streams_fuzzer from the glTF seeds and gzipped copies of them,
#                                  the host's world-file target from fuzz/corpus/world, its
#                                  session and skeleton-file targets from the example sessions and
#                                  game (for $VYR_FUZZ_BRIEF secs each when set)
#                                  (seeds are copied into temporary corpora; the tree is not
#                                  written); findings (crash-*, leak-*, timeout-*, oom-*) land in
#                                  build/fuzz/<target>- (or $VYR_FUZZ_OUT)
# Exit status 2: clang missing; otherwise 0, or the first non-zero status of a target (a finding).
set -euo pipefail
cd "$(dirname "$0")/.."

cxx=${CXX_FUZZ:-clang++}
if ! command -v "$cxx" >/dev/null 2>&1; then
  echo "fuzz: $cxx not found (install clang and libclang-rt-14-dev)" >&2
  exit 2
fi

out=${VYR_FUZZ_OUT:-build/fuzz}  # another folder for a private build
targets=(import_fuzzer blend_graph_fuzzer blend_graph_eval_fuzzer world_file_fuzzer session_fuzzer skeleton_file_fuzzer streams_fuzzer)
# -O1 with line tables only, the usual setting for fuzzing builds: a much shorter build than
# -O2 -g, and reports still name files and lines.
cmake -S fuzz -B "$out" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only -DNDEBUG" >/dev/null
cmake --build "$out" -j "${VYR_FUZZ_JOBS:-4}" --target "${targets[@]}"

if [ "${1:-}" = "run" ]; then
  seconds=${2:-60}
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  status=0
  run() {  # name, seed folder, seed pattern, extra libFuzzer options...
    local name=$1 seeds=$2 pattern=$3
    shift 3
    local corpus="$work/$name"
    mkdir -p "$corpus"
    if [ -d "$seeds" ]; then
      find "$seeds" -type f -name "$pattern" -exec cp {} "$corpus"/ \;
    fi
    if [ "$name" = streams_fuzzer ]; then
      # Beside each plain seed: a gzipped copy, and copies the target builds streams from (the
      # first byte chooses gzip or zlib, members, header check, a lying trailer, a flipped byte).
      for f in "$corpus"/*; do
        [ -f "$f" ] || continue
        head -c 16384 "$f" | gzip -9 > "$f.gz"
        for m in 01 06 0e 8d 2e 4f; do { printf "\\x$m"; head -c 16384 "$f"; } > "$f.$m"; done
      done
    fi
    echo "fuzz: $name for ${seconds}s from $(find "$corpus" -type f | wc -l) seed files"
    local rc=0
    ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1 \
      "$out/bin/$name" "$corpus" -max_total_time="$seconds" -rss_limit_mb=4096 -timeout=20 \
      -artifact_prefix="$out/$name-" -print_final_stats=1 "$@" || rc=$?
    if [ "$rc" -ne 0 ] && [ "$status" -eq 0 ]; then status=$rc; fi
  }
  run import_fuzzer "${VYR_TESTDATA:-$(pwd)/../shared/testdata}/gltf" '*.gl*' -max_len=262144
  run blend_graph_fuzzer fuzz/corpus/blendgraph '*.bt' -max_len=16384 -dict=fuzz/blendgraph.dict
  run blend_graph_eval_fuzzer fuzz/corpus/blendgraph '*.bt' -max_len=16384 -dict=fuzz/blendgraph.dict
  run streams_fuzzer "${VYR_TESTDATA:-$(pwd)/../shared/testdata}/gltf" '*.gl*' -max_len=65536
  seconds=${VYR_FUZZ_BRIEF:-$seconds}
  run world_file_fuzzer fuzz/corpus/world '*.world' -max_len=16384
  run session_fuzzer examples/sessions '*.session' -max_len=16384
  run skeleton_file_fuzzer examples/game/Data/VYR/Skeletons '*.json' -max_len=65536
  exit "$status"
fi
