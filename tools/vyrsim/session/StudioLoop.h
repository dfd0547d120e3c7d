#pragma once
// `vyrsim studio`: the game running in real time with VYR Studio open.

#include <optional>

namespace vyrsim {

class CommandConsole;
class SessionRunner;

inline constexpr float kStudioFrameSeconds = 1.f / 60.f;

// Types "vyr studio" into the console (the studio prints its address), then runs frames of
// kStudioFrameSeconds at the wall clock until SIGINT or SIGTERM, or until the game's quit command
// "qqq" is typed (the page's Quit types it). `port` becomes $VYR_STUDIO_PORT; the studio's file
// analyses run this executable ($VYR_STUDIO_TOOL, unless set). Returns the exit code: 0, or 1 when
// the studio did not open. Thread: main thread.
int RunStudio(SessionRunner& runner, CommandConsole& console, std::optional<int> port);

}  // namespace vyrsim
