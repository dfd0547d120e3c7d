// The session's input instructions: keys, console lines, the console's selection.

#include <cstdio>
#include <string>
#include <utility>

#include "host/CommandConsole.h"
#include "session/SessionRunner.h"

namespace vyrsim {

bool SessionRunner::RunInputStep(const SessionStep& step, RE::Actor* actor) {
  switch (step.op) {
    case SessionOp::Key: {
      RE::InputEvent press;
      press.idCode = step.number;
      press.value = 1.f;
      press.heldDownSecs = 0.f;
      world_.QueueInputEvent(press);
      keysPressedNext_.push_back(step.number);
      return true;
    }
    case SessionOp::Console: {
      std::string error;
      std::fflush(stdout);
      if (!surfaces_.console->Execute(step.text, &error)) return Bad(step.line, error);
      return true;
    }
    case SessionOp::Select:
      surfaces_.console->Select(actor ? actor->GetFormID() : 0);
      return true;
    default:
      return true;
  }
}

// A key pressed for the frame that just ran is released in the next.
void SessionRunner::ReleaseKeys(float seconds) {
  for (const std::uint32_t code : pressedKeys_) {
    RE::InputEvent release;
    release.idCode = code;
    release.value = 0.f;
    release.heldDownSecs = seconds;
    world_.QueueInputEvent(release);
  }
  pressedKeys_ = std::move(keysPressedNext_);
  keysPressedNext_.clear();
}

}  // namespace vyrsim
