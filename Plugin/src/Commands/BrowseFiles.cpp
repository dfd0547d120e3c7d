/*
 * Steps one actor through the animation files of a folder by key press. Start records the actor's
 * form ID and the current file; each press handled by OnKey lists that file's folder again,
 * locates the file in it and plays the one a step away, wrapping at both ends. PlayFile records
 * what it played, so the next press continues from there. Keys arrive only once RegisterKeys has
 * run.
 */
#include "Commands/BrowseFiles.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "Animation/GraphManager.h"
#include "Platform/Console.h"
#include "Platform/Forms.h"
#include "Util/Ascii.h"
#include "Util/DataFolder.h"
#include "Util/Paths.h"

namespace BrowseFiles {

namespace {

namespace fs = std::filesystem;

constexpr float kTransitionSeconds = 1.f;

BrowseState& State() {
  static BrowseState state;
  return state;
}

int StepOf(Tasks::Input::BS_BUTTON_CODE code) {
  switch (code) {
    case 40: return 1;
    case 38: return -1;
    case 37: return -10;
    case 39: return 10;
    default: return 0;
  }
}

bool IsAnimationFile(const fs::path& file) {
  const std::string extension = Util::ToLowerAscii(file.extension().string());
  return extension == ".gltf" || extension == ".glb";
}

// The platform's listing of `folder`: its files (not sub-folders), by name ignoring letter case
// (ties in byte order), as the game's file system enumerates them. An enumeration failing
// part-way keeps what it listed.
std::vector<fs::path> ListAnimationFiles(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code error;
  fs::directory_iterator it(folder, error);
  for (const fs::directory_iterator end; !error && it != end; it.increment(error)) {
    // Kept apart from the loop's error code: an entry whose status cannot be read counts as not a
    // directory and does not end the listing.
    std::error_code statusError;
    if (it->is_directory(statusError)) continue;
    if (IsAnimationFile(it->path())) files.push_back(it->path());
  }
  std::sort(files.begin(), files.end(),
            [](const fs::path& a, const fs::path& b) {
              return Util::FileNameLessAscii(a.filename().native(), b.filename().native());
            });
  return files;
}

// Device and inode together name a file however its path is spelled, so a differing letter case or
// a symbolic link in the stored path still matches its listed entry.
struct FileIdentity {
  dev_t device;
  ino_t inode;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

bool ReadIdentity(const fs::path& file, FileIdentity* identity) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return false;
  *identity = {info.st_dev, info.st_ino};
  return true;
}

}  // namespace

const BrowseState& GetState() { return State(); }

void Start(RE::Actor* actor, std::string_view relativeFile) {
  // Reset before the checks, so a null actor or a refused path also ends the previous browsing.
  Clear();
  if (actor == nullptr) return;
  std::optional<fs::path> file = Util::ResolveDataPath(relativeFile);
  if (!file) return;
  State().actorFormID = actor->GetFormID();
  State().currentFile = std::move(*file);
}

void StopIfBrowsing(const RE::Actor* actor) {
  if (actor != nullptr && State().actorFormID != 0 && actor->GetFormID() == State().actorFormID) Clear();
}

void Clear() { State() = BrowseState{}; }

void OnKey(Tasks::Input::BS_BUTTON_CODE code, bool pressed) {
  if (!pressed || !State().IsActive()) return;
  const int step = StepOf(code);
  if (step == 0) return;
  RE::Actor* actor = RE::TESForm::LookupByID<RE::Actor>(State().actorFormID);
  if (actor == nullptr) {
    Clear();
    return;
  }

  const std::vector<fs::path> files = ListAnimationFiles(State().currentFile.parent_path());
  if (files.size() < 2) return;

  FileIdentity current{};
  if (!ReadIdentity(State().currentFile, &current)) return;
  std::ptrdiff_t index = -1;
  for (std::size_t i = 0; i < files.size(); ++i) {
    FileIdentity listed{};
    if (!ReadIdentity(files[i], &listed)) return;
    if (listed == current) {
      index = static_cast<std::ptrdiff_t>(i);
      break;
    }
  }
  // The current file exists but is not among the listed ones, for example because of its
  // extension: begin at the first.
  if (index < 0) {
    PlayFile(actor, files.front());
    return;
  }
  const auto count = static_cast<std::ptrdiff_t>(files.size());
  // The inner remainder can be negative, so count is added before the second one. With 4 files,
  // index 1 and step -10: -9 % 4 is -1, plus 4 gives 3, the last file.
  const std::ptrdiff_t next = ((index + step) % count + count) % count;
  PlayFile(actor, files[static_cast<std::size_t>(next)]);
}

void PlayFile(RE::Actor* actor, const fs::path& fullPath) {
  const std::string relative = fullPath.lexically_relative(Util::GetDataFolder()).string();
  RE::ConsoleLog::GetSingleton()->Print(relative);
  Animation::GraphManager::GetSingleton().LoadAndStartAnimation(actor, relative, "", kTransitionSeconds);
  // Set whatever the load returned, so a file that fails to play does not hold up the next step.
  State().currentFile = fullPath;
}

void RegisterKeys() {
  for (const Tasks::Input::BS_BUTTON_CODE code : {40u, 38u, 37u, 39u}) Tasks::Input::RegisterForKey(code, &OnKey);
}

}  // namespace BrowseFiles
