#pragma once
// The skeleton registry: race editor ID → runtime skeleton, filled once when the game's data has
// loaded, plus the one-joint "DEFAULT" skeleton that answers every miss. Thread: any (one mutex);
// registration happens on the main thread before any animation is requested.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Settings/OzzSkeleton.h"
#include "Settings/SkeletonDescriptor.h"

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
// "Loaded {} skeleton.". Hierarchy and rest pose come from the race's skeleton model. Why a file
// was skipped is kept for GetSkeletonFileRefusal.
void LoadSkeletonsFrom(const std::filesystem::path& folder);

// The largest skeleton file read.
inline constexpr std::uintmax_t kMaxSkeletonFileBytes = std::uintmax_t{1} << 20;

// The joint list of a skeleton file's text ({"nodes": ["joint name", ...]}), hierarchy and rest
// pose not yet filled; reading stops one joint past the runtime's limit (such a list, like an
// empty one, does not build). Nothing, with `why` (optional) in a few words, for malformed JSON, a
// missing "nodes" array, or a name that is not a string or holds a control byte (below 0x20, or
// 0x7F: a NUL would make it bind to a shorter joint name). Any thread.
std::optional<SkeletonDescriptor> ParseSkeletonFile(std::string_view text, std::string* why = nullptr);
// Why the last LoadSkeletonsFrom did not register the skeleton file of `raceEditorID` ("not a
// regular file", "it lists more than 1024 joints", ...); nothing when it registered or there was
// no file.
std::optional<std::string> GetSkeletonFileRefusal(std::string_view raceEditorID);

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
