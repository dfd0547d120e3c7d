#include "Physics/Constraints.h"

#include <cmath>

#include "Physics/Vector4.h"

namespace Physics {

using namespace v4;

namespace {

// velocity −= (velocity · n) × (bounce + 1) × n, over x, y, z.
SimdFloat4 RemoveAlong(SimdFloat4 velocity, SimdFloat4 n, float bounce) {
  const SimdFloat4 along = _mm_mul_ps(Dot3(velocity, n), _mm_set1_ps(bounce + 1.f));
  return _mm_sub_ps(velocity, _mm_mul_ps(along, Xyz0(n)));
}

// velocity += (pull − c × velocity) × iM × h, over x, y, z (w is left alone).
SimdFloat4 SpringPull(SimdFloat4 velocity, SimdFloat4 pull, const SpringProperties& spring, float inverseMass) {
  const SimdFloat4 damping = _mm_mul_ps(Xyz0(velocity), _mm_set1_ps(spring.damping));
  const SimdFloat4 accel = _mm_mul_ps(_mm_sub_ps(Xyz0(pull), damping), _mm_set1_ps(inverseMass));
  return _mm_add_ps(velocity, _mm_mul_ps(accel, _mm_set1_ps(kFixedStep)));
}

// −k × (position − goal): the pull of a linear constraint's spring.
SimdFloat4 LinearPull(SimdFloat4 position, SimdFloat4 goal, const SpringProperties& spring) {
  return _mm_mul_ps(_mm_sub_ps(position, goal), _mm_set1_ps(-spring.stiffness));
}

}  // namespace

void LinearSphereConstraint::Apply(const ConstraintContext<SimdFloat4>& context) const {
  LinearSpringState& state = context.state;
  const SimdFloat4 v = Xyz0(_mm_sub_ps(state.position, context.target));
  const float distance = std::sqrt(Dot3f(v, v));
  if (!(distance > radius)) return;
  const SimdFloat4 toSurface = _mm_mul_ps(v, _mm_set1_ps(radius / distance));
  const SimdFloat4 onSurface = _mm_add_ps(context.target, toSurface);
  if (spring != nullptr) {
    state.velocity = SpringPull(state.velocity, LinearPull(state.position, onSurface, *spring), *spring,
                                context.inverseMass);
    return;
  }
  state.position = onSurface;
  // The outward normal; from v rather than the surface point, which a zero radius puts on the
  // centre.
  const SimdFloat4 normal = _mm_mul_ps(v, _mm_set1_ps(1.f / distance));
  state.velocity = RemoveAlong(state.velocity, normal, bounce);
}

void LinearBoxConstraint::Apply(const ConstraintContext<SimdFloat4>& context) const {
  LinearSpringState& state = context.state;
  const SimdFloat4 v = Xyz0(_mm_sub_ps(state.position, context.target));
  const SimdFloat4 clamped = _mm_min_ps(_mm_max_ps(v, Xyz0(min)), Xyz0(max));
  const SimdFloat4 goal = _mm_add_ps(context.target, clamped);
  if (spring != nullptr) {
    state.velocity = SpringPull(state.velocity, LinearPull(state.position, goal, *spring), *spring, context.inverseMass);
    return;
  }
  state.position = goal;
  // Each axis that is out reflects on its own face: velocity_i −= velocity_i × (bounce + 1). One
  // reflection along the (unnormalised) sum of the faces' normals would mix the axes at an edge or
  // corner and let the outward speed grow.
  const SimdFloat4 out = Xyz0(_mm_or_ps(_mm_cmplt_ps(v, Xyz0(min)), _mm_cmpgt_ps(v, Xyz0(max))));
  const SimdFloat4 removed = _mm_and_ps(out, _mm_mul_ps(state.velocity, _mm_set1_ps(bounce + 1.f)));
  state.velocity = _mm_sub_ps(state.velocity, removed);
}

void AngularConeConstraint::Apply(const ConstraintContext<Rig::SimdQuaternion>& context) const {
  AngularSpringState& state = context.state;
  const SimdFloat4 rotation = state.rotation.xyzw;
  const SimdFloat4 centre = ToHemisphereOf(rotation, context.target.xyzw);
  const AxisAngle offset = ToAxisAngle(QuatMul(Conjugate(centre), rotation));
  if (!(offset.angle > halfAngle)) return;
  const SimdFloat4 limit = Normalize4(QuatMul(centre, FromAxisAngle(offset.axis, halfAngle)));
  if (spring != nullptr) {
    const AxisAngle error = RotationError(rotation, limit);
    const SimdFloat4 pull = _mm_mul_ps(_mm_mul_ps(error.axis, _mm_set1_ps(error.angle)), _mm_set1_ps(spring->stiffness));
    state.angularVelocity = SpringPull(state.angularVelocity, pull, *spring, context.inverseMass);
    return;
  }
  state.rotation.xyzw = limit;
  state.angularVelocity = RemoveAlong(state.angularVelocity, offset.axis, bounce);
}

}  // namespace Physics
