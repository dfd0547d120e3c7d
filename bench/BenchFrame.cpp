// One actor's frame of Rig work: two clips sampled, blended and converted to model space.

#include <benchmark/benchmark.h>

#include <utility>
#include <vector>

#include "Rig/AnimationBuilder.h"
#include "Rig/BlendingJob.h"
#include "Rig/LocalToModelJob.h"
#include "Rig/SamplingJob.h"
#include "Rig/SkeletonBuilder.h"
#include "support/Workload.h"

namespace {

void Frame(benchmark::State& state, bool thinned) {
  const int joints = static_cast<int>(state.range(0));
  const auto skeleton = Rig::SkeletonBuilder::Build(test::MakeHumanoidSkeleton(joints));
  // Builds a runtime clip from a seed, so the two seeds give two different but repeatable clips.
  // Thinning happens on the raw keys, before the build, and takes over the raw clip by move.
  const auto clip = [&](uint64_t seed) {
    Rig::RawAnimation raw = test::MakeBenchmarkClip(*skeleton, seed);
    return Rig::AnimationBuilder::Build(thinned ? test::ThinnedClip(std::move(raw)) : raw);
  };
  const auto clipA = clip(42);
  const auto clipB = clip(4242);
  if (!skeleton || !clipA || !clipB) {
    state.SkipWithError("workload failed to build");
    return;
  }
  // Local poses are sized in groups of four joints, the model matrices in single joints: 67 joints
  // need 17 groups but 67 matrices.
  const size_t groups = static_cast<size_t>(skeleton->NumSoaJoints());
  std::vector<Rig::SoaTransform> poseA(groups), poseB(groups), blended(groups);
  std::vector<Rig::Float4x4> model(static_cast<size_t>(skeleton->NumJoints()));
  // The contexts are created once and stay paired with their clip for the whole run, as an actor
  // playing on would keep them.
  Rig::SamplingContext contextA(clipA->NumTracks()), contextB(clipB->NumTracks());
  const Rig::BlendingLayer layers[] = {{0.3f, poseA, {}}, {0.7f, poseB, {}}};

  // One 60 Hz frame as a fraction of clip A's length. For a 10 s clip this is 1/600, so frames 0
  // to 599 cover ratios 0 to about 0.998 before the wrap back to 0.
  const float step = 1.f / 60.f / clipA->Duration();
  int frame = 0;
  for (auto _ : state) {
    // Derived from the integer frame, so rounding errors do not build up over a long run. Both
    // clips get the same ratio.
    const float ratio = static_cast<float>(frame) * step;
    frame = frame + 1 == 600 ? 0 : frame + 1;
    // The order matters: sampling fills poseA and poseB, the blend reads them into blended, and
    // the conversion reads blended into model.
    Rig::SamplingJob{clipA.get(), &contextA, ratio, poseA}.Run();
    Rig::SamplingJob{clipB.get(), &contextB, ratio, poseB}.Run();
    Rig::BlendingJob blend;
    blend.threshold = 1.f;
    blend.layers = layers;
    blend.restPose = skeleton->JointRestPoses();
    blend.output = blended;
    blend.Run();
    Rig::LocalToModelJob toModel;
    toModel.skeleton = skeleton.get();
    toModel.input = blended;
    toModel.output = model;
    toModel.Run();
    benchmark::DoNotOptimize(model.data());
    benchmark::ClobberMemory();
  }
  // The library multiplies this kind of counter by the iteration count itself, so only the joint
  // count is passed; the inverted rate is again seconds per joint.
  state.counters["ns_per_joint"] =
      benchmark::Counter(static_cast<double>(joints), benchmark::Counter::kIsIterationInvariantRate |
                                                          benchmark::Counter::kInvert);
}
void BM_Frame(benchmark::State& state) { Frame(state, false); }
// Both clips thinned as a key reducer leaves them: every channel has key times of its own.
void BM_FrameThinned(benchmark::State& state) { Frame(state, true); }
BENCHMARK(BM_Frame)->Arg(32)->Arg(67)->Arg(128)->Arg(256);
BENCHMARK(BM_FrameThinned)->Arg(32)->Arg(67)->Arg(128)->Arg(256);

}  // namespace
