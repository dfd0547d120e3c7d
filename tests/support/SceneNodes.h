#pragma once
// Game scene nodes for a raw skeleton: one node per joint with the joint's rest transform, for
// tests and benchmarks that need an actor's 3D. Header-only: the support library does not link
// the game library.

#include <string>

#include "Platform/Nodes.h"
#include "Rig/RawSkeleton.h"

namespace test {

// The node tree of `joint` and its children; appends each joint name, JSON-quoted and
// comma-separated, to `names` (the "nodes" list of a skeleton file).
inline RE::NiPointer<RE::NiNode> BuildSceneNodes(const Rig::RawSkeleton::Joint& joint, std::string& names) {
  RE::NiPointer<RE::NiNode> node(new RE::NiNode(joint.name));
  const Rig::Transform& rest = joint.transform;
  node->local = RE::NiTransform::FromMatrix(Rig::Float4x4::FromAffine(rest.translation, rest.rotation, rest.scale));
  node->restLocal = node->local;
  names.append(names.empty() ? "\"" : ",\"").append(joint.name).append("\"");
  for (const Rig::RawSkeleton::Joint& child : joint.children) node->AttachChild(BuildSceneNodes(child, names));
  return node;
}

}  // namespace test
