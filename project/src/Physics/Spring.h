#pragma once
// Damped springs with a body: the settings record a "spring_props" node hands on, the state blocks
// of one spring bone, and one fixed step of its linear and angular springs. Everything is in the
// skeleton's model space; positions carry w = 1, directions w = 0, quaternions are (x, y, z, w).
// Pure functions on caller-owned blocks; no allocation; any thread, one caller per block.

#include "Physics/RootMotionTracker.h"
#include "Rig/Math.h"

namespace Physics {

// What a constraint with a spring of its own reads: spring constant k and damping coefficient c.
struct SpringProperties {
  float stiffness = 0.f;  // k
  float damping = 0.f;    // c (a coefficient, not a ratio)
};

struct SpringWithBodyProperties {
  Rig::SimdFloat4 gravity = Rig::simd::Zero();  // constant acceleration, model space, w = 0
  Rig::SimdFloat4 up = Rig::simd::Zero();       // the body's up axis in the bone's frame, w = 0
  SpringProperties spring;
  float mass = 0.f;
  int parts = 1;  // equal parts a step of kFixedStep takes to stay stable (see LinearStep)
};

// k = stiffness clamped into [1, 10000], m = mass clamped into [0.1, 2000],
// c = 2·sqrt(k·m)·ζ with ζ = dampingRatio clamped into [0.001, 1] (1 = critical damping). A NaN
// input takes the lower bound; parts follows from them. Gravity and up are left alone.
void SetSpringParameters(SpringWithBodyProperties& props, float stiffness, float dampingRatio, float mass);

// Position block of a spring bone.
struct LinearSpringState {
  Rig::SimdFloat4 position = Rig::simd::Zero();          // w = 1 once started
  Rig::SimdFloat4 previousPosition = Rig::simd::Zero();  // before the last step
  Rig::SimdFloat4 velocity = Rig::simd::Zero();          // units per second, w = 0
};

// Rotation block of a spring bone.
struct AngularSpringState {
  Rig::SimdQuaternion rotation{Rig::simd::Zero()};
  Rig::SimdQuaternion previousRotation{Rig::simd::Zero()};  // before the last step
  Rig::SimdFloat4 angularVelocity = Rig::simd::Zero();      // radians per second about x, y, z
};

// The constant force on the body during this frame's steps: m × (gravity − root acceleration).
Rig::SimdFloat4 BodyForce(const SpringWithBodyProperties& props, const RootMotionTracker& tracker);

// One step of kFixedStep towards `target` (w = 1): velocity += (−c·velocity − k·(position −
// target) + force) / m · h; previousPosition = position; position += velocity · h. A spring too
// stiff or too damped for its mass to stay stable over kFixedStep takes the step in as many equal
// parts as it needs (h = kFixedStep / parts); previousPosition is the position before them all.
void LinearStep(LinearSpringState& state, Rig::SimdFloat4 target, const SpringWithBodyProperties& props,
                Rig::SimdFloat4 force, float inverseMass);

// One step of kFixedStep towards `target`: the angular velocity (in the body's frame) gains the
// spring's pull along the rotation error, loses c × itself and gains the torque lever × force
// (the lever is up rotated by the current rotation) brought into the body's frame, all divided by
// m; the rotation then turns by |ω|·h about ω. Under gravity a lever hangs down, whatever the
// bone's axes. Split into parts as LinearStep is, and into more when the force on the lever
// (|up|·|force| adds to the spring's stiffness) needs them.
void AngularStep(AngularSpringState& state, Rig::SimdQuaternion target, const SpringWithBodyProperties& props,
                 Rig::SimdFloat4 force, float inverseMass);

// Between the last two steps by `alpha` (0 = the earlier one): a position (w = 1), and a
// normalised rotation taken in the hemisphere of the current one.
Rig::SimdFloat4 InterpolatedPosition(const LinearSpringState& state, float alpha);
Rig::SimdQuaternion InterpolatedRotation(const AngularSpringState& state, float alpha);

}  // namespace Physics
