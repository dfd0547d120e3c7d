// One actor's frame of Rig work: two clips sampled, blended and converted to model space.

#include <benchmark/benchmark.h>

#include <vector>

#include "Rig/AnimationBuilder.h"
#include "Rig/BlendingJob.h"
#include "Rig/LocalToModelJob.h"
#include "Rig/SamplingJob.h"
#include "Rig/SkeletonBuilder.h"
#include "support/Workload.h"

namespace {

void BM_Frame(benchmark::State& state) {
  const int joints = static_cast<int>(state.range(0));
  const auto skeleton = Rig::SkeletonBuilder::Build(test::MakeHumanoidSkeleton(joints));
  const auto clipA = Rig::AnimationBuilder::Build(test::MakeBenchmarkClip(*skeleton, 42));
  const auto clipB = Rig::AnimationBuilder::Build(test::MakeBenchmarkClip(*skeleton, 4242));
  if (!skeleton || !clipA || !clipB) {
    state.SkipWithError("workload failed to build");
    return;
  }
  const size_t groups = static_cast<size_t>(skeleton->NumSoaJoints());
  std::vector<Rig::SoaTransform> poseA(groups), poseB(groups), blended(groups);
  std::vector<Rig::Float4x4> model(static_cast<size_t>(skeleton->NumJoints()));
  Rig::SamplingContext contextA(clipA->NumTracks()), contextB(clipB->NumTracks());
  const Rig::BlendingLayer layers[] = {{0.3f, poseA, {}}, {0.7f, poseB, {}}};

  const float step = 1.f / 60.f / clipA->Duration();
  int frame = 0;
  for (auto _ : state) {
    const float ratio = static_cast<float>(frame) * step;
    frame = frame + 1 == 600 ? 0 : frame + 1;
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
  state.counters["ns_per_joint"] =
      benchmark::Counter(static_cast<double>(joints), benchmark::Counter::kIsIterationInvariantRate |
                                                          benchmark::Counter::kInvert);
}
BENCHMARK(BM_Frame)->Arg(32)->Arg(67)->Arg(128)->Arg(256);

}  // namespace
