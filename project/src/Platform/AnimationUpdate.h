#pragma once
// The game's per-actor animation update record, passed to the animation-graph update.

#include <cstdint>

namespace RE {

// Filled by the game for one actor's update; the update may change the skip flag before the game's
// own function reads it. Thread: the thread running that actor's update.
struct BSAnimationUpdateData {
  float deltaTime = 0.f;   // seconds of this frame
  std::uint8_t skipPose = 0;  // nonzero: the game computes no new pose for the actor

  float GetDeltaTime() const noexcept { return deltaTime; }
  bool ShouldSkipPose() const noexcept { return skipPose != 0; }
  void SetSkipPose(bool skip) noexcept { skipPose = skip ? 1 : 0; }
};

}  // namespace RE
