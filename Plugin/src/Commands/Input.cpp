#include "Commands/Input.h"

#include <atomic>
#include <map>

#include "Util/CatchAll.h"

namespace Tasks {

namespace {

constexpr std::uint32_t kStopEventType = 2;
constexpr std::uint32_t kKeyboard = 0;

std::atomic<bool> gHandlerFailed{false};

std::map<Input::BS_BUTTON_CODE, Input::KeyHandler>& Registry() {
  static std::map<Input::BS_BUTTON_CODE, Input::KeyHandler> registry;
  return registry;
}

}  // namespace

void Input::RegisterForKey(BS_BUTTON_CODE code, KeyHandler handler) {
  if (handler == nullptr) {
    Registry().erase(code);
    return;
  }
  Registry().insert_or_assign(code, handler);
}

Input::KeyHandler Input::GetHandler(BS_BUTTON_CODE code) {
  const auto& registry = Registry();
  const auto it = registry.find(code);
  return it == registry.end() ? nullptr : it->second;
}

std::vector<Input::BS_BUTTON_CODE> Input::GetRegisteredCodes() {
  std::vector<BS_BUTTON_CODE> codes;
  for (const auto& entry : Registry()) codes.push_back(entry.first);
  return codes;
}

void Input::ProcessInput(RE::PlayerCamera* camera, const RE::InputEvent* events,
                         Game::PerformInputProcessingFn original) {
  for (const RE::InputEvent* event = events; event != nullptr; event = event->next) {
    if (event->eventType == kStopEventType) break;
    if (event->device != kKeyboard) continue;
    bool pressed;
    if (event->value > 0.f && event->heldDownSecs <= 0.f) {
      pressed = true;
    } else if (event->value <= 0.f) {
      pressed = false;
    } else {
      continue;  // still held (or a reading that is not a number)
    }
    // Looked up per event: a handler may register or replace handlers while it runs. One that
    // throws stops there; the other events and the game's own processing still run.
    Util::CatchAll(gHandlerFailed, "A key handler", [&] {
      if (const KeyHandler handler = GetHandler(event->idCode)) handler(event->idCode, pressed);
    });
  }
  if (original != nullptr) original(camera, events);
}

}  // namespace Tasks
