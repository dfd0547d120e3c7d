// The optimized export: keyframe optimization at a level plus building and writing the GLB in
// memory (no gzip, no disk), on the benchmark clip; optionally with 52 face channels over the
// clip's 10 s, half keyed at 30 Hz and half between those keys (a union of 601 times).

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "Rig/SkeletonBuilder.h"
#include "Serialization/GLTFExport.h"
#include "support/Workload.h"

namespace {

size_t ExportedKeys(const Rig::RawAnimation& clip) {
  size_t n = 0;
  for (const Rig::RawAnimation::JointTrack& t : clip.tracks) n += t.rotations.size() + t.translations.size();
  return n;
}

void BM_OptimizeExport(benchmark::State& state) {
  const int joints = static_cast<int>(state.range(0));
  const auto level = static_cast<uint8_t>(state.range(1));
  Animation::OzzSkeleton skeleton;
  skeleton.data = Rig::SkeletonBuilder::Build(test::MakeHumanoidSkeleton(joints));
  skeleton.name = "Bench";
  Animation::RawOzzAnimation raw;
  raw.animation = std::make_unique<Rig::RawAnimation>(test::MakeBenchmarkClip(*skeleton.data, 42));
  const std::vector<std::string> faceNames(104);
  if (state.range(2) != 0) {
    raw.faceData = std::make_unique<Animation::RawFaceAnimationData>();
    raw.faceData->duration = raw.animation->duration;
    for (size_t k = 0; k < 52; ++k)
      for (int i = 0; i <= 300; ++i) {
        const float ratio = (float(i) + (k % 2 ? 0.5f : 0.f)) / 300.f;
        if (ratio > 1.f) break;
        raw.faceData->faceTracks[k * 2].keyframes.push_back(
            {Rig::TrackInterpolation::Linear, ratio, 0.5f + 0.5f * std::sin(float(i + int(k)) * 0.1f)});
      }
  }

  Rig::RawAnimation exported;
  size_t bytes = 0;
  for (auto _ : state) {
    const std::vector<uint8_t> glb = Serialization::GLTFExport::CreateOptimizedAsset(raw, skeleton, level, faceNames);
    if (glb.empty()) {
      state.SkipWithError("export failed");
      return;
    }
    bytes = glb.size();
    benchmark::DoNotOptimize(glb.data());
  }
  // Counted outside the timed loop: the keys that reach the file (scale is not exported).
  Serialization::GLTFExport::CreateOptimizedAsset(raw, skeleton, level, faceNames, &exported);
  state.counters["keys_in"] = static_cast<double>(ExportedKeys(*raw.animation));
  state.counters["keys_kept"] = static_cast<double>(ExportedKeys(exported));
  state.counters["glb_bytes"] = static_cast<double>(bytes);
  state.counters["per_joint"] = benchmark::Counter(
      static_cast<double>(joints), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_OptimizeExport)
    ->ArgNames({"joints", "level", "face"})
    ->Args({67, 0, 0})
    ->Args({67, 1, 0})
    ->Args({67, 2, 0})
    ->Args({67, 3, 0})
    ->Args({67, 4, 0})
    ->Args({67, 0, 1})
    ->Args({67, 4, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace
