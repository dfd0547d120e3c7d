#pragma once
// The game's input events and the player camera that processes them each frame.

#include <cstdint>

#include "Platform/Api.h"

namespace RE {

// One input event of a frame's chain, in the order the game received them.
struct InputEvent {
  std::uint32_t eventType = 0;  // kind of event; 0 = button. The key dispatch stops at kind 2.
  std::uint32_t device = 0;     // 0 = keyboard
  std::uint32_t idCode = 0;     // key code
  float value = 0.f;            // > 0 while the button is down
  float heldDownSecs = 0.f;     // seconds held before this frame; <= 0 on the first frame of a press
  const InputEvent* next = nullptr;
};

// The player's camera: processes the frame's input events and knows the perspective.
// Thread: main thread.
class VYR_GAME_API PlayerCamera {
 public:
  bool IsInFirstPerson() const noexcept { return firstPerson_; }
  // Changed by the game's perspective switch.
  void SetFirstPerson(bool firstPerson) noexcept { firstPerson_ = firstPerson; }
  // The live world's camera, or null.
  static PlayerCamera* GetSingleton() noexcept;

 private:
  bool firstPerson_ = false;
};

}  // namespace RE
