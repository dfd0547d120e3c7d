#pragma once
// The host's game console with its command framework: the substitute of the outside plug-in
// "CustomCommandFramework.dll" (a module with the "RegisterCommand" export, see
// Commands/CommandFrameworkApi.h), the console's selected reference, and, optionally, the
// companion tool's library "VYRStudio.dll".
//
// Execute splits a typed line into words (white space separates, double quotes group and are
// removed; an unclosed quote runs to the end of the line) and calls the handler registered for the
// first word (ASCII letter case ignored, as the game's console does) with the words after it.
// Form-ID text is 1 to 8 hexadecimal digits, with or without "0x", not 0.
//
// Every console line reaches `print`: what commands print, the game's own console output
// (RE::ConsoleLog, attached while the object lives) and, when echo is on, the typed line, printed
// before the command's first line unless the command silences the console. The game console's
// history keeps the same lines, and its executor (RE::ConsoleLog::Execute) runs lines through
// Execute while the object lives.
//
// Registered commands belong to the framework module (process-wide, like the outside library):
// Install starts it afresh. One console at a time (it owns the RE::ConsoleLog sink). Thread: the main
// thread.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "Commands/CommandFrameworkApi.h"

namespace vyrsim {

class CommandConsole {
 public:
  using PrintFunction = std::function<void(std::string_view line)>;

  explicit CommandConsole(PrintFunction print);
  ~CommandConsole();
  CommandConsole(const CommandConsole&) = delete;
  CommandConsole& operator=(const CommandConsole&) = delete;

  // Loads the framework module (Host::LoadModule) with its RegisterCommand export, forgetting
  // commands registered before. A new Game::World unloads every module: call it after creating the
  // world and before the plug-in's post-load message.
  void Install();
  // Loads "VYRStudio.dll", with or without its "OpenStudio" export (which prints "VYR Studio
  // opened.").
  void InstallStudio(bool withExport);

  // Runs one line as typed ("vyr play walk.glb 14"). False, with a reason in `error` (optional),
  // for a line without words or a first word no command is registered for.
  bool Execute(std::string_view line, std::string* error);

  // The console's selected reference by form ID; 0 clears. Looked up when a command asks, so a
  // deleted reference reads as none.
  void Select(std::uint32_t formID) { selected_ = formID; }
  std::uint32_t Selected() const { return selected_; }

  // Off by default.
  void SetEcho(bool echo) { echo_ = echo; }
  // Whether the last command executed silenced the console.
  bool LastCommandSilenced() const { return silenced_; }

  // The console's rule for form-ID text.
  static bool ParseFormID(std::string_view text, std::uint32_t* formID);

 private:
  // The first member, so the framework's operations can find this object from the interface.
  struct Interface {
    CommandFramework::ConsoleInterface table;
    CommandConsole* owner;
  };

  void FlushEcho();
  void Emit(std::string_view line);
  static CommandConsole* From(CommandFramework::ConsoleInterface* self);
  static RE::TESObjectREFR* GetSelectedReference(CommandFramework::ConsoleInterface* self);
  static RE::TESForm* LookupForm(CommandFramework::ConsoleInterface* self, const char* formIDText);
  static void PrintLine(CommandFramework::ConsoleInterface* self, const char* line);
  static void Silence(CommandFramework::ConsoleInterface* self);

  PrintFunction print_;
  Interface interface_;
  std::uint32_t selected_ = 0;
  bool echo_ = false;
  bool silenced_ = false;
  std::string pendingEcho_;  // the running command's line, until printed or silenced
  bool echoPending_ = false;
};

}  // namespace vyrsim
