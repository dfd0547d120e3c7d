#pragma once

#include <filesystem>

namespace vyrsim {

// Loads the game folder's world, sends the data-loaded moment (the default skeleton, then the
// skeleton files), prints what was loaded and runs `frames` frames of the game's own animation.
// Returns the process exit code.
int RunGame(const std::filesystem::path& gameFolder, int frames);

// Loads the game folder's world as RunGame does (printing nothing about it), registers the file
// loaders, installs the plug-in's hooks and runs the session file (SessionFile.h) against it:
// what its instructions print goes to standard output, the game's log to standard error. The
// whole file is checked (words, numbers, actors, cells, joints) before anything runs; a bad line
// prints "vyrsim: FILE:LINE: what" on standard error and nothing runs. Returns the exit code: 0,
// 1 when the world or the session does not load, 2 for a bad session line.
// Thread: the main thread, once per process (it owns the world while it runs).
int RunSession(const std::filesystem::path& gameFolder, const std::filesystem::path& sessionFile);

}  // namespace vyrsim
