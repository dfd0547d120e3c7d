/*
 * Turns typed console lines into calls of registered handlers and sends their output to one print
 * function. Handlers live in a process-wide map filled through the exported registration function;
 * Execute looks up the first word there and passes the handler an interface table whose functions
 * lead back to the console object. What a command prints goes to both the history and the print
 * function, while lines from the game's own log arrive through the sink set in the constructor.
 * Both routes flush the pending echo first.
 */
#include "host/CommandConsole.h"

#include <map>
#include <utility>
#include <vector>

#include "Platform/Console.h"
#include "Platform/Forms.h"
#include "Platform/Modules.h"
#include "Util/Ascii.h"

namespace vyrsim {

namespace {

using CommandFramework::CommandHandler;

constexpr std::string_view kStudioModule = "VYRStudio.dll";

// The framework's commands, by lower-cased word.
std::map<std::string, CommandHandler, std::less<>>& Commands() {
  static std::map<std::string, CommandHandler, std::less<>> commands;
  return commands;
}

bool RegisterCommand(const char* word, CommandHandler handler) {
  if (word == nullptr || *word == '\0' || handler == nullptr) return false;
  // The key is the lowered word, so registering "VYR" after "vyr" replaces the first handler.
  Commands().insert_or_assign(Util::ToLowerAscii(word), handler);
  return true;
}

void OpenStudio() { RE::ConsoleLog::GetSingleton()->Print("VYR Studio opened."); }

bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// A quote switches grouping without ending the word, so a"b c"d gives the single word ab cd.
// inWord, not the length of the text, decides whether a word is stored.
std::vector<std::string> SplitWords(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false, quoted = false;
  for (const char c : line) {
    if (c == '"') {
      quoted = !quoted;
      inWord = true;  // "" is an empty word
    } else if (!quoted && IsSpace(c)) {
      if (inWord) words.push_back(std::move(word));
      word.clear();
      inWord = false;
    } else {
      word.push_back(c);
      inWord = true;
    }
  }
  if (inWord) words.push_back(std::move(word));
  return words;
}

}  // namespace

CommandConsole::CommandConsole(PrintFunction print)
    : print_(std::move(print)),
      interface_{{&GetSelectedReference, &LookupForm, &PrintLine, &Silence}, this} {
  RE::ConsoleLog* log = RE::ConsoleLog::GetSingleton();
  log->SetSink([this](std::string_view line) { Emit(line); });
  log->SetExecutor([this](std::string_view line) { return Execute(line, nullptr); });
}

// Both callbacks capture this object, so they are detached before it goes; a later log line would
// otherwise call into a dead object.
CommandConsole::~CommandConsole() {
  RE::ConsoleLog* log = RE::ConsoleLog::GetSingleton();
  log->SetExecutor({});
  log->SetSink({});
}

void CommandConsole::Install() {
  Commands().clear();
  Host::LoadModule(CommandFramework::kModuleName,
                   {Host::MakeExport(CommandFramework::kRegisterCommandExport, &RegisterCommand)});
}

void CommandConsole::InstallStudio(bool withExport) {
  if (withExport)
    Host::LoadModule(kStudioModule, {Host::MakeExport("OpenStudio", &OpenStudio)});
  else
    Host::LoadModule(kStudioModule, {});
}

bool CommandConsole::Execute(std::string_view line, std::string* error) {
  const std::vector<std::string> words = SplitWords(line);
  if (words.empty()) {
    if (error) *error = "empty console line";
    return false;
  }
  const auto it = Commands().find(Util::ToLowerAscii(words.front()));
  if (it == Commands().end()) {
    if (error) *error = "unknown console command \"" + words.front() + "\"";
    return false;
  }
  // The pointers refer into words, which stays unchanged until the handler returns; a handler that
  // keeps an argument longer has to copy it.
  std::vector<const char*> texts;
  texts.reserve(words.size() - 1);
  for (std::size_t i = 1; i < words.size(); ++i) texts.push_back(words[i].c_str());
  const CommandFramework::ArgumentList arguments{texts.data(), texts.size()};

  // Reset only once a handler is found, so a rejected line leaves the previous command's silenced
  // flag in place.
  silenced_ = false;
  echoPending_ = echo_;
  pendingEcho_ = std::string(line);
  it->second(&arguments, nullptr, &interface_.table);
  FlushEcho();  // a command that printed nothing still shows its line
  return true;
}

bool CommandConsole::ParseFormID(std::string_view text, std::uint32_t* formID) {
  // A bare "0x" keeps its prefix and fails at the x below.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
  if (text.empty() || text.size() > 8) return false;
  std::uint32_t value = 0;
  for (const char c : text) {
    std::uint32_t digit;
    if (c >= '0' && c <= '9')
      digit = std::uint32_t(c - '0');
    else if (c >= 'a' && c <= 'f')
      digit = std::uint32_t(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      digit = std::uint32_t(c - 'A' + 10);
    else
      return false;
    // Each digit shifts the value by four bits: "1A" gives 1, then 1 * 16 + 10 = 26. The limit of
    // eight digits keeps the result within 32 bits.
    value = value << 4 | digit;
  }
  if (value == 0) return false;
  *formID = value;
  return true;
}

void CommandConsole::FlushEcho() {
  if (!echoPending_) return;
  echoPending_ = false;
  RE::ConsoleLog::GetSingleton()->Record(pendingEcho_);
  if (print_) print_(pendingEcho_);
}

void CommandConsole::Emit(std::string_view line) {
  FlushEcho();
  if (print_) print_(line);
}

CommandConsole* CommandConsole::From(CommandFramework::ConsoleInterface* self) {
  // The cast relies on table being the first member of Interface, so both share one address; self
  // has to be the table Execute passes, or null.
  return self ? reinterpret_cast<Interface*>(self)->owner : nullptr;
}

RE::TESObjectREFR* CommandConsole::GetSelectedReference(CommandFramework::ConsoleInterface* self) {
  CommandConsole* console = From(self);
  if (console == nullptr || console->selected_ == 0) return nullptr;
  RE::TESObjectREFR* ref = RE::TESForm::LookupByID<RE::TESObjectREFR>(console->selected_);
  if (ref != nullptr) ref->IncRefCount();  // the caller's reference
  return ref;
}

RE::TESForm* CommandConsole::LookupForm(CommandFramework::ConsoleInterface* /*self*/, const char* formIDText) {
  std::uint32_t formID = 0;
  if (formIDText == nullptr || !ParseFormID(formIDText, &formID)) return nullptr;
  return RE::TESForm::LookupByID(formID);
}

void CommandConsole::PrintLine(CommandFramework::ConsoleInterface* self, const char* line) {
  CommandConsole* console = From(self);
  if (console == nullptr) return;
  const std::string_view text = line != nullptr ? line : "";
  console->FlushEcho();  // the typed line comes first in the history too
  RE::ConsoleLog::GetSingleton()->Record(text);
  console->Emit(text);
}

void CommandConsole::Silence(CommandFramework::ConsoleInterface* self) {
  // Drops the echo only while it still waits; after a first printed line it is already out. Later
  // PrintLine calls still print.
  if (CommandConsole* console = From(self)) {
    console->silenced_ = true;
    console->echoPending_ = false;
  }
}

}  // namespace vyrsim
