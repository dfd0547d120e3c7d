#pragma once
// Blend-graph nodes that compute plain numbers and vectors: constants, vector construction and
// arithmetic, quaternion products, range mapping, two smoothing filters, a smoothed random walk and
// the named variables scripts set at run time. All arithmetic is 32-bit float; NaN and infinities
// pass through by IEEE rules (nothing here checks or throws on them).
//
// SetCustomValues takes the values in the type's order and accepts any numbers (clamping or
// reordering where a node says so); it answers false only for a list shorter than the type's.
// Nodes are immutable after SetCustomValues and shared by every instance of their graph; per-play
// state lives in each node's InstanceData. Evaluate, AdvanceTime and Synchronize never allocate.
// Thread: an instance's thread (under its actor graph's lock); the random source of "smooth_rand"
// is the only state shared across instances and is guarded by its own mutex.

#include <cstdint>
#include <string>
#include <string_view>

#include "Procedural/PNode.h"

namespace Animation::Procedural {

// 64-bit FNV-1a of the bytes of `text` (offset basis 0xcbf29ce484222325, prime 0x100000001b3).
std::uint64_t Fnv1a64(std::string_view text);

// Puts the process-wide random source of "smooth_rand" back to its start (default seed 5489).
// For tests only: the running program never reseeds it.
void ResetRandomForTesting();

// "fixed_val": its "val" as Float.
class PFixedValueNode : public PNodeT<PFixedValueNode> {
 public:
  static PNodeTypeInfo MakeTypeInfo();
  PValue Evaluate(PNodeInstanceData* data, PoseBufferPool& pool, PGraphInstance& instance) const override;
  bool SetCustomValues(std::span<PValue> values, const OzzSkeleton& skeleton,
                       const std::filesystem::path& folder) override;

  float value = 0.f;
};

// "fixed_vec": its "x", "y", "z", "w" as Vector.
class PFixedVectorNode : public PNodeT<PFixedVectorNode> {
 public:
  static PNodeTypeInfo MakeTypeInfo();
  PValue Evaluate(PNodeInstanceData* data, PoseBufferPool& pool, PGraphInstance& instance) const override;
  bool SetCustomValues(std::span<PValue> values, const OzzSkeleton& skeleton,
                       const std::filesystem::path& folder) override;

  PVector vector;
};

// "make_vec": a Vector from the Float slots "x", "y", "z", "w".
class PMakeVectorNode : public PNodeT<PMakeVectorNode> {
 public:
  static PNodeTypeInfo MakeTypeInfo();
  PValue Evaluate(PNodeInstanceData* data, PoseBufferPool& pool, PGraphInstance& instance) const override;
};

// Component-wise on all four lanes of slot "1" (A) and slot "2" (B).
class PAddVectorsNode : public PNodeT<PAddVectorsNode> {  // "add_vecs": A + B
 public:
  static PNodeTypeInfo MakeTypeInfo();
  PValue Evaluate(PNodeInstanceData* data, PoseBufferPool& pool, PGraphInstance& instance) const override;
};
class PSubtractVectorsNode : public PNodeT<PSubtractVectorsNode> {  // "sub_vecs": A − B
 public:
  static PNodeTypeInfo MakeTypeInfo();
  PValue Evaluate(PNodeInstanceData* data, PoseBufferPool& pool, PGraphInstance& instance) const override;
};
class PMultiplyVectorsNode : public PNodeT<PMultiplyVectorsNode> {  // "mult_vecs": A × B
 public:
  static PNodeTypeInfo MakeTypeInfo();
  PValue Evaluate(PNodeInstanceData* data, PoseBufferPool& pool, PGraphInstance& instance) const override;
};
class PDivideVectorsNode : public PNodeT<PDivideVectorsNode> {  // "div_vecs": A ÷ B (IEEE on zero)
 public:
  static PNodeTypeInfo MakeTypeInfo();
  PValue Evaluate(PNodeInstanceData* data, PoseBufferPool& pool, PGraphInstance& instance) const override;
};

// Quaternion products of slot "1" (A) and slot "2" (B), (x, y, z, w), never normalised.
class PAddRotationVectorsNode : public PNodeT<PAddRotationVectorsNode> {  // "add_rot_vecs": A ⊗ B (B, then A)
 public:
  static PNodeTypeInfo MakeTypeInfo();
  PValue Evaluate(PNodeInstanceData* data, PoseBufferPool& pool, PGraphInstance& instance) const override;
};
class PSubtractRotationVectorsNode : public PNodeT<PSubtractRotationVectorsNode> {  // "sub_rot_vecs": A ⊗ B*
 public:
  static PNodeTypeInfo MakeTypeInfo();
  PValue Evaluate(PNodeInstanceData* data, PoseBufferPool& pool, PGraphInstance& instance) const override;
};

// "transform_range": maps [oldMin, oldMax] linearly onto [newMin, newMax] and clamps. The upper
// bound is tested last and against the unclamped value, so with newMin > newMax an input mapped
// below newMin and above newMax gives newMax. oldMin == oldMax gives an infinite or NaN scale.
class PTransformRangeNode : public PNodeT<PTransformRangeNode> {
 public:
  static PNodeTypeInfo MakeTypeInfo();
  PValue Evaluate(PNodeInstanceData* data, PoseBufferPool& pool, PGraphInstance& instance) const override;
  bool SetCustomValues(std::span<PValue> values, const OzzSkeleton& skeleton,
                       const std::filesystem::path& folder) override;

