#include "Physics/Spring.h"

#include <algorithm>
#include <cmath>

#include "Physics/Vector4.h"

namespace Physics {

namespace {

// NaN takes `lo`.
float ClampInto(float value, float lo, float hi) { return value >= lo ? (value <= hi ? value : hi) : lo; }

// How many equal parts a step of kFixedStep needs for the spring to stay stable. The step
// (velocity first, then position with the new velocity) grows without bound once a = c·h/m
// reaches 2 or b = k·h²/m reaches 4 − 2a, and the allowed settings (k up to 10000, m down to 0.1)
// reach far past that: such a bone flew off to 1e13 units. Parts keep a ≤ 1.5 and b ≤ 1 (and
// within 0.8·(4 − 2a)), where an undamped swing overshoots its true reach by at most 16 %; the
// usual springs take one part, computed exactly as before.
int StableParts(float stiffness, float damping, float mass) {
  constexpr int kMaxParts = 16;
  const float a = damping * kFixedStep / mass;
  const float b = stiffness * kFixedStep * kFixedStep / mass;
  int parts = 1;
  for (; parts < kMaxParts; ++parts) {
    const float n = static_cast<float>(parts);
    if (a / n <= 1.5f && b / (n * n) <= std::min(1.f, 0.8f * (4.f - 2.f * a / n))) break;
  }
  return parts;
}

}  // namespace

void SetSpringParameters(SpringWithBodyProperties& props, float stiffness, float dampingRatio, float mass) {
  const float k = ClampInto(stiffness, 1.f, 10000.f);
  const float m = ClampInto(mass, 0.1f, 2000.f);
  const float zeta = ClampInto(dampingRatio, 0.001f, 1.f);
  props.spring.stiffness = k;
  props.spring.damping = 2.f * std::sqrt(k * m) * zeta;
  props.mass = m;
  props.parts = StableParts(k, props.spring.damping, m);
}

Rig::SimdFloat4 BodyForce(const SpringWithBodyProperties& props, const RootMotionTracker& tracker) {
  return _mm_mul_ps(_mm_set1_ps(props.mass), _mm_sub_ps(props.gravity, tracker.acceleration));
}

void LinearStep(LinearSpringState& state, Rig::SimdFloat4 target, const SpringWithBodyProperties& props,
                Rig::SimdFloat4 force, float inverseMass) {
  const int parts = props.parts;
  const Rig::SimdFloat4 h = _mm_set1_ps(kFixedStep / static_cast<float>(parts));
  state.previousPosition = state.position;
  for (int part = 0; part < parts; ++part) {
    const Rig::SimdFloat4 damping =
        _mm_mul_ps(_mm_sub_ps(_mm_setzero_ps(), state.velocity), _mm_set1_ps(props.spring.damping));
    const Rig::SimdFloat4 pull = _mm_mul_ps(_mm_sub_ps(state.position, target), _mm_set1_ps(-props.spring.stiffness));
    const Rig::SimdFloat4 accel = _mm_mul_ps(_mm_add_ps(_mm_add_ps(damping, pull), force), _mm_set1_ps(inverseMass));
    state.velocity = _mm_add_ps(state.velocity, _mm_mul_ps(accel, h));
    state.position = _mm_add_ps(state.position, _mm_mul_ps(state.velocity, h));
  }
}

void AngularStep(AngularSpringState& state, Rig::SimdQuaternion target, const SpringWithBodyProperties& props,
                 Rig::SimdFloat4 force, float inverseMass) {
  using namespace v4;
  // The force on the lever swings the body as a pendulum of stiffness up to |up|·|force| on top of
  // the spring's own: a long lever under a strong pull (gravity, an actor accelerating hard) spun
  // for good on the parts of the spring alone.
  const float lever = std::sqrt(Dot3f(props.up, props.up) * Dot3f(force, force));
  const int parts = lever > 0.f ? std::max(props.parts, StableParts(props.spring.stiffness + lever,
                                                                     props.spring.damping, props.mass))
                                : props.parts;
  const float h = kFixedStep / static_cast<float>(parts);
  state.previousRotation.xyzw = state.rotation.xyzw;
  for (int part = 0; part < parts; ++part) {
    const SimdFloat4 q = state.rotation.xyzw;
    const AxisAngle error = RotationError(q, target.xyzw);

    // The torque of the force on the lever, lever × force with the lever u = q·up·q̄ (force × lever
    // would lift a body against gravity), is a model-space vector while ω lives in the body's frame:
    // it is brought into that frame (q̄·τ·q), so a body hangs the same whatever the bone's axes.
    const SimdFloat4 up = QuatMul(QuatMul(q, Xyz0(props.up)), Conjugate(q));
    const SimdFloat4 torque = QuatMul(QuatMul(Conjugate(q), Xyz0(Cross3(up, force))), q);

    // x, y, z: spring pull, damping and torque; w only damps (axis and torque have w = 0).
    const SimdFloat4 pull =
        _mm_mul_ps(_mm_mul_ps(error.axis, _mm_set1_ps(error.angle)), _mm_set1_ps(props.spring.stiffness));
    const SimdFloat4 damping = _mm_mul_ps(state.angularVelocity, _mm_set1_ps(props.spring.damping));
    const SimdFloat4 accel = _mm_mul_ps(_mm_add_ps(_mm_sub_ps(pull, damping), Xyz0(torque)), _mm_set1_ps(inverseMass));
    state.angularVelocity = _mm_add_ps(state.angularVelocity, _mm_mul_ps(accel, _mm_set1_ps(h)));

    const float speed = std::sqrt(Dot3f(state.angularVelocity, state.angularVelocity));
    const float theta = speed * h;
    if (theta > 0.f) {
      const SimdFloat4 axis = Xyz0(_mm_mul_ps(state.angularVelocity, _mm_set1_ps(1.f / speed)));
      state.rotation.xyzw = QuatMul(q, FromAxisAngle(axis, theta));
    }
  }
}

Rig::SimdFloat4 InterpolatedPosition(const LinearSpringState& state, float alpha) {
  const Rig::SimdFloat4 delta = _mm_sub_ps(state.position, state.previousPosition);
  return _mm_add_ps(state.previousPosition, _mm_mul_ps(delta, _mm_set1_ps(alpha)));
}

Rig::SimdQuaternion InterpolatedRotation(const AngularSpringState& state, float alpha) {
  using namespace v4;
  const SimdFloat4 current = state.rotation.xyzw;
  const SimdFloat4 earlier = ToHemisphereOf(current, state.previousRotation.xyzw);
  const SimdFloat4 mixed = _mm_add_ps(earlier, _mm_mul_ps(_mm_sub_ps(current, earlier), _mm_set1_ps(alpha)));
  return {Normalize4(mixed)};
}

}  // namespace Physics
