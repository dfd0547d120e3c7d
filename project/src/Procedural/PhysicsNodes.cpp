/*
 * Turns spring and constraint settings into live objects and uses them to make one bone of a pose
 * trail its animated place. The settings nodes refill their instance data at each evaluation and
 * hand out a pointer to it, so they must run before the spring bone that reads them, which the
 * graph's evaluation order provides. The spring bone copies the incoming pose, steps its springs
 * in model space and writes the result back relative to the parent joint. Spring positions,
 * rotations and velocities persist between frames in its instance data, so each playing copy
 * swings on its own.
 */
#include "Procedural/PhysicsNodes.h"

#include <initializer_list>
#include <string>

#include "Physics/RootMotionTracker.h"
#include "Physics/Vector4.h"
#include "Procedural/NodeFamilies.h"
#include "Procedural/PGraph.h"
#include "Procedural/PoseUtil.h"

namespace Animation::Procedural {

namespace {

using Rig::SimdFloat4;

// Selects the alternative by index, so a pointer can never end up as the variant's bool. Callers
// pass their instance data, and the parameter type converts it to the PDataObject base, which may
// lie at another address than the object's start.
PValue DataObjectValue(PDataObject* object) {
  return PValue(std::in_place_index<static_cast<std::size_t>(PValueType::DataObject)>, object);
}

// An unconnected slot and an object of another kind both give null, since the base accessor
// answers null; callers treat the two alike.
Physics::SpringWithBodyProperties* SpringPropsOf(PDataObject* object) {
  return object != nullptr ? object->AsSpringProperties() : nullptr;
}

// Points into the settings object instead of copying it, so a constraint sees the values its
// source node wrote this frame. Mass and gravity stay behind: a constraint takes the inverse mass
// from the spring bone's Apply call.
const Physics::SpringProperties* SpringPartOf(PDataObject* object) {
  const Physics::SpringWithBodyProperties* props = SpringPropsOf(object);
  return props != nullptr ? &props->spring : nullptr;
}

// The connection test must come first: an unconnected slot holds kUnconnected, which would index
// far outside the results.
float OptionalFloat(const PGraphInstance& instance, const PNode& node, std::size_t slot) {
  return instance.IsConnected(node, slot) ? instance.InputFloat(node, slot) : 0.f;
}

SimdFloat4 QuaternionRegister(Rig::Quaternion q) { return Rig::simd::Load(q.x, q.y, q.z, q.w); }

// The array is aligned to 16 bytes because the whole register is stored at once.
Rig::Quaternion ToQuaternion(SimdFloat4 q) {
  alignas(16) float f[4];
  Rig::simd::StorePtr(q, f);
  return {f[0], f[1], f[2], f[3]};
}

// m × (p.x, p.y, p.z, 1).
SimdFloat4 TransformPoint(const Rig::Float4x4& m, SimdFloat4 p) {
  using Physics::v4::Swizzle;
  // Starts from the translation column, which is what treats p as having w = 1; its real w lane is
  // never read. With no rotation and a translation of (1, 2, 3), the point (4, 0, 0) becomes (5,
  // 2, 3).
  SimdFloat4 r = _mm_add_ps(m.cols[3], _mm_mul_ps(m.cols[0], Swizzle<0, 0, 0, 0>(p)));
  r = _mm_add_ps(r, _mm_mul_ps(m.cols[1], Swizzle<1, 1, 1, 1>(p)));
  return _mm_add_ps(r, _mm_mul_ps(m.cols[2], Swizzle<2, 2, 2, 2>(p)));
}

// Every lane of every vector finite (x − x is 0 exactly for finite x, NaN otherwise).
bool AllFinite(std::initializer_list<SimdFloat4> vectors) {
  // Begins with all bits set and clears a lane once any vector fails there; 0xF means all four
  // lanes survived. Infinity fails too, as infinity minus itself is NaN. The test relies on strict
  // floating-point rules: a build that may assume x − x = 0 could remove it.
  SimdFloat4 ok = _mm_castsi128_ps(_mm_set1_epi32(-1));
  for (const SimdFloat4 v : vectors) ok = _mm_and_ps(ok, _mm_cmpeq_ps(_mm_sub_ps(v, v), _mm_setzero_ps()));
  return _mm_movemask_ps(ok) == 0xF;
}

// Velocity is tested as well, because it can overflow while the position is still finite and would
// spoil it in a later step.
bool IsFinite(const Physics::LinearSpringState& s) { return AllFinite({s.position, s.previousPosition, s.velocity}); }
bool IsFinite(const Physics::AngularSpringState& s) {
  return AllFinite({s.rotation.xyzw, s.previousRotation.xyzw, s.angularVelocity});
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// spring_props

PNodeTypeInfo PSpringPropsNode::MakeTypeInfo() {
  // The inputs must stay in the order of the Slot enum, and the custom values in the order
  // SetCustomValues reads them; both are matched by position only.
  return {"spring_props",
          {{"stiff", PValueType::Float, false},
           {"damp", PValueType::Float, false},
           {"mass", PValueType::Float, false},
           {"gravity", PValueType::Vector, true}},
          {{"up_x", PValueType::Float}, {"up_y", PValueType::Float}, {"up_z", PValueType::Float}},
          PValueType::DataObject,
          &MakeNode<PSpringPropsNode>};
}

bool PSpringPropsNode::SetCustomValues(std::span<PValue> values, const OzzSkeleton& /*skeleton*/,
                                       const std::filesystem::path& /*folder*/) {
  // All three values are checked before the member is written, so a refused call leaves the axis
  // as it was. The axis is stored as given, without normalising.
  if (values.size() < 3) return false;
  const float* x = std::get_if<float>(&values[0]);
  const float* y = std::get_if<float>(&values[1]);
  const float* z = std::get_if<float>(&values[2]);
  if (x == nullptr || y == nullptr || z == nullptr) return false;
  up = {*x, *y, *z};
  return true;
}

std::unique_ptr<PNodeInstanceData> PSpringPropsNode::CreateInstanceData() const {
  auto data = std::make_unique<InstanceData>();
  // The axis is fixed once loaded, so it is copied here once and Evaluate refreshes only the other
  // settings.
  data->up = Rig::simd::Load(up.x, up.y, up.z, 0.f);
  return data;
}

PValue PSpringPropsNode::Evaluate(PNodeInstanceData* data, PoseBufferPool& /*pool*/, PGraphInstance& instance) const {
  // The cast holds because the data comes from this node type's own CreateInstanceData.
  auto& props = *static_cast<InstanceData*>(data);
  Physics::SetSpringParameters(props, instance.InputFloat(*this, kStiff), instance.InputFloat(*this, kDamp),
                               instance.InputFloat(*this, kMass));
  // Assigned on both branches because the data outlives the frame. Xyz0 drops the fourth lane,
  // which a Vector input may have in use.
  props.gravity = instance.IsConnected(*this, kGravity)
                      ? Physics::v4::Xyz0(instance.InputVector(*this, kGravity).Load())
                      : Rig::simd::Zero();
  // The value is a bare pointer into the instance data: it owns nothing and must not outlive the
  // graph instance.
  return DataObjectValue(&props);
}

// ---------------------------------------------------------------------------------------------
// spring_bone

PNodeTypeInfo PSpringBoneNode::MakeTypeInfo() {
  return {"spring_bone",
          {{"pose", PValueType::Pose, false},
           {"linearProps", PValueType::DataObject, true},
           {"angularProps", PValueType::DataObject, true},
           {"linearConstr", PValueType::DataObject, true},
           {"angularConstr", PValueType::DataObject, true}},
          {{"bone", PValueType::String}},
          PValueType::Pose,
          &MakeNode<PSpringBoneNode>};
}

bool PSpringBoneNode::SetCustomValues(std::span<PValue> values, const OzzSkeleton& skeleton,
                                      const std::filesystem::path& /*folder*/) {
  // Works on locals until both the bone and its parent are known, so a failure changes neither
  // member. A root joint is refused because the result has to be expressed relative to a parent.
  if (values.empty()) return false;
  const std::string* name = std::get_if<std::string>(&values[0]);
  std::uint16_t joint = 0;
  if (name == nullptr || !ResolveBone(skeleton, *name, &joint)) return false;
  const int parentJoint = ParentOf(skeleton, joint);
  if (parentJoint < 0) return false;
  bone = joint;
  parent = static_cast<std::uint16_t>(parentJoint);
  return true;
}

std::unique_ptr<PNodeInstanceData> PSpringBoneNode::CreateInstanceData() const {
  // No pose is known yet, so the state stays marked uninitialised and the first full Evaluate
  // places it.
  return std::make_unique<InstanceData>();
}

PValue PSpringBoneNode::Evaluate(PNodeInstanceData* data, PoseBufferPool& pool, PGraphInstance& instance) const {
  using namespace Physics::v4;
  auto& state = *static_cast<InstanceData*>(data);
  PoseBufferHandle output = pool.Acquire();
  const std::span<Rig::SoaTransform> pose = output.Span();  // after the acquire: the pool may move
  // Copying first means that each return below hands on a complete animated pose, even when no
  // spring runs.
  CopyPose(instance.InputPose(*this, kPose), pose);

  // Null here switches off that half of the node: its state is not stepped and its part of the
  // joint is not written.
  const Physics::SpringWithBodyProperties* linear = SpringPropsOf(instance.InputObject(*this, kLinearProps));
  const Physics::SpringWithBodyProperties* angular = SpringPropsOf(instance.InputObject(*this, kAngularProps));
  PDataObject* linearObject = instance.InputObject(*this, kLinearConstr);
  PDataObject* angularObject = instance.InputObject(*this, kAngularConstr);
  const Physics::Constraint<SimdFloat4>* linearConstraint =
      linearObject != nullptr ? linearObject->AsLinearConstraint() : nullptr;
  const Physics::Constraint<Rig::SimdQuaternion>* angularConstraint =
      angularObject != nullptr ? angularObject->AsAngularConstraint() : nullptr;

  const Physics::RootMotionTracker* tracker = instance.rootMotion;
  // The order matters: the cheap tests guard the matrix computation, and the size test guards the
  // lookups below. It covers the parent too, as ozz stores parents before their children. Leaving
  // here does not touch the spring state.
  if ((linear == nullptr && angular == nullptr) || tracker == nullptr || bone >= instance.modelMatrices.size() ||
      !ComputeModelMatrices(instance, pose, bone)) {
    return output;
  }
  // The matrices come from the copied pose, so changes that earlier nodes made to the parent chain
  // already move the target.
  const Rig::Float4x4& boneModel = instance.modelMatrices[bone];
  const Rig::Float4x4& parentModel = instance.modelMatrices[parent];
  const SimdFloat4 targetPosition = WithW(boneModel.cols[3], 1.f);
  const Rig::SimdQuaternion targetRotation{QuaternionRegister(MatrixRotation(boneModel))};

  // Equal current and previous values with zero velocity make the interpolation return the target
  // whatever the fraction is.
  const auto startAtRest = [&] {
    state.linear = {targetPosition, targetPosition, Rig::simd::Zero()};
    state.angular = {targetRotation, targetRotation, Rig::simd::Zero()};
    state.initialised = true;
  };
  if (!state.initialised) startAtRest();

  // Model space back to the parent's space; used after the steps to turn the spring's result into
  // a joint-local one.
  const Rig::Float4x4 parentInverse = Rig::Invert(parentModel);
  const SimdFloat4 parentInverseRotation = QuaternionRegister(MatrixRotation(parentInverse));

  // A frame shorter than one fixed step may bring no step at all: at 120 frames a second about
  // every other frame has none, at 30 each has about two. Without a step only the interpolation
  // moves the bone.
  if (tracker->stepCount > 0) {
    // Forces and inverse masses do not change within a frame, so they are computed once before the
    // loop. The zeros for a missing spring are placeholders the loop never reads.
    const SimdFloat4 linearForce = linear != nullptr ? Physics::BodyForce(*linear, *tracker) : Rig::simd::Zero();
    const float linearInverseMass = linear != nullptr ? 1.f / linear->mass : 0.f;
    const SimdFloat4 angularForce = angular != nullptr ? Physics::BodyForce(*angular, *tracker) : Rig::simd::Zero();
    const float angularInverseMass = angular != nullptr ? 1.f / angular->mass : 0.f;
    for (unsigned step = 0; step < tracker->stepCount; ++step) {
      if (linear != nullptr) {
        Physics::LinearStep(state.linear, targetPosition, *linear, linearForce, linearInverseMass);
        // Applied after each step, not once after the loop, so that the next step starts from the
        // corrected state.
        if (linearConstraint != nullptr) linearConstraint->Apply({state.linear, targetPosition, linearInverseMass});
      }
      if (angular != nullptr) {
        Physics::AngularStep(state.angular, targetRotation, *angular, angularForce, angularInverseMass);
        if (angularConstraint != nullptr) {
          angularConstraint->Apply({state.angular, targetRotation, angularInverseMass});
        }
      }
    }
  }

  // A non-finite input (a gravity divided by zero, say) or a spring too stiff for its mass
  // overflows the state to NaN, which no later step can undo: the bone would stay lost for good.
  // It starts again at rest on its animated pose instead.
  SimdFloat4 position = WithW(Physics::InterpolatedPosition(state.linear, tracker->alpha), 1.f);
  Rig::SimdQuaternion rotation = Physics::InterpolatedRotation(state.angular, tracker->alpha);
  // The state is tested along with the interpolated result, since a broken velocity may not show
  // in the result yet. One bad spring restarts both.
  if (!IsFinite(state.linear) || !IsFinite(state.angular) || !AllFinite({position, rotation.xyzw})) {
    startAtRest();
    position = targetPosition;
    rotation = targetRotation;
  }
  // With an unrotated parent at (0, 0, 1), a spring position of (0.1, 0, 1.5) is written as the
  // local translation (0.1, 0, 0.5).
  if (linear != nullptr) {
    const SimdFloat4 local = TransformPoint(parentInverse, position);
    SetJointTranslation(pose, bone, {Rig::simd::Lane(local, 0), Rig::simd::Lane(local, 1), Rig::simd::Lane(local, 2)});
  }
  // Model rotation is parent × local, so the inverse parent rotation has to stand on the left.
  if (angular != nullptr) SetJointRotation(pose, bone, ToQuaternion(QuatMul(parentInverseRotation, rotation.xyzw)));
  return output;
}

// ---------------------------------------------------------------------------------------------
// Constraints

PNodeTypeInfo PLinearSphereConstrNode::MakeTypeInfo() {
  return {"linear_sphere_constr",
          {{"radius", PValueType::Float, false},
           {"bounce", PValueType::Float, true},
           {"spring", PValueType::DataObject, true}},
          {},
          PValueType::DataObject,
          &MakeNode<PLinearSphereConstrNode>};
}

std::unique_ptr<PNodeInstanceData> PLinearSphereConstrNode::CreateInstanceData() const {
  return std::make_unique<InstanceData>();
}

PValue PLinearSphereConstrNode::Evaluate(PNodeInstanceData* data, PoseBufferPool& /*pool*/,
                                         PGraphInstance& instance) const {
  // The instance data is itself the constraint, so filling it needs no allocation. The sphere's
  // centre is not kept here: the spring bone passes its target with each Apply.
  auto& constraint = *static_cast<InstanceData*>(data);
  constraint.radius = instance.InputFloat(*this, kRadius);
  constraint.bounce = OptionalFloat(instance, *this, kBounce);
  // Set again at each evaluation, and null when nothing usable is connected.
  constraint.spring = SpringPartOf(instance.InputObject(*this, kSpring));
  return DataObjectValue(&constraint);
}

PNodeTypeInfo PLinearBoxConstrNode::MakeTypeInfo() {
  // This name and the input names are what graph files use; the type lookup is exact and
  // case-sensitive.
  return {"linear_box_constr",
          {{"min", PValueType::Vector, false},
           {"max", PValueType::Vector, false},
           {"bounce", PValueType::Float, true},
           {"spring", PValueType::DataObject, true}},
          {},
          PValueType::DataObject,
          &MakeNode<PLinearBoxConstrNode>};
}

std::unique_ptr<PNodeInstanceData> PLinearBoxConstrNode::CreateInstanceData() const {
  return std::make_unique<InstanceData>();
}

PValue PLinearBoxConstrNode::Evaluate(PNodeInstanceData* data, PoseBufferPool& /*pool*/, PGraphInstance& instance) const {
  auto& constraint = *static_cast<InstanceData*>(data);
  // Both corners are offsets from the animated position, not model-space points; the fourth lane
  // is cleared.
  constraint.min = Physics::v4::Xyz0(instance.InputVector(*this, kMin).Load());
  constraint.max = Physics::v4::Xyz0(instance.InputVector(*this, kMax).Load());
  constraint.bounce = OptionalFloat(instance, *this, kBounce);
  constraint.spring = SpringPartOf(instance.InputObject(*this, kSpring));
  return DataObjectValue(&constraint);
}

PNodeTypeInfo PAngularConeConstrNode::MakeTypeInfo() {
  return {"angle_cone_constr",
          {{"halfAngle", PValueType::Float, false},
           {"bounce", PValueType::Float, true},
           {"spring", PValueType::DataObject, true}},
          {},
          PValueType::DataObject,
          &MakeNode<PAngularConeConstrNode>};
}

std::unique_ptr<PNodeInstanceData> PAngularConeConstrNode::CreateInstanceData() const {
  return std::make_unique<InstanceData>();
}

PValue PAngularConeConstrNode::Evaluate(PNodeInstanceData* data, PoseBufferPool& /*pool*/,
                                        PGraphInstance& instance) const {
  auto& constraint = *static_cast<InstanceData*>(data);
  // Authors give degrees, the constraint gets radians: 45 becomes about 0.785. It is half the
  // opening, so 45 describes a cone 90 degrees wide.
  constraint.halfAngle = instance.InputFloat(*this, kHalfAngle) * kDegreesToRadians;
  constraint.bounce = OptionalFloat(instance, *this, kBounce);
  constraint.spring = SpringPartOf(instance.InputObject(*this, kSpring));
  return DataObjectValue(&constraint);
}

// Runs while the registry fills itself. The order of the calls is the order in which the types are
// listed.
void RegisterPhysicsNodes() {
  // The defaults are JSON text for editors only; a file that leaves out up_z does not get 1 from
  // here.
  PNodeRegistry::Register(TypeInfoOf<PSpringPropsNode>(),
                          {"Spring settings for spring_bone: stiffness, damping ratio (1 critical), mass, optional "
                           "gravity, and the up axis in model space.",
                           {{"up_x", "0"}, {"up_y", "0"}, {"up_z", "1"}}});
  // No default is given for the bone, as no name would suit every skeleton.
  PNodeRegistry::Register(TypeInfoOf<PSpringBoneNode>(),
                          {"Lets one bone lag, overshoot and swing around its animated place and rotation, "
                           "driven by the springs and held by the constraints connected."});
  PNodeRegistry::Register(TypeInfoOf<PLinearSphereConstrNode>(),
                          {"Keeps a spring bone within radius of its animated position."});
  PNodeRegistry::Register(TypeInfoOf<PLinearBoxConstrNode>(),
                          {"Keeps a spring bone inside a box (min, max) around its animated position."});
  PNodeRegistry::Register(TypeInfoOf<PAngularConeConstrNode>(),
                          {"Keeps a spring bone's rotation within halfAngle degrees of its animated rotation."});
}

}  // namespace Animation::Procedural
