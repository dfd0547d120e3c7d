#pragma once
// Reads blend-graph files (".bt", JSON) into finalised, immutable graphs.

#include <filesystem>
#include <memory>
#include <string_view>

#include "Procedural/PGraph.h"

namespace Serialization::BlendGraphImport {

// The graph in `file` for the skeleton registered as `skeletonName` (the default skeleton when
// none is). `graphFolder` is the file's folder relative to the data folder; nodes resolve their
// own file references against it. On any failure (unreadable file, malformed JSON, an unknown
// type or id, mismatched connections, a chain too deep, a node refusing its values, any exception
// from a node) the reason is logged as one warning line and null is returned; nothing of the
// partial graph survives. Thread: any; loads may run on several threads at once (nodes may load
// further files synchronously through the file manager).
std::unique_ptr<Animation::Procedural::PGraph> LoadGraph(const std::filesystem::path& file,
                                                         const std::filesystem::path& graphFolder,
                                                         std::string_view skeletonName);

// Same for the file's text already in memory.
std::unique_ptr<Animation::Procedural::PGraph> LoadGraphFromText(std::string_view json,
                                                                 const std::filesystem::path& graphFolder,
                                                                 std::string_view skeletonName);

}  // namespace Serialization::BlendGraphImport
