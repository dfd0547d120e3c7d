#pragma once
// Spring physics of blend graphs. "spring_props" and the three constraint nodes output DataObject
// values that point into their own instance data (refilled by every Evaluate, so a consumer reads
// this frame's settings); "spring_bone" lets one bone's model-space position and/or rotation
// follow its animated pose through damped springs, stepped in fixed 1/60 s steps whose count and
// interpolation fraction come from the actor's root-motion tracker (the instance's rootMotion).
// A missing tracker, or a skeleton the model matrices cannot be computed for, leaves the pose as
// copied. Evaluation never allocates beyond the pose buffer taken from the pool.
// Thread: nodes are immutable after SetCustomValues; Evaluate writes only its instance data, its
// new buffer and the instance's scratch matrices.

#include <cstddef>
#include <cstdint>

#include "Physics/Constraints.h"
#include "Physics/Spring.h"
#include "Procedural/PNode.h"
#include "Rig/Math.h"

namespace Animation::Procedural {

// Stiffness, damping ratio (1 = critical) and mass, clamped as SetSpringParameters says, plus an
// optional gravity (model space; zero when unconnected) and the body's up axis from the file.
class PSpringPropsNode final : public PNodeT<PSpringPropsNode> {
 public:
  enum Slot : std::size_t { kStiff = 0, kDamp = 1, kMass = 2, kGravity = 3 };
  static PNodeTypeInfo MakeTypeInfo();

  struct InstanceData final : PNodeInstanceDataT<InstanceData>, PDataObject, Physics::SpringWithBodyProperties {
    Physics::SpringWithBodyProperties* AsSpringProperties() override { return this; }
  };

  // ["up_x", "up_y", "up_z": Float].
  bool SetCustomValues(std::span<PValue> values, const OzzSkeleton& skeleton,
                       const std::filesystem::path& folder) override;
  std::unique_ptr<PNodeInstanceData> CreateInstanceData() const override;
  PValue Evaluate(PNodeInstanceData* data, PoseBufferPool& pool, PGraphInstance& instance) const override;

  Rig::Float3 up = Rig::Float3::Zero();  // the bone's frame
};

// One spring bone. Without "linearProps" (or with an object that is not spring properties) the
// translation stays as animated, likewise the rotation without "angularProps"; a constraint is
// applied only together with its spring. Starts at rest on the animated pose at its first
// evaluation.
class PSpringBoneNode final : public PNodeT<PSpringBoneNode> {
 public:
  enum Slot : std::size_t { kPose = 0, kLinearProps = 1, kAngularProps = 2, kLinearConstr = 3, kAngularConstr = 4 };
  static PNodeTypeInfo MakeTypeInfo();

  struct InstanceData final : PNodeInstanceDataT<InstanceData> {
    bool initialised = false;
    Physics::LinearSpringState linear;    // model space
    Physics::AngularSpringState angular;  // model space
  };

  // ["bone": String]. False for an unknown bone or a root joint.
  bool SetCustomValues(std::span<PValue> values, const OzzSkeleton& skeleton,
                       const std::filesystem::path& folder) override;
  std::unique_ptr<PNodeInstanceData> CreateInstanceData() const override;
  PValue Evaluate(PNodeInstanceData* data, PoseBufferPool& pool, PGraphInstance& instance) const override;

  std::uint16_t bone = 0;
  std::uint16_t parent = 0;
};

// "radius", optional "bounce" (0 when unconnected) and optional "spring" (spring properties whose
// stiffness and damping make it soft).
class PLinearSphereConstrNode final : public PNodeT<PLinearSphereConstrNode> {
 public:
  enum Slot : std::size_t { kRadius = 0, kBounce = 1, kSpring = 2 };
  static PNodeTypeInfo MakeTypeInfo();

  struct InstanceData final : PNodeInstanceDataT<InstanceData>, PDataObject, Physics::LinearSphereConstraint {
    Physics::Constraint<Rig::SimdFloat4>* AsLinearConstraint() override { return this; }
  };

  std::unique_ptr<PNodeInstanceData> CreateInstanceData() const override;
  PValue Evaluate(PNodeInstanceData* data, PoseBufferPool& pool, PGraphInstance& instance) const override;
};

// "min" and "max" offsets from the animated position (w ignored), optional "bounce" and "spring".
class PLinearBoxConstrNode final : public PNodeT<PLinearBoxConstrNode> {
 public:
  enum Slot : std::size_t { kMin = 0, kMax = 1, kBounce = 2, kSpring = 3 };
  static PNodeTypeInfo MakeTypeInfo();

  struct InstanceData final : PNodeInstanceDataT<InstanceData>, PDataObject, Physics::LinearBoxConstraint {
    Physics::Constraint<Rig::SimdFloat4>* AsLinearConstraint() override { return this; }
  };

  std::unique_ptr<PNodeInstanceData> CreateInstanceData() const override;
  PValue Evaluate(PNodeInstanceData* data, PoseBufferPool& pool, PGraphInstance& instance) const override;
};

// "halfAngle" in degrees around the animated rotation, optional "bounce" and "spring".
class PAngularConeConstrNode final : public PNodeT<PAngularConeConstrNode> {
 public:
  enum Slot : std::size_t { kHalfAngle = 0, kBounce = 1, kSpring = 2 };
  static constexpr float kDegreesToRadians = 0.017453292f;
  static PNodeTypeInfo MakeTypeInfo();

  struct InstanceData final : PNodeInstanceDataT<InstanceData>, PDataObject, Physics::AngularConeConstraint {
    Physics::Constraint<Rig::SimdQuaternion>* AsAngularConstraint() override { return this; }
  };

  std::unique_ptr<PNodeInstanceData> CreateInstanceData() const override;
  PValue Evaluate(PNodeInstanceData* data, PoseBufferPool& pool, PGraphInstance& instance) const override;
};

}  // namespace Animation::Procedural
