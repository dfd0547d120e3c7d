#pragma once
// Offline tools for authors: they load the game folder's world and skeletons, then work on one
// animation file without running frames.

#include <filesystem>
#include <string>

namespace vyrsim {

struct OfflineArgs {
  std::filesystem::path gameFolder;
  std::string race;  // the skeleton to convert for (a race editor ID)
  std::string file;  // relative to the data folder, as the console takes it
  bool json = false;
};

// `optimize FILE LEVEL|test`: the console command's behaviour and messages, with the race's
// skeleton. Exit code 0 when every file was written.
int RunOptimize(const OfflineArgs& args, const std::string& level);

// `inspect FILE`: what the importer makes of the file for the race's skeleton.
int RunInspect(const OfflineArgs& args);

// The line of a tool that needs the race's skeleton when there is none, with the reason (no file,
// or why its file was refused); exit code 1.
int NoSkeletonForRace(const std::string& race, const std::filesystem::path& gameFolder);

}  // namespace vyrsim
