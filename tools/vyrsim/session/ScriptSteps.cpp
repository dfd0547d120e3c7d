// The session's script-machine instructions: calls, script objects, the game-load reset.

#include <span>
#include <string>

#include "host/ScriptHost.h"
#include "session/SessionRunner.h"

namespace vyrsim {

// A failed call or object is reported through Bad with the step's line. Script needs at least one
// word and Object two, as neither is checked here.
bool SessionRunner::RunScriptStep(const SessionStep& step) {
  std::string error;
  switch (step.op) {
    case SessionOp::Script: {
      // The first word is what gets called, the rest its arguments: "f", "1", "2" passes "1" and
      // "2".
      const std::span<const std::string> arguments(step.words.data() + 1, step.words.size() - 1);
      if (!surfaces_.scripts->Call(step.words.front(), arguments, &error)) return Bad(step.line, error);
      return true;
    }
    case SessionOp::Object:
      if (!surfaces_.scripts->AddObject(step.words[0], step.words[1], &error)) return Bad(step.line, error);
      return true;
    case SessionOp::Reset:
      surfaces_.scripts->ResetMachine();
      return true;
    default:
      return true;
  }
}

}  // namespace vyrsim
