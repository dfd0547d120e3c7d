#pragma once

#include <filesystem>

namespace vyrsim {

// Loads the game folder's world, sends the data-loaded moment (the default skeleton, then the
// skeleton files), prints what was loaded and runs `frames` frames of the game's own animation.
// Returns the process exit code.
int RunGame(const std::filesystem::path& gameFolder, int frames);

}  // namespace vyrsim
