/*
 * Times one spring bone node within a procedural graph, and the per-frame update of the root
 * motion tracker. For the spring bone, a small graph of constant sources, spring settings and a
 * cone is built and evaluated once in full, which leaves the inputs' results in the graph
 * instance. The loop then evaluates the spring node alone against those results, changing only the
 * tracker's values. The tracker benchmark needs no graph and steps through a precomputed circular
 * path.
 */
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Animation/Generator.h"
#include "Physics/RootMotionTracker.h"
#include "Procedural/PGraph.h"
#include "Procedural/PNode.h"
#include "Procedural/PhysicsNodes.h"
#include "Procedural/PoseUtil.h"
#include "Rig/SkeletonBuilder.h"
#include "Settings/OzzSkeleton.h"
#include "support/NodeSources.h"
#include "support/Workload.h"

namespace {

namespace P = Animation::Procedural;
// Stands in an input list for a slot that has no node attached.
constexpr std::uint64_t kOff = P::PNode::kUnconnected;

// Creates a node by its registered type name and gives it its custom values. The name must be
// registered, since the lookup's result is used directly.
std::unique_ptr<P::PNode> Make(std::string_view type, std::vector<P::PValue> values,
                               const Animation::OzzSkeleton& skeleton) {
  std::unique_ptr<P::PNode> node = P::PNodeRegistry::Find(type)->factory();
  node->SetCustomValues(values, skeleton, {});
  return node;
}

// The 67-joint workload skeleton in a randomly bent pose; the spring bone is the last joint (the
// deepest in evaluation order, so its model matrices cover the whole skeleton). Linear and
// angular springs with gravity, a 20° cone; the actor accelerates back and forth.
void BM_SpringBone(benchmark::State& state) {
  constexpr int kJoints = 67;
  Animation::OzzSkeleton skeleton;
  skeleton.data = Rig::SkeletonBuilder::Build(test::MakeHumanoidSkeleton(kJoints));
  const auto rest = skeleton.data->JointRestPoses();
  // The rest poses are copied because the loop below bends the joints in place.
  std::vector<Rig::SoaTransform> pose(rest.begin(), rest.end());
  test::SplitMix64 rng(3);
  for (int j = 0; j < kJoints; ++j) {
    // z is at least 0.1, so the axis cannot have zero length and can always be normalized.
    const Rig::Float3 axis = Rig::Normalize(Rig::Float3{rng.Uniform(-1, 1), rng.Uniform(-1, 1), rng.Uniform(0.1f, 1)});
    P::SetJointRotation(pose, j, Rig::QuaternionFromAxisAngle(axis, rng.Uniform(-0.5f, 0.5f)));
  }

  P::PGraph graph;
  // Returns the node's index, which later nodes use as an input. Inputs must exist before they can
  // be named, so the list ends up with sources ahead of their users.
  auto add = [&graph](std::unique_ptr<P::PNode> node, std::vector<std::uint64_t> inputs) {
    node->inputs = std::move(inputs);
    graph.nodes.push_back(std::move(node));
    return static_cast<std::uint64_t>(graph.nodes.size() - 1);
  };
  auto value = [&add](auto v) { return add(std::make_unique<test::ValueSource>(v), {}); };
  // The four value nodes are created while the arguments are evaluated, so they are in the graph
  // before the settings node that reads them.
  auto props = [&](float k, float zeta, float m) {
    return add(Make("spring_props", test::Values(0.f, 1.f, 0.f), skeleton),
               {value(k), value(zeta), value(m), value(P::PVector{0.f, -9.8f, 0.f, 0.f})});
  };
  const std::uint64_t source = add(std::make_unique<test::PoseSource>(pose), {});
  const std::uint64_t linear = props(150.f, 0.4f, 1.f);
  const std::uint64_t angular = props(60.f, 0.3f, 0.5f);
  const std::uint64_t cone = add(Make("angle_cone_constr", {}, skeleton), {value(20.f), value(0.2f), kOff});
  const std::string boneName(skeleton.data->JointNames()[kJoints - 1]);
  // Inputs are matched by position, so an unused slot needs kOff to keep the cone in fifth place.
  const std::uint64_t spring = add(Make("spring_bone", test::Values(boneName), skeleton),
                                   {source, linear, angular, kOff, cone});
  graph.outputIndex = spring;

  std::vector<Rig::Float4x4> scratch(kJoints);
  Animation::PoseBufferPool pool;
  pool.Reset(static_cast<std::size_t>(skeleton.data->NumSoaJoints()), 16);
  Physics::RootMotionTracker tracker;
  Animation::GraphSetupInfo info;
  info.localMatrices = scratch;
  info.skeleton = &skeleton;
  info.rootMotion = &tracker;
  {
    // The inner scope ends the instance before the pool, tracker and scratch matrices that it was
    // set up with.
    P::PGraphInstance instance(graph);
    instance.Setup(info);
    tracker.stepCount = 1;
    instance.Evaluate(pool);  // every input of the spring bone is now in results

    const P::PNode& node = *graph.nodes[spring];
    // The node's own data is taken from the instance and passed to each call, so all iterations
    // work on the same data as the full evaluation.
    P::PNodeInstanceData* data = instance.instanceData[spring].get();
    const auto steps = static_cast<std::uint8_t>(state.range(0));
    const Rig::SimdFloat4 accelerations[2] = {Rig::simd::Load(4.f, 0.f, 1.f, 0.f), Rig::simd::Load(-4.f, 0.f, -1.f, 0.f)};
    int i = 0;
    for (auto _ : state) {
      tracker.stepCount = steps;
      tracker.alpha = 0.5f;
      // Shifting by 4 switches the acceleration every 16 iterations: 0 to 15 use the first, 16 to
      // 31 the second, then the first again.
      tracker.acceleration = accelerations[(i++ >> 4) & 1];
      P::PValue out = node.Evaluate(data, pool, instance);
      benchmark::DoNotOptimize(out);
    }
  }
  // One evaluation is divided over all 67 joints, although only one bone has the spring.
  state.counters["ns_per_joint"] =
      benchmark::Counter(kJoints, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SpringBone)->Arg(1)->Arg(4);

// One frame's update: a root walking a circle, frame times around 1/60 s.
void BM_RootMotionTracker(benchmark::State& state) {
  constexpr int kFrames = 64;
  Rig::Float4x4 worlds[kFrames];
  float frameTimes[kFrames];
  for (int f = 0; f < kFrames; ++f) {
    const float angle = 0.1f * static_cast<float>(f);
    // The added quarter turn rotates the x axis onto the tangent of the circle, so the root faces
    // along its path.
    worlds[f] = Rig::Float4x4::FromAffine({3.f * std::cos(angle), 3.f * std::sin(angle), 0.f},
                                          Rig::QuaternionFromAxisAngle({0, 0, 1}, angle + 1.5707964f), {1, 1, 1});
    // Varies from 0.0125 to 0.0205 s in steps of 0.0005, so the tracker does not see a constant
    // frame time.
    frameTimes[f] = 0.0125f + 0.0001f * static_cast<float>(f % 17) * 5.f;
  }
  Physics::RootMotionTracker tracker;
  int f = 0;
  for (auto _ : state) {
    // Wraps from 63 to 0 and needs kFrames to be a power of two. The last angle, 6.3, is just past
    // a full turn, so the wrap is a small step and not a jump across the circle.
    const int next = (f + 1) & (kFrames - 1);
    tracker.Update(frameTimes[f], worlds[next], worlds[f]);
    benchmark::DoNotOptimize(tracker);
    f = next;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RootMotionTracker);

}  // namespace
