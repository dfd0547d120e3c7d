#pragma once
// A loaded blend graph (immutable, shared by every generator that plays it) and the per-play
// instance state that evaluates it frame by frame.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Animation/IAnimationFile.h"
#include "Procedural/PNode.h"

namespace Physics {
class RootMotionTracker;
}
namespace Rig {
class Skeleton;
}

namespace Animation {
struct GraphSetupInfo;
}

namespace Animation::Procedural {

class PGraph : public IAnimationFile {
 public:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  PGraph() = default;

  // A ProceduralGenerator sharing this graph; std::bad_weak_ptr when the graph is not owned by a
  // shared pointer.
  std::unique_ptr<Generator> CreateGenerator() override;
  // The object, one pointer per node, and every node's GetSize.
  uint64_t GetMemoryUsage() const override;

  std::vector<std::unique_ptr<PNode>> nodes;  // evaluation order once finalised
  std::size_t outputIndex = kNone;            // the node feeding the actor node
  std::size_t longestAnimationIndex = kNone;  // the "anim" node with the longest clip, or kNone
  bool usesBasePose = false;                  // a "base_pose" node survived finalisation
  bool hasSpringBones = false;                // a "spring_bone" node survived finalisation
  // For tools: the id each node had in its file, in evaluation order; kNone for the pose releases
  // the loader added (and for graphs not loaded from a file).
  std::vector<std::uint64_t> fileIds;
};

// One playing copy of a graph. Used only under the owning actor graph's mutex; takes no locks.
class PGraphInstance {
 public:
  struct SyncPair {
    const PNode* node;
    PNodeInstanceData* mine;
    PNodeInstanceData* partner;
  };

  explicit PGraphInstance(const PGraph& graph);  // Create
  PGraphInstance(const PGraphInstance&) = delete;
  PGraphInstance& operator=(const PGraphInstance&) = delete;

  void Setup(const GraphSetupInfo& info);
  // Every node in order; the output node's pose, or empty when its handle is empty.
  std::span<Rig::SoaTransform> Evaluate(PoseBufferPool& pool);
  // AdvanceTime of every node; the longest animation's looped flag (false without "anim").
  bool Advance(float dt);
  void SyncTo(PGraphInstance& partner, const PGraph& partnerGraph, float dt);
  bool SetVariable(std::string_view name, float value);
  float GetVariable(std::string_view name) const;

  // ---- for nodes
  // The value of input slot `slot` of `node` (which must be connected).
  const PValue& Input(const PNode& node, std::size_t slot) const { return results[node.inputs[slot]]; }
  bool IsConnected(const PNode& node, std::size_t slot) const { return node.inputs[slot] != PNode::kUnconnected; }
  float InputFloat(const PNode& node, std::size_t slot) const { return std::get<float>(Input(node, slot)); }
  const PVector& InputVector(const PNode& node, std::size_t slot) const { return std::get<PVector>(Input(node, slot)); }
  PDataObject* InputObject(const PNode& node, std::size_t slot) const {
    return IsConnected(node, slot) ? std::get<PDataObject*>(Input(node, slot)) : nullptr;
  }
  // The pose of a slot; valid until the next Acquire on the pool.
  std::span<Rig::SoaTransform> InputPose(const PNode& node, std::size_t slot) const {
    return std::get<PoseBufferHandle>(Input(node, slot)).Span();
  }

  const PGraph& graph;
  std::vector<std::unique_ptr<PNodeInstanceData>> instanceData;  // one per node, null allowed
  std::vector<PValue> results;                                   // one per node
  // Lower-case name → the first "var" node of that name (its node and instance data), in the
  // order the nodes come; iteration follows insertion (the panel lists them in this order).
  struct Variable {
    std::string name;
    const IVariableNode* node;
    PNodeInstanceData* data;
  };
  std::vector<Variable> variables;
  // Names compared ignoring ASCII case, so that a script's lookup needs no lower-cased copy (a
  // long name would allocate on every call).
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const noexcept;
  };
  struct NameEqual {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept;
  };
  std::unordered_map<std::string, std::size_t, NameHash, NameEqual> variableIndex;  // name → position in `variables`

  // The partner the pairs were built for, by its never-reused serial (0 = none).
  std::uint64_t syncPartnerSerial = 0;
  std::vector<SyncPair> syncPairs;

  // From the GraphSetupInfo; valid until the next Setup.
  PoseBufferHandle* gamePose = nullptr;
  const Rig::Skeleton* skeleton = nullptr;
  std::span<Rig::Float4x4> modelMatrices;  // scratch, one matrix per joint
  Physics::RootMotionTracker* rootMotion = nullptr;

  const std::uint64_t serial;  // never reused within the process

 private:
  const IAnimationNode* longestAnimation_ = nullptr;  // the graph's longest "anim" node, if any
};

}  // namespace Animation::Procedural