  float scale = 1.f;
  float oldMin = 0.f;
  float newMin = 0.f;
  float newMax = 1.f;
};

// "smooth_val": exponential approach; covers `percent` (0..1) of the remaining distance per
// second. The first evaluation passes the input through; a frame with dt × percent > 1 overshoots.
class PSmoothValNode : public PNodeT<PSmoothValNode> {
 public:
  struct InstanceData : PNodeInstanceDataT<InstanceData> {
    bool started = false;
    float value = 0.f;
    float dt = 0.f;  // seconds, of the last AdvanceTime
  };

  static PNodeTypeInfo MakeTypeInfo();
  std::unique_ptr<PNodeInstanceData> CreateInstanceData() const override;
  PValue Evaluate(PNodeInstanceData* data, PoseBufferPool& pool, PGraphInstance& instance) const override;
  void AdvanceTime(PNodeInstanceData* data, float dt) const override;
  bool SetCustomValues(std::span<PValue> values, const OzzSkeleton& skeleton,
                       const std::filesystem::path& folder) override;

  float percent = 0.f;
};

// "limit_roc": follows its input at no more than `roc` units per second (roc ≥ 0). The first
// evaluation passes the input through.
class PLimitROCNode : public PNodeT<PLimitROCNode> {
 public:
  struct InstanceData : PNodeInstanceDataT<InstanceData> {
    bool started = false;
    float value = 0.f;
    float dt = 0.f;  // seconds, of the last AdvanceTime
  };

  static PNodeTypeInfo MakeTypeInfo();
  std::unique_ptr<PNodeInstanceData> CreateInstanceData() const override;
  PValue Evaluate(PNodeInstanceData* data, PoseBufferPool& pool, PGraphInstance& instance) const override;
  void AdvanceTime(PNodeInstanceData* data, float dt) const override;
  bool SetCustomValues(std::span<PValue> values, const OzzSkeleton& skeleton,
                       const std::filesystem::path& folder) override;

  float roc = 0.f;  // units per second
};

// "smooth_rand": a random walk in [0, 1] that alternates between holding its value for a random
// delay and easing (cubic in-out) to a new value over a random duration. A new instance holds 0.5
// for 0.1 s. Draws come from one process-wide MT19937 shared by every node of every graph, so the
// walk is reproducible only for a single instance drawing alone.
class PSmoothedRandNode : public PNodeT<PSmoothedRandNode> {
 public:
  struct InstanceData : PNodeInstanceDataT<InstanceData> {
    bool holding = true;
    float from = 0.5f;
    float to = 0.5f;
    float duration = 0.1f;  // seconds of the current hold or transition
    float elapsed = 0.f;    // seconds into it
  };

  static PNodeTypeInfo MakeTypeInfo();
  std::unique_ptr<PNodeInstanceData> CreateInstanceData() const override;
  PValue Evaluate(PNodeInstanceData* data, PoseBufferPool& pool, PGraphInstance& instance) const override;
  void AdvanceTime(PNodeInstanceData* data, float dt) const override;
  // Takes over the other walk's phase and values, then advances by dt when dt > 0.
  void Synchronize(PNodeInstanceData* mine, PNodeInstanceData* other, float dt) const override;
  // Durations are raised to at least 0.1 s; each min/max pair is swapped when reversed; edge is
  // kept in [0.01, 0.49].
  bool SetCustomValues(std::span<PValue> values, const OzzSkeleton& skeleton,
                       const std::filesystem::path& folder) override;

  float durMin = 0.1f, durMax = 0.1f;      // seconds of a transition
  float diffMin = 0.f, diffMax = 0.f;      // size of one step
  float delayMin = 0.f, delayMax = 0.f;    // seconds of a hold
  float edge = 0.01f;                      // width of the bands near 0 and 1 that push the walk back
};

// "var": a named value that scripts set and read (PGraphInstance::SetVariable / GetVariable).
// The name is kept in ASCII lower case; the syncId is its FNV-1a hash, so variables of one name
// synchronise across graphs.
class PVariableNode : public PNodeT<PVariableNode>, public IVariableNode {
 public:
  struct InstanceData : PNodeInstanceDataT<InstanceData> {
    float value = 0.f;
  };

  static PNodeTypeInfo MakeTypeInfo();
  std::unique_ptr<PNodeInstanceData> CreateInstanceData() const override;
  PValue Evaluate(PNodeInstanceData* data, PoseBufferPool& pool, PGraphInstance& instance) const override;
  void Synchronize(PNodeInstanceData* mine, PNodeInstanceData* other, float dt) const override;
  bool SetCustomValues(std::span<PValue> values, const OzzSkeleton& skeleton,
                       const std::filesystem::path& folder) override;

  std::string_view GetVariableName() const override { return name; }
  float GetValue(const PNodeInstanceData* data) const override;
  void SetValue(PNodeInstanceData* data, float newValue) const override;

  std::string name;  // lower case
  float defaultValue = 0.f;
};

}  // namespace Animation::Procedural
