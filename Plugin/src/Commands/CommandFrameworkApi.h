#pragma once
// The binary interface between this plug-in and the console-command framework, an outside plug-in
// loaded as "CustomCommandFramework.dll" (in the host, its substitute). Plain C layouts and
// function pointers only, so the two sides need nothing of each other but this header and the
// game's types.
//
// A plug-in registers a command word with the framework's "RegisterCommand" export. When the
// console runs a line whose first word is that command, the framework splits the line into words
// and calls the handler with the words that follow the command, an unused value and the console.
// Thread: the game's main thread, for registration, handlers and every console operation.

#include <cstddef>

namespace RE {
class TESForm;
class TESObjectREFR;
}  // namespace RE

namespace CommandFramework {

inline constexpr const char* kModuleName = "CustomCommandFramework.dll";
inline constexpr const char* kRegisterCommandExport = "RegisterCommand";

// The words after the command word, in order. Each is NUL-terminated (quotes already removed);
// the list and its texts are owned by the framework and valid only during the handler's call.
struct ArgumentList {
  const char* const* words = nullptr;
  std::size_t count = 0;
};

// The console running the command: four operations, in this order. Each takes the interface it
// was read from, so an implementation can place this record at the start of its own state.
struct ConsoleInterface {
  // The console's selected reference with one counted reference added for the caller, who
  // releases it (DecRefCount); null when nothing is selected.
  RE::TESObjectREFR* (*GetSelectedReference)(ConsoleInterface* self);
  // The form named by form-ID text as the user typed it, or null. Not counted: valid on the main
  // thread while the form stays in the world.
  RE::TESForm* (*LookupForm)(ConsoleInterface* self, const char* formIDText);
  // Prints one line to the console (`line` is NUL-terminated, shown as plain text).
  void (*Print)(ConsoleInterface* self, const char* line);
  // Silences the console for the running command (what it suppresses is the console's choice).
  void (*SilenceCommand)(ConsoleInterface* self);
};

// `unused` is reserved by the framework (any value, never read). `arguments` and `console` are
// never null when the framework calls.
using CommandHandler = void (*)(const ArgumentList* arguments, void* unused, ConsoleInterface* console);

// The "RegisterCommand" export. `word` is the NUL-terminated command word; registering a word
// again replaces its handler. True when the command was registered.
using RegisterCommandFn = bool (*)(const char* word, CommandHandler handler);

}  // namespace CommandFramework
