#pragma once
// Key dispatch: handlers registered per key code, fed from the game camera's input processing
// (the plug-in's hook runs ProcessInput before the game's own routine).
//
// Thread: the game's main thread only (registration at plug-in load, dispatch from the input
// hook); the registry is unguarded.

#include <cstdint>
#include <vector>

#include "Platform/Hooks.h"
#include "Platform/Input.h"

namespace Tasks {

class Input {
 public:
  // The game's button code: 37 left, 38 up, 39 right, 40 down arrow.
  using BS_BUTTON_CODE = std::uint32_t;
  // `pressed`: true on the first frame of a press, false on the release.
  using KeyHandler = void (*)(BS_BUTTON_CODE code, bool pressed);

  // One handler per code; registering a code again replaces its handler. A null handler removes
  // the code's entry.
  static void RegisterForKey(BS_BUTTON_CODE code, KeyHandler handler);
  // The code's handler, or null.
  static KeyHandler GetHandler(BS_BUTTON_CODE code);
  // Codes with a handler, ascending.
  static std::vector<BS_BUTTON_CODE> GetRegisteredCodes();

  // Walks the frame's events in chain order, stopping at the first of kind 2. Keyboard events
  // (device 0) only: value > 0 with no time held yet is a press, value <= 0 a release, anything
  // else (a key still held) is skipped; each reaches its code's handler, if any. Then calls
  // `original` (when not null) with the same arguments. Allocates nothing.
  static void ProcessInput(RE::PlayerCamera* camera, const RE::InputEvent* events,
                           Game::PerformInputProcessingFn original);
};

}  // namespace Tasks
