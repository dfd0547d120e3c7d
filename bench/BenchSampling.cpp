/*
 * Times the sampling of a runtime animation and the building of one. A setup object builds
 * skeleton, raw clip and animation once, then the forward and random loops call its Sample with
 * different sequences of ratios. The sampling context lives as long as the setup and is passed to
 * every call, so the two access patterns show how the cost depends on the order of the ratios.
 * Each is run on the full and on the thinned clip.
 */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "Rig/AnimationBuilder.h"
#include "Rig/SamplingJob.h"
#include "Rig/SkeletonBuilder.h"
#include "support/Workload.h"

namespace {

// Keys of a raw clip once the builder has added the end keys (copies at 0 and at the duration).
size_t CountKeys(const Rig::RawAnimation& raw) {
  size_t keys = 0;
  const auto add = [&](const auto& channel) {
    keys += channel.size();
    // Keys at 0.5, 2 and 9 s in a 10 s clip count as 3 + 2 = 5, as both ends are missing. A
    // channel with a single key counts as one, wherever the key lies.
    if (channel.size() >= 2) keys += (channel.front().time > 0.f) + (channel.back().time < raw.duration);
  };
  for (const Rig::RawAnimation::JointTrack& t : raw.tracks) {
    add(t.translations);
    add(t.rotations);
    add(t.scales);
  }
  return keys;
}

// Members are initialized in the order they are declared, and each needs an earlier one: the clip
// needs the skeleton, the animation the clip, and context and output the animation's track counts.
// Reordering the fields would read members not yet built.
struct SamplingSetup {
  std::unique_ptr<Rig::Skeleton> skeleton;
  Rig::RawAnimation raw;
  std::unique_ptr<Rig::Animation> animation;
  Rig::SamplingContext context;
  std::vector<Rig::SoaTransform> output;

  SamplingSetup(int joints, bool thinned)
      : skeleton(Rig::SkeletonBuilder::Build(test::MakeHumanoidSkeleton(joints))),
        raw(thinned ? test::ThinnedClip(test::MakeBenchmarkClip(*skeleton)) : test::MakeBenchmarkClip(*skeleton)),
        animation(Rig::AnimationBuilder::Build(raw)),
        context(animation->NumTracks()),
        output(static_cast<size_t>(animation->NumSoaTracks())) {}

  // Reuses the same context and output on each call, so the setup allocates nothing here. The
  // result tells whether the job ran.
  bool Sample(float ratio) { return Rig::SamplingJob{animation.get(), &context, ratio, output}.Run(); }
};

void SetCounters(benchmark::State& state, int joints, const SamplingSetup& setup) {
  state.counters["ns_per_joint"] = benchmark::Counter(static_cast<double>(state.iterations()) * joints,
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  // Divides by the key count including the added end keys, because those take up room in the built
  // animation too.
  state.counters["bytes_per_key"] =
      static_cast<double>(setup.animation->Size()) / static_cast<double>(CountKeys(setup.raw));
}

// Playback at 60 frames per second through the 10 s clip, wrapping every 600 calls.
void SampleForward(benchmark::State& state, bool thinned) {
  const int joints = static_cast<int>(state.range(0));
  SamplingSetup setup(joints, thinned);
  int frame = 0;
  for (auto _ : state) {
    // Ratios run from 0 to 599 / 600, so the exact end of the clip is not sampled before the wrap
    // to 0.
    benchmark::DoNotOptimize(setup.Sample(static_cast<float>(frame) / 600.f));
    benchmark::ClobberMemory();
    frame = frame == 599 ? 0 : frame + 1;
  }
  SetCounters(state, joints, setup);
}

// 4096 fixed random ratios, cycled: every call jumps, forwards or backwards.
void SampleRandom(benchmark::State& state, bool thinned) {
  const int joints = static_cast<int>(state.range(0));
  SamplingSetup setup(joints, thinned);
  test::SplitMix64 rng(1234);
  // Drawn ahead of the loop, so the cost of the generator is not timed.
  std::vector<float> ratios(4096);
  for (float& r : ratios) r = rng.NextFloat();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(setup.Sample(ratios[i]));
    benchmark::ClobberMemory();
    // The mask wraps 4095 to 0 and requires the list's length to remain 4096.
    i = (i + 1) & 4095;
  }
  SetCounters(state, joints, setup);
}

void BM_SampleForward(benchmark::State& state) { SampleForward(state, false); }
void BM_SampleRandom(benchmark::State& state) { SampleRandom(state, false); }
// The joint counts show whether the time per joint holds as the skeleton grows.
BENCHMARK(BM_SampleForward)->Arg(32)->Arg(67)->Arg(128)->Arg(256);
BENCHMARK(BM_SampleRandom)->Arg(32)->Arg(67)->Arg(128)->Arg(256);

// The same on the thinned clip, where no two channels share key times.
void BM_SampleForwardThinned(benchmark::State& state) { SampleForward(state, true); }
void BM_SampleRandomThinned(benchmark::State& state) { SampleRandom(state, true); }
BENCHMARK(BM_SampleForwardThinned)->Arg(32)->Arg(67)->Arg(128)->Arg(256);
BENCHMARK(BM_SampleRandomThinned)->Arg(32)->Arg(67)->Arg(128)->Arg(256);

// Builds from the same raw clip each time; the release of the finished animation falls within the
// iteration and is timed with it.
void BM_BuildAnimation(benchmark::State& state) {
  const int joints = static_cast<int>(state.range(0));
  const auto skeleton = Rig::SkeletonBuilder::Build(test::MakeHumanoidSkeleton(joints));
  const Rig::RawAnimation raw = test::MakeBenchmarkClip(*skeleton);
  size_t size = 0;
  for (auto _ : state) {
    const auto animation = Rig::AnimationBuilder::Build(raw);
    // Every build has the same input, so the size from the last iteration stands for all.
    size = animation->Size();
    benchmark::DoNotOptimize(animation.get());
  }
  state.counters["bytes"] = static_cast<double>(size);
  state.counters["bytes_per_key"] = static_cast<double>(size) / static_cast<double>(CountKeys(raw));
}
BENCHMARK(BM_BuildAnimation)->Arg(67)->Unit(benchmark::kMicrosecond);

}  // namespace
