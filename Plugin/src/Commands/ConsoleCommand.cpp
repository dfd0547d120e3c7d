/*
 * Runs one console line of the "vyr" command. Dispatch puts the framework's word list and console
 * into one module-wide context, DispatchCommand or DispatchSilent picks the sub-command by exact
 * word, and the helpers read words, find actors and print through that context. The sub-commands
 * check their words, then hand the work to the graph manager, BrowseFiles, the glTF optimizer or
 * the studio module. Helpers that use the context give results only while Dispatch runs, because
 * it is cleared at the end; ReadLoops and ReadSeconds depend on nothing but their argument.
 */
#include "Commands/ConsoleCommand.h"

#include <atomic>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "Animation/FileID.h"
#include "Animation/GraphManager.h"
#include "Animation/Sequencer.h"
#include "Commands/BrowseFiles.h"
#include "Platform/Forms.h"
#include "Platform/RefCount.h"
#include "Serialization/GLTFExport.h"
#include "Settings/Skeletons.h"
#include "Util/Ascii.h"
#include "Util/CatchAll.h"
#include "Util/Paths.h"

namespace ConsoleCommand {

namespace {

using CommandFramework::ArgumentList;
using CommandFramework::ConsoleInterface;

// Shared by play, as the time to start a file, and by stop, as the time to detach it. Sequences
// read their own time for each phase instead.
constexpr float kTransitionSeconds = 1.f;
constexpr const char* kCommandWord = "vyr";
constexpr const char* kStudioModule = "VYRStudio.dll";
constexpr const char* kStudioExport = "OpenStudio";

// Printed line by line, so each entry must stay a single console line. The sub-commands startseq,
// advseq, lockpos, studio, s and test are accepted without being listed here.
constexpr const char* kUsage[] = {
    "Usage:",
    "vyr play <file_path> <optional: actor_form_id>",
    "vyr playk <file_path> <optional: actor_form_id>",
    "vyr stop <optional: actor_form_id>",
    "vyr sync <actor_form_id> <actor_form_id> <any # more...>",
    "vyr stopsync <optional: actor_form_id>",
    "vyr optimize <file_path> <optional: actor_form_id>",
};

// Valid only while Dispatch runs.
struct CommandContext {
  // Borrowed from the framework, which owns the list and its texts. Neither this pointer nor a
  // view returned by Word may be kept after the command.
  const ArgumentList* arguments = nullptr;
  ConsoleInterface* console = nullptr;
  // The selection resolved during the command, held so it cannot go away before the command ends.
  RE::NiPointer<RE::TESObjectREFR> selection;
};

// There is one context for the whole module, so a Dispatch started inside another would leave the
// outer command with a cleared one.
CommandContext& Context() {
  static CommandContext context;
  return context;
}

// A null list or a null word array counts as zero words whatever its count says, so Word never
// indexes a null array.
std::size_t WordCount() {
  const ArgumentList* arguments = Context().arguments;
  return arguments != nullptr && arguments->words != nullptr ? arguments->count : 0;
}

bool HasWord(std::size_t position) { return position < WordCount(); }

// "" for a missing word.
std::string_view Word(std::size_t position) {
  if (!HasWord(position)) return {};
  const char* word = Context().arguments->words[position];
  // A null entry reads as "" too, so a position can pass HasWord and still give an empty view.
  return word != nullptr ? std::string_view(word) : std::string_view();
}

void Print(const char* line) {
  ConsoleInterface* console = Context().console;
  if (console != nullptr && console->Print != nullptr) console->Print(console, line);
}

void PrintUsage() {
  for (const char* line : kUsage) Print(line);
}

// Does not check that the word exists: a missing one would be looked up as "". The callers test
// the position first.
RE::TESForm* LookupForm(std::size_t position) {
  ConsoleInterface* console = Context().console;
  if (console == nullptr || console->LookupForm == nullptr) return nullptr;
  const std::string text(Word(position));  // NUL-terminated even when the framework's word is odd
  return console->LookupForm(console, text.c_str());
}

// The actor named by the word at `position`, with the messages of a failed lookup.
RE::Actor* LookupActor(std::size_t position, bool verbose) {
  RE::TESForm* form = LookupForm(position);
  if (form == nullptr) {
    if (verbose) Print("Provided form ID is invalid.");
    return nullptr;
  }
  RE::Actor* actor = form->As<RE::Actor>();
  if (actor == nullptr && verbose) Print("Provided form ID does not point to an actor.");
  return actor;
}

bool IsTrueWord(std::string_view word) { return Util::EqualsIgnoreCaseAscii(word, "true"); }

Animation::GraphManager& Manager() { return Animation::GraphManager::GetSingleton(); }

// ---- Sub-commands; `o` is the position of the first argument (1, or 2 in the silent form).

void Play(std::size_t o, bool verbose, bool browse) {
  // The usage text appears here even in the silent form, since this branch does not look at
  // verbose.
  if (!HasWord(o)) {
    PrintUsage();
    return;
  }
  // The optional actor follows the file: in "play a.gltf 14" the file is word 1 and the actor word
  // 2, and in "s play a.gltf 14" they are words 2 and 3. Resolving comes first, so a failed lookup
  // leaves both animation and browsing untouched.
  RE::Actor* actor = ResolveActor(o + 1, verbose);
  if (actor == nullptr) return;
  const std::string_view file = Word(o);
  Manager().LoadAndStartAnimation(actor, file, "", kTransitionSeconds);
  if (browse) BrowseFiles::Start(actor, file);
  if (verbose) Print("Starting animation...");
}

void Stop(std::size_t o, bool verbose) {
  RE::Actor* actor = ResolveActor(o, verbose);
  if (actor == nullptr) return;
  // Browsing has to end along with the animation, otherwise the next arrow key would start another
  // file on the actor just stopped.
  BrowseFiles::StopIfBrowsing(actor);
  Manager().DetachGenerator(actor, kTransitionSeconds);
  if (verbose) Print("Stopping animation...");
}

void Sync(std::size_t o) {
  // At least two actor words are needed: with o = 1 that is three words counting "sync" itself.
  // Fewer end the command without a message.
  if (WordCount() < o + 2) return;
  std::vector<RE::Actor*> actors;
  for (std::size_t i = o; i < WordCount(); ++i) {
    RE::TESForm* form = LookupForm(i);
    // Words that name no form, or a form that is not an actor, are skipped silently, so the list
    // may end up shorter than the number of words.
    if (RE::Actor* actor = form != nullptr ? form->As<RE::Actor>() : nullptr) actors.push_back(actor);
  }
  Manager().SyncGraphs(actors);
}

void StopSync(std::size_t o, bool verbose) {
  if (RE::Actor* actor = ResolveActor(o, verbose)) Manager().StopSyncing(actor);
}

// "<true|other> [actor]": nothing without the word; true only for "true" in any letter case.
template <class Call>
void WithSwitchAndActor(std::size_t o, bool verbose, Call call) {
  if (!HasWord(o)) return;
  // Anything but "true" means off, so "1" and "yes" both switch off.
  const bool on = IsTrueWord(Word(o));
  if (RE::Actor* actor = ResolveActor(o + 1, verbose)) call(actor, on);
}

void AdvanceSequence(std::size_t o, bool verbose) {
  WithSwitchAndActor(o, verbose, [](RE::Actor* actor, bool smooth) { Manager().AdvanceSequence(actor, smooth); });
}

void LockPosition(std::size_t o, bool verbose) {
  WithSwitchAndActor(o, verbose,
                     [](RE::Actor* actor, bool locked) { Manager().SetGraphControlsPosition(actor, locked); });
}

void OpenStudio() {
  // Looked up again on each call, so no handle or function pointer is kept between commands.
  const Host::ModuleHandle studio = Host::GetModuleHandle(kStudioModule);
  if (studio == nullptr) {
    Print("VYR Studio is not installed.");
    return;
  }
  const auto open = Host::GetModuleExportAs<void (*)()>(studio, kStudioExport);
  if (open == nullptr) {
    Print("Failed to open VYR Studio.");
    return;
  }
  open();
}

// After optional white space and sign, the start of the digits; npos when there are none.
std::size_t NumberStart(std::string_view word, bool* negative) {
  std::size_t i = 0;
  while (i < word.size() && (word[i] == ' ' || (word[i] >= '\t' && word[i] <= '\r'))) ++i;
  *negative = false;
  // Takes one sign at most. "  -12" gives index 3 with negative set, while "--5" gives the index
  // of the second '-', which both readers then refuse because it is not a digit.
  if (i < word.size() && (word[i] == '+' || word[i] == '-')) {
    *negative = word[i] == '-';
    ++i;
  }
  return i < word.size() ? i : std::string_view::npos;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::int32_t ReadLoops(std::string_view word) {
  bool negative = false;
  const std::size_t start = NumberStart(word, &negative);
  if (start == std::string_view::npos || !IsDigit(word[start])) return 0;
  std::int64_t magnitude = 0;
  for (std::size_t i = start; i < word.size() && IsDigit(word[i]); ++i) {
    magnitude = magnitude * 10 + (word[i] - '0');
    // Checking after each digit keeps the magnitude at or below 2^31 before the next
    // multiplication, so the 64-bit value cannot overflow however long the word is.
    if (magnitude > std::int64_t{1} << 31) return 0;  // out of range, however many digits follow
  }
  const std::int64_t value = negative ? -magnitude : magnitude;
  // The limit differs by sign: 2147483648 passes the check in the loop and is refused here, while
  // -2147483648 is exactly INT32_MIN and is kept.
  if (value > INT32_MAX || value < INT32_MIN) return 0;
  return static_cast<std::int32_t>(value);
}

float ReadSeconds(std::string_view word) {
  constexpr float kNoNumber = 1.f;
  bool negative = false;
  const std::size_t start = NumberStart(word, &negative);
  if (start == std::string_view::npos) return kNoNumber;
  // Decimal forms only: digits, or a point followed by a digit. This keeps out "inf", "nan" and
  // the hexadecimal forms a general float parser would also take.
  const bool digitFirst = IsDigit(word[start]);
  // ".5" is accepted as 0.5, but a lone "." or ".x" is not a number and gives 1.0.
  const bool pointFirst = word[start] == '.' && start + 1 < word.size() && IsDigit(word[start + 1]);
  if (!digitFirst && !pointFirst) return kNoNumber;
  float value = 0.f;
  const char* first = word.data() + start;
  // Parsing stops at the first character that does not fit, so "2.5s" gives 2.5 and "0x10" gives
  // 0. The sign was already consumed by NumberStart and is applied at the end.
  const auto [end, error] = std::from_chars(first, word.data() + word.size(), value, std::chars_format::general);
  if (error != std::errc() || end == first || !std::isfinite(value)) return kNoNumber;
  return negative ? -value : value;
}

void Dispatch(const ArgumentList* arguments, void* /*unused*/, ConsoleInterface* console) {
  if (console == nullptr) return;
  CommandContext& context = Context();
  context.arguments = arguments;
  context.console = console;
  // An empty selection at the start means that whatever is held later was resolved by this
  // command.
  context.selection.reset();
  // The framework's frames are C: nothing may unwind into them. The context is cleared either way.
  static std::atomic<bool> reported{false};
  Util::CatchAll(reported, "The console command", [] { DispatchCommand(); });
  // Drops the reference that kept the selected actor alive, so actor pointers obtained from the
  // selection must not be used after this point.
  context.selection.reset();
  context.arguments = nullptr;
  context.console = nullptr;
}

void DispatchCommand() {
  const std::string_view word = Word(0);
  if (!HasWord(0)) {
    PrintUsage();
  } else if (word == "play") {
    Play(1, true, false);
  } else if (word == "playk") {
    Play(1, true, true);
  } else if (word == "stop") {
    Stop(1, true);
  } else if (word == "sync") {
    Sync(1);
  } else if (word == "stopsync") {
    StopSync(1, true);
  } else if (word == "startseq") {
    StartSequence(1, true);
  } else if (word == "advseq") {
    AdvanceSequence(1, true);
  } else if (word == "lockpos") {
    LockPosition(1, true);
  } else if (word == "optimize") {
    Optimize();
  } else if (word == "studio") {
    OpenStudio();
  } else if (word == "s") {
    DispatchSilent();
  } else if (word == "test") {
    // Reserved: does nothing.
  } else {
    // An empty or null first word also ends up here, as it matches no sub-command.
    PrintUsage();
  }
}

void DispatchSilent() {
  ConsoleInterface* console = Context().console;
  if (console == nullptr) return;
  // Comes before the word check, so a bare "vyr s" still silences the console.
  if (console->SilenceCommand != nullptr) console->SilenceCommand(console);
  if (!HasWord(1)) return;
  const std::string_view word = Word(1);
  if (word == "play") {
    // Arguments start one position later than in the normal form, because "s" takes position 0 and
    // the sub-command position 1.
    Play(2, false, false);
  } else if (word == "stop") {
    Stop(2, false);
  } else if (word == "sync") {
    Sync(2);
  } else if (word == "stopsync") {
    StopSync(2, false);
  } else if (word == "startseq") {
    StartSequence(2, false);
  } else if (word == "advseq") {
    AdvanceSequence(2, false);
  }
}

RE::Actor* ResolveActor(std::size_t position, bool verbose) {
  ConsoleInterface* console = Context().console;
  if (console == nullptr) return nullptr;
  // A word that is present decides alone: when its lookup fails, the result is null and the
  // selection is not tried instead.
  if (HasWord(position)) return LookupActor(position, verbose);

  RE::NiPointer<RE::TESObjectREFR> selected;
  if (console->GetSelectedReference != nullptr) {
    RE::TESObjectREFR* counted = console->GetSelectedReference(console);
    // The new reference must be taken before the handed-over one is released; in the other order
    // the count could reach zero and the object be destroyed while still needed.
    selected = counted;  // takes a reference of its own...
    if (counted != nullptr) counted->DecRefCount();  // ...so the one handed over is released
  }
  RE::Actor* actor = selected ? selected->As<RE::Actor>() : nullptr;
  if (actor == nullptr) {
    if (verbose) Print("No actor selected.");
    return nullptr;
  }
  // Moving the reference into the context keeps the returned raw pointer valid after this
  // function's own smart pointer is gone.
  Context().selection = std::move(selected);
  return actor;
}

void StartSequence(std::size_t offset, bool verbose) {
  if (!HasWord(offset)) return;
  RE::Actor* actor = LookupActor(offset, verbose);
  if (actor == nullptr) return;
  // The word at offset + 1 is a flag kept for compatibility; it has no effect.
  std::vector<Animation::Sequencer::PhaseData> phases;
  // With offset 1 the triples begin at word 3. Six words, "startseq id flag file 2 0.5", make one
  // phase; a seventh word alone starts no second one, since i = 6 would need word 8.
  for (std::size_t i = offset + 2; i + 2 < WordCount(); i += 3) {
    Animation::Sequencer::PhaseData phase;
    phase.file = Animation::FileID(Word(i), "");
    phase.loopCount = ReadLoops(Word(i + 1));
    phase.transitionTime = ReadSeconds(Word(i + 2));
    phases.push_back(std::move(phase));
  }
  Manager().StartSequence(actor, std::move(phases));
}

void Optimize() {
  // Both file and level are required; without them the command ends before any lookup or message.
  if (WordCount() < 3) return;
  // An actor that did not resolve (its message printed) has the default skeleton, so the skeleton
  // message follows.
  const RE::Actor* actor = ResolveActor(3, true);
  const std::shared_ptr<Animation::OzzSkeleton> skeleton = Settings::GetSkeleton(actor);
  if (Settings::IsDefaultSkeleton(skeleton)) {
    Print("No skeleton for provided actor.");
    return;
  }
  // The optimizer reports with string views, which need not end in NUL, while the console needs a
  // terminated line, hence the copy.
  const Serialization::GLTFExport::PrintFunction print = [](std::string_view line) { Print(std::string(line).c_str()); };
  // A name that would leave the data folder is never read nor rewritten.
  if (const std::optional<std::filesystem::path> source = Util::ResolveDataPath(Word(1))) {
    Serialization::GLTFExport::Optimize(*source, Serialization::GLTFExport::OptimizeMode::FromWord(Word(2)), *skeleton,
                                        print);
  } else {
    Print("Failed to load file.");
  }
  Print("Done.");
}

void RegisterWithFramework(Host::ModuleHandle framework) {
  if (framework == nullptr) return;
  const auto registerCommand =
      Host::GetModuleExportAs<CommandFramework::RegisterCommandFn>(framework, CommandFramework::kRegisterCommandExport);
  if (registerCommand == nullptr) return;
  registerCommand(kCommandWord, &Dispatch);
}

}  // namespace ConsoleCommand
