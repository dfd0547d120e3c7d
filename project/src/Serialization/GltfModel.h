#pragma once
// Skeleton models from glTF: the scene hierarchy of a glTF/GLB file (node names and local
// transforms) as game scene nodes, so any rig in glTF stands in for a game skeleton model.
// Offline; any thread.

#include <filesystem>
#include <string>

#include "Platform/Nodes.h"
#include "Serialization/Gltf.h"

namespace Serialization {

// The nodes of the document's default scene (else its first scene; without scenes, every node
// that is nobody's child), as a tree of RE::NiNode. A single root node is the model's root;
// several are gathered under a new unnamed root. Each node's local transform holds the rotation
// of its glTF rotation (rows = matrix columns, so the rest rotation read back is the node's own),
// its translation and the mean absolute scale component as the game's uniform scale. Null when the
// scene has no nodes.
RE::NiPointer<RE::NiAVObject> BuildSceneNodes(const Gltf::Document& document);

// Reads and parses the file, then BuildSceneNodes. Null with `error` set ("cannot read the
// file", or the parser's error text, or "the scene has no nodes") on failure.
RE::NiPointer<RE::NiAVObject> LoadSceneNodes(const std::filesystem::path& path, std::string* error);

}  // namespace Serialization
