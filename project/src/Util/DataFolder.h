#pragma once
// The game folder and the system's data folder (<game folder>/Data/VYR). Both are computed once,
// on first use, and cached for the life of the process. Thread: any.

#include <filesystem>

namespace Util {

// The game executable's folder, without trailing separators; empty when the game has none.
const std::filesystem::path& GetGameFolder();
// GetGameFolder() / "Data" / "VYR".
const std::filesystem::path& GetDataFolder();

}  // namespace Util
