/*
 * Finds the game folder, derives the data folder from it and caches both in function-local
 * statics, which C++ initialises once even when threads race to the first call.
 */
#include "Util/DataFolder.h"

#include <string>

#include "Platform/World.h"

namespace Util {

namespace {
std::filesystem::path ComputeGameFolder() {
  const Game::World* world = Game::World::Get();
  if (!world) return {};
  // Stripping stops at one character, so "/" survives while "/games/x//" becomes "/games/x".
  std::string text = world->GetGameFolder().string();
  while (text.size() > 1 && (text.back() == '/' || text.back() == '\\')) text.pop_back();
  return std::filesystem::path(text);
}
}  // namespace

const std::filesystem::path& GetGameFolder() {
  static const std::filesystem::path folder = ComputeGameFolder();
  return folder;
}

const std::filesystem::path& GetDataFolder() {
  static const std::filesystem::path folder = GetGameFolder() / "Data" / "VYR";
  return folder;
}

}  // namespace Util
