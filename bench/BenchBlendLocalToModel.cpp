/*
 * Times two stages of pose work separately, a two-layer blend and a local-to-model conversion, on
 * skeletons of 32 to 256 joints. Each benchmark builds its skeleton and seeded poses first, points
 * a job's fields at those buffers, then runs that same job over and over on unchanged input. The
 * buffers therefore have to stay alive and keep their size until the loop ends. Results are given
 * as time per joint, so the skeleton sizes can be compared.
 */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "Rig/BlendingJob.h"
#include "Rig/LocalToModelJob.h"
#include "Rig/SkeletonBuilder.h"
#include "support/Workload.h"

namespace {

// The skeleton's rest pose with every joint moved, turned and scaled by a deterministic amount.
std::vector<Rig::SoaTransform> PerturbedPose(const Rig::Skeleton& skeleton, uint64_t seed) {
  test::SplitMix64 rng(seed);
  std::vector<Rig::SoaTransform> pose(skeleton.JointRestPoses().begin(), skeleton.JointRestPoses().end());
  for (int i = 0; i < skeleton.NumJoints(); ++i) {
    // One SoaTransform holds four joints, one per lane: joint 66 is lane 2 of group 16. With 67
    // joints the loop stops there, so lane 3 of that group keeps its rest value.
    Rig::SoaTransform& soa = pose[static_cast<size_t>(i / 4)];
    const int lane = i % 4;
    Rig::SetLane(soa.translation, lane,
                 Rig::GetLane(soa.translation, lane) +
                     Rig::Float3{rng.Uniform(-0.02f, 0.02f), rng.Uniform(-0.02f, 0.02f), rng.Uniform(-0.02f, 0.02f)});
    // Drawn before the call because function arguments may be evaluated in any order, which could
    // change the pose between compilers; the braced lists run left to right. The result replaces
    // the rest rotation instead of adding to it.
    const float x = rng.Uniform(-0.5f, 0.5f), y = rng.Uniform(-0.5f, 0.5f), z = rng.Uniform(-0.5f, 0.5f);
    Rig::SetLane(soa.rotation, lane, Rig::QuaternionFromEuler(x, y, z));
    Rig::SetLane(soa.scale, lane,
                 Rig::Float3{rng.Uniform(0.95f, 1.05f), rng.Uniform(0.95f, 1.05f), rng.Uniform(0.95f, 1.05f)});
  }
  return pose;
}

void SetPerJoint(benchmark::State& state, int joints) {
  // Call after the loop, once the iteration count is final. The inverted rate is seconds per
  // joint: 1,000,000 iterations of 67 joints in 0.67 s give 1e-8, or 10 ns.
  state.counters["ns_per_joint"] = benchmark::Counter(static_cast<double>(state.iterations()) * joints,
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Blend2(benchmark::State& state) {
  const int joints = static_cast<int>(state.range(0));
  const auto skeleton = Rig::SkeletonBuilder::Build(test::MakeHumanoidSkeleton(joints));
  const std::vector<Rig::SoaTransform> a = PerturbedPose(*skeleton, 42), b = PerturbedPose(*skeleton, 4242);
  std::vector<Rig::SoaTransform> out(a.size());
  const Rig::BlendingLayer layers[] = {{0.3f, a, {}}, {0.7f, b, {}}};
  Rig::BlendingJob job;
  job.threshold = 1.f;
  job.layers = layers;
  job.restPose = skeleton->JointRestPoses();
  job.output = out;
  for (auto _ : state) {
    benchmark::DoNotOptimize(job.Run());
    // Makes the writes to the output buffer count as observable, so the compiler cannot drop them.
    benchmark::ClobberMemory();
  }
  SetPerJoint(state, joints);
}
BENCHMARK(BM_Blend2)->Arg(32)->Arg(67)->Arg(128)->Arg(256);

void BM_LocalToModel(benchmark::State& state) {
  const int joints = static_cast<int>(state.range(0));
  const auto skeleton = Rig::SkeletonBuilder::Build(test::MakeHumanoidSkeleton(joints));
  const std::vector<Rig::SoaTransform> local = PerturbedPose(*skeleton, 42);
  // Matrices are stored one per joint, not in groups of four like the local pose.
  std::vector<Rig::Float4x4> model(static_cast<size_t>(joints));
  Rig::LocalToModelJob job;
  job.skeleton = skeleton.get();
  job.input = local;
  job.output = model;
  for (auto _ : state) {
    benchmark::DoNotOptimize(job.Run());
    benchmark::ClobberMemory();
  }
  SetPerJoint(state, joints);
}
BENCHMARK(BM_LocalToModel)->Arg(32)->Arg(67)->Arg(128)->Arg(256);

}  // namespace
