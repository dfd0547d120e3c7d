#pragma once
// The skeleton registry: race editor ID → runtime skeleton, filled once when the game's data has
// loaded, plus the one-joint "DEFAULT" skeleton that answers every miss. Thread: any (one mutex);
// registration happens on the main thread before any animation is requested.

#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "Settings/OzzSkeleton.h"

namespace RE {
class Actor;
}

namespace Settings {

// Fills the default object with a single controlled joint "Root" named "DEFAULT". Pointers handed
// out before see the filled object.
void BuildDefaultSkeleton();

// Registers every skeleton file of <data folder>/Skeletons. See LoadSkeletonsFrom.
void LoadBaseSkeletons();

// Registers every "<race editor ID>.json" directly in `folder` (extension exactly ".json", not a
// directory), in directory order. Unreadable or malformed files are skipped silently; a file whose
// skeleton cannot be built logs "Failed to load {} skeleton.", one that registers logs
// "Loaded {} skeleton.". Hierarchy and rest pose come from the race's skeleton model.
void LoadSkeletonsFrom(const std::filesystem::path& folder);

// The skeleton registered under exactly `name` (case-sensitive), else the default skeleton. Never
// null.
std::shared_ptr<Animation::OzzSkeleton> GetSkeleton(std::string_view name);
// The skeleton of the actor's race; the default skeleton for a null actor or one without a race.
std::shared_ptr<Animation::OzzSkeleton> GetSkeleton(const RE::Actor* actor);
// Every registered skeleton (the default object excluded), ordered by name.
std::vector<std::shared_ptr<Animation::OzzSkeleton>> GetRegisteredSkeletons();
// True when `skeleton` is the default object: there is no skeleton for that name or actor.
bool IsDefaultSkeleton(const std::shared_ptr<Animation::OzzSkeleton>& skeleton);

}  // namespace Settings
