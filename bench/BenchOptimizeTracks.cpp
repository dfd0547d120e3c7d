/*
 * Measures two kinds of animation track work: optimizing a joint clip at four export levels, and
 * sampling a set of 104 float tracks at one ratio. Both benchmarks build their input from fixed
 * seeds before the timed loop, so runs compare like with like. The optimizer benchmark also
 * reports key counts before and after, which shows what each level's time buys.
 */
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "Rig/AnimationOptimizer.h"
#include "Rig/FloatTrack.h"
#include "Rig/SkeletonBuilder.h"
#include "support/Workload.h"

namespace {

// Export levels 1-4: tolerance by level, all at unit distance.
constexpr float kLevelTolerance[5] = {0.f, 0.f, 1e-7f, 1e-6f, 1e-5f};

// Channel 0 counts translations, 1 rotations, and any other value scales.
size_t CountKeys(const Rig::RawAnimation& clip, int channel) {
  size_t n = 0;
  for (const Rig::RawAnimation::JointTrack& t : clip.tracks)
    n += channel == 0 ? t.translations.size() : channel == 1 ? t.rotations.size() : t.scales.size();
  return n;
}

void BM_Optimize(benchmark::State& state) {
  const int joints = static_cast<int>(state.range(0));
  const int level = static_cast<int>(state.range(1));
  const std::unique_ptr<Rig::Skeleton> skeleton = Rig::SkeletonBuilder::Build(test::MakeHumanoidSkeleton(joints));
  const Rig::RawAnimation clip = test::MakeBenchmarkClip(*skeleton, 42);
  // One optimizer and one output clip serve all iterations. The input is const, so each pass does
  // the same work and the counts taken after the loop describe any of them.
  Rig::AnimationOptimizer optimizer;
  optimizer.setting.tolerance = kLevelTolerance[level];
  optimizer.setting.distance = 1.f;
  Rig::RawAnimation optimized;
  for (auto _ : state) {
    const bool ok = optimizer.Optimize(clip, *skeleton, &optimized);
    benchmark::DoNotOptimize(ok);
    benchmark::ClobberMemory();
  }
  state.counters["keys_in"] = static_cast<double>(CountKeys(clip, 0) + CountKeys(clip, 1) + CountKeys(clip, 2));
  state.counters["translations"] = static_cast<double>(CountKeys(optimized, 0));
  state.counters["rotations"] = static_cast<double>(CountKeys(optimized, 1));
  state.counters["scales"] = static_cast<double>(CountKeys(optimized, 2));
  // The library multiplies by the iterations and inverts the rate, giving time per joint: 6.7 ms
  // per pass over 67 joints shows as 100 us.
  state.counters["per_joint"] = benchmark::Counter(static_cast<double>(joints),
                                                   benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Optimize)->Args({67, 1})->Args({67, 2})->Args({67, 3})->Args({67, 4})->Unit(benchmark::kMillisecond);

void BM_FloatTracks104(benchmark::State& state) {
  constexpr int kTracks = 104, kKeys = 300, kRatios = 1024;
  test::SplitMix64 rng(104);
  std::vector<std::unique_ptr<Rig::FloatTrack>> tracks;
  for (int t = 0; t < kTracks; ++t) {
    Rig::RawFloatTrack raw;
    for (int k = 0; k < kKeys; ++k) {
      // Uneven spacing, ends at 0 and 1; about one key in eight steps.
      const float jitter = k == 0 || k == kKeys - 1 ? 0.f : rng.Uniform(-0.4f, 0.4f);
      raw.keyframes.push_back({rng.NextFloat() < 0.125f ? Rig::TrackInterpolation::Step : Rig::TrackInterpolation::Linear,
                               (static_cast<float>(k) + jitter) / (kKeys - 1), rng.Uniform(-1.f, 1.f)});
    }
    tracks.push_back(Rig::FloatTrackBuilder::Build(raw));
    if (!tracks.back()) {
      state.SkipWithError("float track did not build");
      return;
    }
  }
  std::vector<float> ratios(kRatios);
  test::SplitMix64 ratioRng(1234);
  for (float& r : ratios) r = ratioRng.NextFloat();

  size_t next = 0;
  for (auto _ : state) {
    // The mask replaces a modulo and works only while kRatios is a power of two. One ratio is used
    // for all tracks, as for one frame of a face.
    const float ratio = ratios[next++ & (kRatios - 1)];
    float sum = 0.f;
    for (const std::unique_ptr<Rig::FloatTrack>& track : tracks) sum += Rig::SampleFloatTrack(*track, ratio);
    benchmark::DoNotOptimize(sum);
  }
  state.counters["per_track"] = benchmark::Counter(static_cast<double>(kTracks),
                                                   benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_FloatTracks104);

}  // namespace
