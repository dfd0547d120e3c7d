#pragma once
// Limits applied to a spring bone after each fixed step: a sphere or box around the animated
// position, a cone around the animated rotation. Without a spring of its own a constraint is hard
// (the state is put back on the limit and the velocity into it removed, or reflected by
// `bounce`); with one, it pulls the state towards the limit through the velocity only. Model
// space. Constraint records are plain data refilled each frame by their nodes; Apply touches only
// the state it is given. Thread: one caller per state block.

#include "Physics/Spring.h"
#include "Rig/Math.h"

namespace Physics {

// What Apply works on: the bone's state block, the animated target and 1 / mass of the spring in
// use.
template <class T>
struct ConstraintContext;

template <>
struct ConstraintContext<Rig::SimdFloat4> {
  LinearSpringState& state;
  Rig::SimdFloat4 target;  // animated position, w = 1
  float inverseMass;
};

template <>
struct ConstraintContext<Rig::SimdQuaternion> {
  AngularSpringState& state;
  Rig::SimdQuaternion target;  // animated rotation
  float inverseMass;
};

// Constraint<Rig::SimdFloat4> limits positions, Constraint<Rig::SimdQuaternion> rotations.
template <class T>
class Constraint {
 public:
  virtual ~Constraint() = default;
  virtual void Apply(const ConstraintContext<T>& context) const = 0;
};

// Keeps the position within `radius` of the target. Radius 0 holds it on the target.
class LinearSphereConstraint : public Constraint<Rig::SimdFloat4> {
 public:
  void Apply(const ConstraintContext<Rig::SimdFloat4>& context) const override;

  float radius = 0.f;
  float bounce = 0.f;                        // 0 stops at the surface, 1 reflects
  const SpringProperties* spring = nullptr;  // soft when set
};

// Keeps position − target within [min, max] per axis. An empty box (min = max = 0) holds it on
// the target. Without a spring the position is clamped and every axis that was out loses
// (bounce + 1) × its own velocity component (bounce 0 stops it, 1 reverses it).
class LinearBoxConstraint : public Constraint<Rig::SimdFloat4> {
 public:
  void Apply(const ConstraintContext<Rig::SimdFloat4>& context) const override;

  Rig::SimdFloat4 min = Rig::simd::Zero();  // w = 0
  Rig::SimdFloat4 max = Rig::simd::Zero();  // w = 0
  float bounce = 0.f;
  const SpringProperties* spring = nullptr;
};

// Keeps the rotation within `halfAngle` radians of the target rotation.
class AngularConeConstraint : public Constraint<Rig::SimdQuaternion> {
 public:
  void Apply(const ConstraintContext<Rig::SimdQuaternion>& context) const override;

  float halfAngle = 0.f;  // radians
  float bounce = 0.f;
  const SpringProperties* spring = nullptr;
};

}  // namespace Physics
