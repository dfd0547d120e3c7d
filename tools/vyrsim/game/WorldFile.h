#pragma once
// The simulated game's world file: <game folder>/world.json. See the README for its format.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Platform/World.h"

namespace vyrsim {

// An actor's own idle clip, a file relative to the data folder (played once skeletons are known).
struct IdleClip {
  std::uint32_t actorFormID = 0;
  std::string file;
};

// The largest world file read.
inline constexpr std::uintmax_t kMaxWorldFileBytes = std::uintmax_t{16} << 20;

// Reads the world file of `gameFolder`, loads every skeleton model it names and builds the world.
// Null with a one-line `error` naming the file and the problem; nothing is built then. Refused
// besides malformed entries: a world file that is not a regular file or is larger than
// kMaxWorldFileBytes; a race editor ID or cell name given twice (or a cell named as a race); a
// position or rotation component that is not a finite float; a skeleton model path outside the
// game's Data folder, or a model Serialization::LoadSceneNodes refuses.
std::unique_ptr<Game::World> LoadWorld(const std::filesystem::path& gameFolder, std::string* error,
                                       std::vector<IdleClip>* idleClips = nullptr);

}  // namespace vyrsim
