#pragma once
// A skeleton, a pose-buffer pool, scratch matrices and a hand-built blend graph (nodes in
// evaluation order, inputs as indices), set up as the generator would, for tests that evaluate
// blend-graph nodes directly. Header-only (the support library does not link the procedural
// code); reports misuse through the test framework. One thread.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "Animation/Generator.h"
#include "Procedural/PGraph.h"
#include "Procedural/PNode.h"
#include "Rig/LocalToModelJob.h"
#include "Rig/SkeletonBuilder.h"
#include "Settings/OzzSkeleton.h"
#include "support/NodeSources.h"

namespace test {

struct NodeStage {
  // `poolBuffers` pose buffers of the skeleton's size. The game pose is not wired into `info`:
  // a stage whose nodes read it sets `info.gamePose = &gamePose`.
  NodeStage(const Rig::RawSkeleton& raw, std::string name, std::size_t poolBuffers) {
    skeleton.data = Rig::SkeletonBuilder::Build(raw);
    skeleton.name = std::move(name);
    scratch.resize(static_cast<std::size_t>(skeleton.NumJoints()));
    pool.Reset(static_cast<std::size_t>(skeleton.data->NumSoaJoints()), poolBuffers);
    info.localMatrices = scratch;
    info.skeleton = &skeleton;
  }
  NodeStage(const NodeStage&) = delete;
  NodeStage& operator=(const NodeStage&) = delete;

  std::vector<Rig::SoaTransform> RestPose() const {
    const auto rest = skeleton.data->JointRestPoses();
    return {rest.begin(), rest.end()};
  }
  // A node of a registered type with its custom values applied (which must succeed).
  std::unique_ptr<Animation::Procedural::PNode> Make(std::string_view type,
                                                     std::vector<Animation::Procedural::PValue> values = {},
                                                     const std::filesystem::path& folder = {}) const {
    const Animation::Procedural::PNodeTypeInfo* typeInfo = Animation::Procedural::PNodeRegistry::Find(type);
    EXPECT_NE(typeInfo, nullptr) << type;
    if (typeInfo == nullptr) return nullptr;
    std::unique_ptr<Animation::Procedural::PNode> node = typeInfo->factory();
    EXPECT_TRUE(node->SetCustomValues(values, skeleton, folder)) << type;
    return node;
  }
  // Appends `node` fed by the nodes at `inputs`; its index.
  std::size_t Add(std::unique_ptr<Animation::Procedural::PNode> node, std::vector<std::uint64_t> inputs = {}) {
    node->inputs = std::move(inputs);
    graph.nodes.push_back(std::move(node));
    return graph.nodes.size() - 1;
  }
  template <class T>
  T* At(std::size_t index) const {
    return static_cast<T*>(graph.nodes[index].get());
  }
  // Instantiates the graph with `outputIndex` as its output.
  void Start(std::size_t outputIndex) {
    graph.outputIndex = outputIndex;
    instance = std::make_unique<Animation::Procedural::PGraphInstance>(graph);
    instance->Setup(info);
  }
  std::span<Rig::SoaTransform> Run() { return instance->Evaluate(pool); }

  // Results of the last evaluation.
  std::span<Rig::SoaTransform> PoseAt(std::size_t index) const {
    return std::get<Animation::PoseBufferHandle>(instance->results[index]).Span();
  }
  const Animation::Procedural::PVector& VectorAt(std::size_t index) const {
    return std::get<Animation::Procedural::PVector>(instance->results[index]);
  }
  Animation::Procedural::PDataObject* ObjectAt(std::size_t index) const {
    return std::get<Animation::Procedural::PDataObject*>(instance->results[index]);
  }

  // Model matrices of `pose`, computed here rather than through the nodes' helpers.
  std::vector<Rig::Float4x4> ModelMatrices(std::span<const Rig::SoaTransform> pose) const {
    std::vector<Rig::Float4x4> out(static_cast<std::size_t>(skeleton.NumJoints()));
    Rig::LocalToModelJob job;
    job.skeleton = skeleton.data.get();
    job.input = pose;
    job.output = out;
    EXPECT_TRUE(job.Run());
    return out;
  }

  Animation::OzzSkeleton skeleton;
  std::vector<Rig::Float4x4> scratch;
  Animation::PoseBufferPool pool;
  Animation::PoseBufferHandle gamePose;  // released before the pool goes
  Animation::GraphSetupInfo info;
  Animation::Procedural::PGraph graph;
  std::unique_ptr<Animation::Procedural::PGraphInstance> instance;  // holds pool buffers: goes first
};

inline bool SameBits(std::span<const Rig::SoaTransform> a, std::span<const Rig::SoaTransform> b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size_bytes()) == 0;
}
inline void ExpectNear(Rig::Float3 actual, Rig::Float3 expected, float tolerance) {
  EXPECT_NEAR(actual.x, expected.x, tolerance);
  EXPECT_NEAR(actual.y, expected.y, tolerance);
  EXPECT_NEAR(actual.z, expected.z, tolerance);
}

}  // namespace test
