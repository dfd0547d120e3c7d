#pragma once
// Keyboard browsing: after "vyr playk", the arrow keys play the other animation files (".gltf",
// ".glb", any letter case) of the current file's folder on the same actor. Down/up step by one,
// right/left by ten, wrapping at both ends, in the folder's listing order.
//
// The browsing actor is remembered by form ID and looked up at each key press, so a deleted actor
// is never used. Thread: the game's main thread only (console commands and the input hook); the
// state is unguarded.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "Commands/Input.h"

namespace RE {
class Actor;
}

namespace BrowseFiles {

struct BrowseState {
  std::uint32_t actorFormID = 0;      // 0: none
  std::filesystem::path currentFile;  // full path (inside the data folder); empty: none

  bool IsActive() const { return actorFormID != 0 && !currentFile.empty(); }
};

const BrowseState& GetState();
// Browses from `relativeFile` (relative to the data folder) on `actor`. A null actor, or a name
// that is refused as leaving the data folder (Util::ResolveDataPath), leaves browsing inactive.
void Start(RE::Actor* actor, std::string_view relativeFile);
// Ends browsing when `actor` is the browsing actor.
void StopIfBrowsing(const RE::Actor* actor);
void Clear();

// Key handler (Tasks::Input): presses of 40, 38, 37, 39 step +1, -1, -10, +10; releases and other
// codes do nothing; so does a press while browsing is inactive, when the browsing actor is gone
// (browsing then ends), when the folder holds fewer than two animation files, or when the
// identity of the current file or of a listed file cannot be read. A current file that is not in
// the listing makes the first listed file play.
void OnKey(Tasks::Input::BS_BUTTON_CODE code, bool pressed);
// Prints `fullPath` relative to the data folder on the game's console, starts it on `actor` with a
// one-second transition (creating the actor's graph when needed) and makes it the current file.
void PlayFile(RE::Actor* actor, const std::filesystem::path& fullPath);
// Registers OnKey for 40, 38, 37 and 39, in that order.
void RegisterKeys();

}  // namespace BrowseFiles
