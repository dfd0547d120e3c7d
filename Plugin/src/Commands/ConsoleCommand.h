#pragma once
// The console command "vyr": play, stop, sync and sequence animations on actors, lock an actor's
// position, open the companion tool VYR Studio, and optimize a glTF file, through the outside
// command framework (CommandFrameworkApi.h).
//
// Words count from the one after "vyr": position 0 is the sub-command. Sub-commands match exactly
// (letter case included); any other word, or none, prints the usage text (seven lines). "vyr s
// ..." runs play, stop, sync, stopsync, startseq or advseq silently: the console is silenced and
// none of the actor messages nor "Starting animation..." / "Stopping animation..." are printed.
// File names are relative to the data folder; play and sequence files go to the graph manager
// (which refuses names leaving the data folder), and optimize refuses them as "Failed to load
// file.".
//
// Numbers typed in the console are decimal only: "nan", "inf" and hexadecimal forms are not
// numbers.
//
// Thread: the game's main thread only. The command context (arguments and console) is module
// state, set for the duration of one Dispatch and unguarded.

#include <cstdint>
#include <string_view>

#include "Commands/CommandFrameworkApi.h"
#include "Platform/Modules.h"

namespace RE {
class Actor;
}

namespace ConsoleCommand {

// The framework's handler for "vyr". A null argument list counts as no words; without a console
// nothing runs. Nothing escapes it: an exception ends the command (logged once).
void Dispatch(const CommandFramework::ArgumentList* arguments, void* unused,
              CommandFramework::ConsoleInterface* console);
// The command of the current context (what Dispatch runs inside its guard).
void DispatchCommand();
// "vyr s ...", with the current context: silences the console, then runs the word at position 1
// with its arguments from position 2, not verbose. Any other word, or none, does nothing.
void DispatchSilent();
// The actor named by the word at `position`, else the console's selected reference. When verbose
// prints "Provided form ID is invalid.", "Provided form ID does not point to an actor." or "No
// actor selected." on failure (null). The result is not counted; it is valid for the running
// command (the selection's counted reference is held until the command ends).
RE::Actor* ResolveActor(std::size_t position, bool verbose);
// "startseq id flag file loops time [file loops time ...]" with `id` at position `offset`: the
// actor must be named (the selection is not used); only complete triples become phases.
void StartSequence(std::size_t offset, bool verbose);
// "optimize file level [actor]": rewrites the file at the level, or with "test" writes the five
// test variants beside it, for the actor's skeleton; then prints "Done.". An actor without a
// registered skeleton, or none resolved, prints "No skeleton for provided actor." and stops.
void Optimize();

// Registers Dispatch under "vyr" through the framework's "RegisterCommand" export. Nothing (and
// nothing reported) when `framework` is null or lacks the export.
void RegisterWithFramework(Host::ModuleHandle framework);

// The loops of a sequence phase: the leading decimal integer (after white space, with an optional
// sign; trailing text ignored), 0 when there is none or it does not fit 32 bits.
std::int32_t ReadLoops(std::string_view word);
// The transition time of a phase: the leading decimal number (after white space, with an optional
// sign, fraction and exponent; trailing text ignored), 1.0 when there is none or it is out of the
// float range.
float ReadSeconds(std::string_view word);

}  // namespace ConsoleCommand
