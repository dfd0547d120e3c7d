#pragma once
// The simulated game's world file: <game folder>/world.json. See the README for its format.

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

// Reads the world file of `gameFolder`, loads every skeleton model it names and builds the world.
// Null with a one-line `error` naming the file and the problem; nothing is built then.
std::unique_ptr<Game::World> LoadWorld(const std::filesystem::path& gameFolder, std::string* error,
                                       std::vector<IdleClip>* idleClips = nullptr);

}  // namespace vyrsim
