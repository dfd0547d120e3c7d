#include "Physics/RootMotionTracker.h"

#include <cmath>

#include "Physics/Vector4.h"

namespace Physics {

namespace {

// inverse(m's 3x3 part) × v through the rows of the adjugate; the identity when m is singular.
Rig::SimdFloat4 InverseRotate(const Rig::Float4x4& m, Rig::SimdFloat4 v) {
  using namespace v4;
  const SimdFloat4 c0 = Xyz0(m.cols[0]), c1 = Xyz0(m.cols[1]), c2 = Xyz0(m.cols[2]);
  const SimdFloat4 r0 = Cross3(c1, c2), r1 = Cross3(c2, c0), r2 = Cross3(c0, c1);
  const float det = Dot3f(c0, r0);
  if (det == 0.f || !std::isfinite(det)) return Xyz0(v);
  const SimdFloat4 x = Dot3(r0, v), y = Dot3(r1, v), z = Dot3(r2, v);
  // (x, y, z, 0): x, y, z are splats.
  const SimdFloat4 xy = _mm_unpacklo_ps(x, y);                   // x y x y
  const SimdFloat4 z0 = _mm_unpacklo_ps(z, _mm_setzero_ps());    // z 0 z 0
  return _mm_mul_ps(_mm_movelh_ps(xy, z0), _mm_set1_ps(1.f / det));
}

constexpr float kHugeAccumulator = 1000.f * kFixedStep;

}  // namespace

void RootMotionTracker::Update(float dt, const Rig::Float4x4& world, const Rig::Float4x4& previousWorld) {
  accumulator += dt;
  sinceStep += dt;

  const Rig::SimdFloat4 moved = Rig::simd::Sub(world.cols[3], previousWorld.cols[3]);
  displacement = Rig::simd::Add(displacement, InverseRotate(world, moved));

  unsigned steps = 0;
  if (!std::isfinite(accumulator) || accumulator >= kHugeAccumulator) {
    // Repeated subtraction would take forever (or never change an infinite value).
    accumulator = std::isfinite(accumulator) ? std::fmod(accumulator, kFixedStep) : 0.f;
    steps = kMaxStepsPerFrame;
  } else {
    while (accumulator >= kFixedStep) {
      accumulator -= kFixedStep;
      ++steps;
    }
  }
  stepCount = static_cast<std::uint8_t>(steps < kMaxStepsPerFrame ? steps : kMaxStepsPerFrame);
  alpha = accumulator > 0.f ? accumulator / kFixedStep : 0.f;

  if (steps > 0) {
    const float interval = sinceStep;
    if (interval > 0.f && std::isfinite(interval)) {
      const Rig::SimdFloat4 t = Rig::simd::Splat(interval);
      const Rig::SimdFloat4 newVelocity = Rig::simd::Div(displacement, t);
      acceleration = Rig::simd::Div(Rig::simd::Sub(newVelocity, velocity), t);
      velocity = newVelocity;
    } else {
      // An endless (or empty) interval: the root's speed over it is nil.
      velocity = Rig::simd::Zero();
      acceleration = Rig::simd::Zero();
    }
    displacement = Rig::simd::Zero();
    sinceStep = 0.f;
  }
}

}  // namespace Physics
