#pragma once
// The script functions of script object "VYR": twenty native globals that play, sequence, sync and
// steer actors' animation through the graph manager, and register scripts for sequence events.
// Argument errors go to the calling stack's error log at the lowest severity with the function's
// default result; a function whose actor has no graph returns its default silently.
//
// Thread: the natives are marked callable from the script machine's worker threads and run there,
// concurrently with the frame and each other; they hold no lock of their own beyond the graph
// manager's.

#include <string_view>

#include "Platform/ScriptMachine.h"

namespace Papyrus::VYRScript {

inline constexpr std::string_view kScriptName = "VYR";
inline constexpr std::string_view kSequencePhaseStruct = "VYR#SequencePhase";

// Binds the twenty functions on "VYR" (the struct type "VYR#SequencePhase" must be defined for
// StartSequence) and marks each callable from worker threads. A refused binding is logged as a
// warning naming the function and the object, and the others are still bound. False only for a
// null machine. Runs once, when the game has set up its script machine.
bool RegisterFunctions(RE::BSScript::IVirtualMachine* vm);

}  // namespace Papyrus::VYRScript
