#pragma once
// The actor root's motion as the spring solver sees it: how far the root moved (in its own frame)
// and how many fixed 1/60 s steps each frame runs. One tracker per actor graph, shared by all of
// that actor's spring bones. Thread: the thread updating the owning graph, under its mutex.

#include <cstdint>

#include "Rig/Math.h"

namespace Physics {

// The fixed integration step, seconds.
inline constexpr float kFixedStep = 0.016666668f;
// Steps beyond this many in one frame are dropped with their time (simulated time then runs
// slower than real time).
inline constexpr std::uint8_t kMaxStepsPerFrame = 4;

class RootMotionTracker {
 public:
  // Once per frame, before the graph's pose is generated: `dt` in seconds, `world` and
  // `previousWorld` the root's model-to-world matrices of this and the previous frame. A
  // non-finite or huge dt (from a long pause) runs kMaxStepsPerFrame steps and keeps only the
  // fraction of a step; a non-finite time since the last step gives zero velocity and acceleration.
  void Update(float dt, const Rig::Float4x4& world, const Rig::Float4x4& previousWorld);

  Rig::SimdFloat4 displacement = Rig::simd::Zero();  // since the last step, root frame, w = 0
  Rig::SimdFloat4 velocity = Rig::simd::Zero();      // over the last step interval, units per second
  float accumulator = 0.f;                           // seconds not yet consumed by steps
  float sinceStep = 0.f;                             // seconds since the last frame that stepped
  Rig::SimdFloat4 acceleration = Rig::simd::Zero();  // change of velocity per second
  float alpha = 0.f;                                 // accumulator / kFixedStep, in [0, 1)
  std::uint8_t stepCount = 0;                        // steps to run this frame, ≤ kMaxStepsPerFrame
};

}  // namespace Physics
