#pragma once

#include <filesystem>
#include <optional>

#include "session/SessionFile.h"

namespace vyrsim {

struct RunOptions {
  std::filesystem::path gameFolder;
  std::optional<std::filesystem::path> sessionFile;
  // Frames to run: without a session (default 60), or after the session's last line (default 0).
  std::optional<int> frames;
  // Length of a frame that does not say its own (seconds, 0 to kMaxFrameSeconds).
  float frameSeconds = kDefaultFrameSeconds;
  std::optional<std::filesystem::path> capturePath;  // GLB of the recorded poses (record/Capture.h)
  std::optional<std::filesystem::path> renderPath;   // PNG of the recorded poses (record/Render.h)
  // `studio`: after the session, open VYR Studio and run frames at the wall clock until Ctrl-C or
  // the game's quit command (session/StudioLoop.h); `frames` is not used then.
  bool studio = false;
  std::optional<int> studioPort;  // $VYR_STUDIO_PORT for the studio
};

// The plug-in library to load: $VYR_PLUGIN when set, else ../lib/libVyrkelSF.so beside the
// folder of the running executable.
std::filesystem::path PluginLibraryPath();
// Where the loaded plug-in writes its log; nullopt when neither XDG_DOCUMENTS_DIR nor HOME is set.
std::optional<std::filesystem::path> PluginLogPath();

// Loads the game folder's world (idle clips set), then the plug-in as the script extender would
// (load, "all plug-ins loaded", "data loaded"), then, with a session file (session/SessionFile.h), checks
// the whole file (words, numbers, actors, cells, joints) and runs it against the game: what its
// instructions print goes to standard output, the plug-in's log to its file (its path on standard
// error), the host's own log and the progress of long runs to standard error. Without a session it
// prints the world and runs the frames. With capture or render paths, every frame's poses are
// recorded and written at the end. Returns the exit code: 0; 1 when the world, the plug-in, the
// session file or an output does not load or write; 2 for a bad session line (nothing runs).
// Thread: the main thread, once per process (it owns the world while it runs).
int Run(const RunOptions& options);

}  // namespace vyrsim
