// One evaluation of a single blend-graph node on the 67-joint workload skeleton, its inputs
// already in the instance's results: acquiring the output buffer, the node's work, and returning
// the buffer to the pool.

#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Animation/Generator.h"
#include "Procedural/PGraph.h"
#include "Procedural/PNode.h"
#include "Procedural/PoseUtil.h"
#include "Rig/AnimationBuilder.h"
#include "Rig/SamplingJob.h"
#include "Rig/SkeletonBuilder.h"
#include "Settings/OzzSkeleton.h"
#include "support/Workload.h"

namespace {

namespace P = Animation::Procedural;
constexpr int kJoints = 67;
constexpr int kTargets = 64;  // cycled so no call sees a constant input

// Inputs of the node under test; the benchmark writes their results directly.
class Placeholder final : public P::PNode {
 public:
  P::PValue Evaluate(P::PNodeInstanceData*, Animation::PoseBufferPool&, P::PGraphInstance&) const override {
    return 0.f;
  }
  const P::PNodeTypeInfo* GetTypeInfo() const override { return nullptr; }
  std::size_t GetSize() const override { return sizeof(*this); }
};

std::vector<P::PValue> Values(std::vector<std::string> names, std::vector<float> floats, std::vector<bool> flags) {
  std::vector<P::PValue> values;
  for (std::string& name : names) values.emplace_back(std::move(name));
  for (bool flag : flags) values.emplace_back(flag);
  for (float f : floats) values.emplace_back(f);
  return values;
}

// The skeleton, two sampled poses of the workload clip, and a graph of `inputs` placeholders
// followed by the node under test.
struct Setup {
  Setup(const char* type, std::vector<P::PValue> values, int inputs) {
    skeleton.data = Rig::SkeletonBuilder::Build(test::MakeHumanoidSkeleton(kJoints));
    skeleton.name = "bench";
    scratch.resize(kJoints);
    pool.Reset(static_cast<std::size_t>(skeleton.data->NumSoaJoints()), 8);
    info.localMatrices = scratch;
    info.skeleton = &skeleton;

    node = P::PNodeRegistry::Find(type)->factory();
    if (!node->SetCustomValues(values, skeleton, {})) throw std::runtime_error("bad node values");
    for (int i = 0; i < inputs; ++i) {
      graph.nodes.push_back(std::make_unique<Placeholder>());
      node->inputs.push_back(static_cast<std::uint64_t>(i));
    }
    graph.outputIndex = 0;
    instance = std::make_unique<P::PGraphInstance>(graph);
    instance->Setup(info);
  }
  // A pose of the workload clip at `ratio`, held in results[slot].
  void SamplePose(int slot, float ratio) {
    const auto clip = Rig::AnimationBuilder::Build(test::MakeBenchmarkClip(*skeleton.data));
    Rig::SamplingContext context(clip->NumTracks());
    Animation::PoseBufferHandle pose = pool.Acquire();
    Rig::SamplingJob job;
    job.animation = clip.get();
    job.context = &context;
    job.ratio = ratio;
    job.output = pose.Span();
    job.Run();
    instance->results[static_cast<std::size_t>(slot)] = std::move(pose);
  }
  void Run(benchmark::State& state, int varyingSlot, const std::vector<P::PValue>& varying) {
    std::size_t i = 0;
    for (auto _ : state) {
      const P::PValue& v = varying[i++ & (kTargets - 1)];
      instance->results[static_cast<std::size_t>(varyingSlot)] =
          std::holds_alternative<float>(v) ? P::PValue(std::get<float>(v)) : P::PValue(std::get<P::PVector>(v));
      P::PValue out = node->Evaluate(nullptr, pool, *instance);
      benchmark::DoNotOptimize(out);
    }
    state.counters["ns_per_joint"] = benchmark::Counter(static_cast<double>(state.iterations()) * kJoints,
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  }

  Animation::OzzSkeleton skeleton;
  std::vector<Rig::Float4x4> scratch;
  Animation::PoseBufferPool pool;
  Animation::GraphSetupInfo info;
  P::PGraph graph;
  std::unique_ptr<P::PNode> node;
  std::unique_ptr<P::PGraphInstance> instance;  // holds pool buffers: goes first
};

void BM_Blend1D(benchmark::State& state) {
  Setup setup("blend_1d", {}, 3);
  setup.SamplePose(0, 0.3f);
  setup.SamplePose(1, 0.6f);
  test::SplitMix64 rng(5);
  std::vector<P::PValue> weights;
  for (int i = 0; i < kTargets; ++i) weights.emplace_back(rng.Uniform(0.05f, 0.95f));
  setup.Run(state, 2, weights);
}

// A model-space rotation of the left hand (local-to-model up to its parent, then the write).
void BM_SetBoneRotationModel(benchmark::State& state) {
  Setup setup("set_bone_rot", Values({"l_hand"}, {}, {true}), 2);
  setup.SamplePose(0, 0.3f);
  test::SplitMix64 rng(6);
  std::vector<P::PValue> rotations;
  for (int i = 0; i < kTargets; ++i) {
    const Rig::Quaternion q =
        Rig::QuaternionFromEuler(rng.Uniform(-1.f, 1.f), rng.Uniform(-1.f, 1.f), rng.Uniform(-1.f, 1.f));
    rotations.emplace_back(P::PVector{q.x, q.y, q.z, q.w});
  }
  setup.Run(state, 1, rotations);
}

// The left arm (0.28 + 0.25 long) towards targets around its shoulder, reachable, softened and
// beyond reach.
void BM_TwoBoneIKAdjust(benchmark::State& state) {
  Setup setup("ik_2b_adj", Values({"l_upperarm", "l_forearm", "l_hand"}, {0.f, 0.f, 1.f}, {}), 2);
  setup.SamplePose(0, 0.3f);
  P::ComputeModelMatrices(*setup.instance, setup.instance->InputPose(*setup.node, 0), Rig::Skeleton::kMaxJoints);
  const Rig::Float3 shoulder =
      P::MatrixTranslation(setup.scratch[static_cast<std::size_t>(setup.skeleton.data->FindJoint("l_upperarm"))]);
  test::SplitMix64 rng(7);
  std::vector<P::PValue> targets;
  for (int i = 0; i < kTargets; ++i) {
    targets.emplace_back(P::PVector{shoulder.x + rng.Uniform(-0.6f, 0.6f), shoulder.y + rng.Uniform(-0.6f, 0.6f),
                                    shoulder.z + rng.Uniform(-0.6f, 0.6f), 1.f});
  }
  setup.Run(state, 1, targets);
}

}  // namespace

BENCHMARK(BM_Blend1D)->Name("BM_BlendGraphNode/blend_1d");
BENCHMARK(BM_SetBoneRotationModel)->Name("BM_BlendGraphNode/set_bone_rot");
BENCHMARK(BM_TwoBoneIKAdjust)->Name("BM_BlendGraphNode/ik_2b_adj");
