#pragma once
// Skeleton models from glTF: the scene hierarchy of a glTF/GLB file (node names and local
// transforms) as game scene nodes, so any rig in glTF stands in for a game skeleton model.
// Offline; any thread.

#include <cstdint>
#include <filesystem>
#include <string>

#include "Platform/Nodes.h"
#include "Serialization/Gltf.h"

namespace Serialization {

// The largest model file LoadSceneNodes reads.
inline constexpr uint64_t kMaxModelBytes = uint64_t{64} << 20;

// The nodes of the document's default scene (else its first scene; without scenes, every node
// that is nobody's child), as a tree of RE::NiNode. A single root node is the model's root;
// several are gathered under a new unnamed root. Each node's local transform holds the rotation
// of its glTF rotation (rows = matrix columns, so the rest rotation read back is the node's own),
// its translation and the mean absolute scale component as the game's uniform scale. Any depth;
// the cost is linear in the nodes. Null, with `error` (optional) set, when the scene has no nodes
// or reaches a node twice (listed twice, or both a root and below another root).
RE::NiPointer<RE::NiAVObject> BuildSceneNodes(const Gltf::Document& document, std::string* error = nullptr);

// Reads and parses the file, then BuildSceneNodes. Only a regular file of at most kMaxModelBytes
// is read (a pipe or device is refused without waiting on it). Null with `error` set ("cannot
// open the file", "not a regular file", "larger than 64 MiB", "cannot read the file", the
// parser's error text, or BuildSceneNodes' reason) on failure.
RE::NiPointer<RE::NiAVObject> LoadSceneNodes(const std::filesystem::path& path, std::string* error);

}  // namespace Serialization
