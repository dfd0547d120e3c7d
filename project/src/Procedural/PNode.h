#pragma once
// Blend-graph nodes: the base class and its per-type template, per-instance node state, the data
// objects through which physics settings travel, and the registry of node types.
//
// A loaded graph's nodes are immutable and shared by every instance that plays the graph (on any
// number of actors and threads); all mutable per-play state lives in the node's instance data.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "Procedural/PValue.h"
#include "Rig/Math.h"

namespace Rig {
struct SimdQuaternion;
}
namespace Physics {
template <class T>
class Constraint;
struct SpringWithBodyProperties;
}  // namespace Physics

namespace Animation {
struct OzzSkeleton;
class PoseBufferPool;
}  // namespace Animation

namespace Animation::Procedural {

class PGraphInstance;
class PNode;

// Per-instance state of one node (a phase, a filter value, a spring's state).
class PNodeInstanceData {
 public:
  virtual ~PNodeInstanceData() = default;
  virtual std::size_t GetSize() const = 0;  // bytes, for memory reports
};

template <class T>
class PNodeInstanceDataT : public PNodeInstanceData {
 public:
  std::size_t GetSize() const override { return sizeof(T); }
};

// Physics settings handed from one node to another as a DataObject value; each implementation
// answers the one accessor that fits it and null for the others.
class PDataObject {
 public:
  virtual ~PDataObject() = default;
  virtual Physics::Constraint<Rig::SimdFloat4>* AsLinearConstraint() { return nullptr; }
  virtual Physics::Constraint<Rig::SimdQuaternion>* AsAngularConstraint() { return nullptr; }
  virtual Physics::SpringWithBodyProperties* AsSpringProperties() { return nullptr; }
};

struct PInputInfo {
  std::string_view name;
  PValueType type;
  bool optional = false;
};

struct PCustomValueInfo {
  std::string_view name;
  PValueType type;
};

// One node type; created once and never changed. Compared by address: every node of a type
// answers the same record.
struct PNodeTypeInfo {
  std::string_view typeName;
  std::vector<PInputInfo> inputs;               // slot order
  std::vector<PCustomValueInfo> customValues;   // the order SetCustomValues receives them
  PValueType outputType = PValueType::Float;
  std::unique_ptr<PNode> (*factory)() = nullptr;
};

// Base of all nodes. Evaluation reads input slot k as instance.results[inputs[k]].
class PNode {
 public:
  static constexpr std::uint64_t kNoSync = std::numeric_limits<std::uint64_t>::max();
  // An unconnected slot after finalisation.
  static constexpr std::uint64_t kUnconnected = std::numeric_limits<std::uint64_t>::max();

  PNode() = default;
  PNode(const PNode&) = delete;
  PNode& operator=(const PNode&) = delete;
  virtual ~PNode() = default;

  // State of one playing copy; null when the node keeps none.
  virtual std::unique_ptr<PNodeInstanceData> CreateInstanceData() const { return nullptr; }
  // This frame's output, of the type's outputType. Poses are acquired from `pool`, never written
  // into an input. Take spans of input poses only after the node's last Acquire (growing the
  // pool moves every buffer).
  virtual PValue Evaluate(PNodeInstanceData* data, PoseBufferPool& pool, PGraphInstance& instance) const = 0;
  virtual void AdvanceTime(PNodeInstanceData* /*data*/, float /*dt*/) const {}
  // Takes over state from the matching node of another instance (same syncId and type).
  virtual void Synchronize(PNodeInstanceData* /*mine*/, PNodeInstanceData* /*other*/, float /*dt*/) const {}
  // The custom values in the type's order, the skeleton the graph is loaded for and the folder of
  // the graph file relative to the data folder. False when a value cannot be used.
  virtual bool SetCustomValues(std::span<PValue> /*values*/, const OzzSkeleton& /*skeleton*/,
                               const std::filesystem::path& /*folder*/) {
    return true;
  }
  // Null only for the release nodes finalisation inserts.
  virtual const PNodeTypeInfo* GetTypeInfo() const = 0;
  virtual std::size_t GetSize() const = 0;

  std::uint64_t syncId = kNoSync;
  // Loading: source ids from the file. Linked: PNode* of the sources (reinterpret_cast, 0 for an
  // unconnected optional slot). Finalised: positions in the evaluation order (kUnconnected).
  std::vector<std::uint64_t> inputs;
};

// The registry record of T, built once from T::MakeTypeInfo().
template <class T>
const PNodeTypeInfo& TypeInfoOf() {
  static const PNodeTypeInfo info = T::MakeTypeInfo();
  return info;
}

template <class T>
std::unique_ptr<PNode> MakeNode() {
  return std::make_unique<T>();
}

// Base of every registered node class: T defines `static PNodeTypeInfo MakeTypeInfo()` (its
// factory MakeNode<T>) and registers it with Register(TypeInfoOf<T>()) from its family's
// registration function (NodeFamilies.h).
template <class T>
class PNodeT : public PNode {
 public:
  const PNodeTypeInfo* GetTypeInfo() const override { return &TypeInfoOf<T>(); }
  std::size_t GetSize() const override { return sizeof(T); }
};

// What the engine needs to know of the "anim" node: its clip's length and whether its instance
// wrapped this frame (the graph's looped flag comes from the longest animation).
class IAnimationNode {
 public:
  virtual float GetAnimationDuration() const = 0;
  virtual bool HasLooped(const PNodeInstanceData* data) const = 0;

 protected:
  ~IAnimationNode() = default;
};

// What the engine needs to know of the "var" node: its lower-case name and its current value.
class IVariableNode {
 public:
  virtual std::string_view GetVariableName() const = 0;
  virtual float GetValue(const PNodeInstanceData* data) const = 0;
  virtual void SetValue(PNodeInstanceData* data, float value) const = 0;

 protected:
  ~IVariableNode() = default;
};

// What authors read about a type in the node reference (vyrsim nodes, the .bt schema): one
// sentence of what it does, and for custom values the value an editor proposes, as JSON text (a
// value without one has no sensible default, such as a bone name). The loader itself never uses
// defaults: every custom value must be in the file.
struct PNodeTypeDoc {
  std::string_view summary;
  std::vector<std::pair<std::string_view, std::string_view>> defaults;  // custom value name, JSON
};

// The node types by exact (case-sensitive) name. Every built-in type is present before the first
// Find (the registry fills itself on first use). Thread: any; Register only during that filling.
namespace PNodeRegistry {
void Register(const PNodeTypeInfo& info, PNodeTypeDoc doc = {});
const PNodeTypeInfo* Find(std::string_view typeName);
struct Entry {
  const PNodeTypeInfo* info;
  const PNodeTypeDoc* doc;
};
// Every type in registration order: the families' order (engine, pose, value, IK, physics).
std::vector<Entry> All();
}  // namespace PNodeRegistry

}  // namespace Animation::Procedural
