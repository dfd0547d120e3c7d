#include <benchmark/benchmark.h>

#include "Rig/IKAimJob.h"
#include "Rig/IKTwoBoneJob.h"
#include "support/Workload.h"

namespace {

constexpr int kTargets = 64;  // cycled so no call sees a constant target

Rig::Float3 RandomPoint(test::SplitMix64& rng, Rig::Float3 centre, float radius) {
  return centre + Rig::Float3{rng.Uniform(-radius, radius), rng.Uniform(-radius, radius), rng.Uniform(-radius, radius)};
}

// A leg-like chain under a rotated, moved root: start → mid 1.0, mid → end 0.8, knee bent 0.6 rad.
// Targets fill a box around the start that reaches past the chain, so reachable, softened and
// unreachable solves all occur.
void BM_TwoBoneIK(benchmark::State& state) {
  const Rig::Float4x4 root = Rig::Float4x4::FromAffine(
      {0.5f, 1.f, -0.2f}, Rig::QuaternionFromAxisAngle(Rig::Normalize(Rig::Float3{1, 2, 3}), 0.7f), {1, 1, 1});
  const Rig::Float4x4 start = root * Rig::Float4x4::FromQuaternion(Rig::QuaternionFromAxisAngle({0, 1, 0}, 0.3f));
  const Rig::Float4x4 mid =
      start * Rig::Float4x4::FromAffine({1, 0, 0}, Rig::QuaternionFromAxisAngle({0, 0, 1}, 0.6f), {1, 1, 1});
  const Rig::Float4x4 end = mid * Rig::Float4x4::Translation({0.8f, 0, 0});
  test::SplitMix64 rng(7);
  Rig::Float3 targets[kTargets];
  for (Rig::Float3& t : targets) t = RandomPoint(rng, Rig::Column3(start, 3), 1.4f);

  Rig::Quaternion startCorrection, midCorrection;
  bool reached = false;
  Rig::IKTwoBoneJob job;
  job.poleVector = {0.f, 0.f, 1.f};
  job.soften = 0.97f;
  job.startJoint = &start;
  job.midJoint = &mid;
  job.endJoint = &end;
  job.startJointCorrection = &startCorrection;
  job.midJointCorrection = &midCorrection;
  job.reached = &reached;
  int i = 0;
  for (auto _ : state) {
    job.target = targets[i++ & (kTargets - 1)];
    const bool ok = job.Run();
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(startCorrection);
    benchmark::DoNotOptimize(midCorrection);
    benchmark::DoNotOptimize(reached);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TwoBoneIK);

// A head-like joint under a rotated, moved parent, with a small offset (eyes ahead of the joint)
// and a pole; targets all around it, 1 to 3 away.
void BM_AimIK(benchmark::State& state) {
  const Rig::Float4x4 joint = Rig::Float4x4::FromAffine(
      {-1.f, 1.6f, 0.3f}, Rig::QuaternionFromAxisAngle(Rig::Normalize(Rig::Float3{-1, 0.5f, 2}), 1.1f), {1, 1, 1});
  test::SplitMix64 rng(11);
  Rig::Float3 targets[kTargets];
  for (Rig::Float3& t : targets) {
    Rig::Float3 d = Rig::Float3{rng.Uniform(-1.f, 1.f), rng.Uniform(-1.f, 1.f), rng.Uniform(-1.f, 1.f)};
    t = Rig::Column3(joint, 3) + Rig::Normalize(d) * rng.Uniform(1.f, 3.f);
  }

  Rig::Quaternion correction;
  bool reached = false;
  Rig::IKAimJob job;
  job.forward = {1.f, 0.f, 0.f};
  job.up = {0.f, 1.f, 0.f};
  job.offset = {0.1f, 0.05f, 0.f};
  job.poleVector = {0.f, 1.f, 0.f};
  job.joint = &joint;
  job.jointCorrection = &correction;
  job.reached = &reached;
  int i = 0;
  for (auto _ : state) {
    job.target = targets[i++ & (kTargets - 1)];
    const bool ok = job.Run();
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(correction);
    benchmark::DoNotOptimize(reached);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AimIK);

}  // namespace
