#include "Serialization/GltfModel.h"

#include <cmath>
#include <fstream>
#include <iterator>
#include <vector>

namespace Serialization {

namespace {
RE::NiTransform LocalTransform(const Gltf::Node& node) {
  const Rig::Quaternion rotation = Rig::Normalize(node.rotation);
  RE::NiTransform local = RE::NiTransform::FromMatrix(Rig::Float4x4::FromAffine(node.translation, rotation, {1, 1, 1}));
  const float scale = (std::fabs(node.scale.x) + std::fabs(node.scale.y) + std::fabs(node.scale.z)) / 3.f;
  local.scale = std::isfinite(scale) ? scale : 1.f;
  return local;
}

RE::NiPointer<RE::NiNode> MakeNode(const Gltf::Node& node) {
  RE::NiPointer<RE::NiNode> made(new RE::NiNode(node.name));
  made->local = LocalTransform(node);
  made->restLocal = made->local;
  return made;
}

std::vector<uint32_t> SceneRoots(const Gltf::Document& document) {
  if (!document.scenes.empty()) {
    const uint32_t scene = document.scene.value_or(0);
    if (scene < document.scenes.size()) return document.scenes[scene].nodes;
  }
  std::vector<bool> isChild(document.nodes.size(), false);
  for (const Gltf::Node& node : document.nodes)
    for (const uint32_t child : node.children) isChild[child] = true;
  std::vector<uint32_t> roots;
  for (uint32_t i = 0; i < document.nodes.size(); ++i)
    if (!isChild[i]) roots.push_back(i);
  return roots;
}
}  // namespace

RE::NiPointer<RE::NiAVObject> BuildSceneNodes(const Gltf::Document& document) {
  const std::vector<uint32_t> roots = SceneRoots(document);
  if (roots.empty()) return {};
  RE::NiPointer<RE::NiNode> top;
  if (roots.size() > 1) top = RE::NiPointer<RE::NiNode>(new RE::NiNode());

  // Iterative: the parser guarantees a forest, but its depth is the file's to choose.
  struct Pending {
    uint32_t index;
    RE::NiNode* parent;
  };
  std::vector<Pending> stack;
  for (auto it = roots.rbegin(); it != roots.rend(); ++it) stack.push_back({*it, top.get()});
  RE::NiPointer<RE::NiAVObject> single;
  while (!stack.empty()) {
    const Pending pending = stack.back();
    stack.pop_back();
    const Gltf::Node& source = document.nodes[pending.index];
    RE::NiPointer<RE::NiNode> node = MakeNode(source);
    if (pending.parent)
      pending.parent->AttachChild(RE::NiPointer<RE::NiAVObject>(node.get()));
    else
      single = RE::NiPointer<RE::NiAVObject>(node.get());
    for (auto child = source.children.rbegin(); child != source.children.rend(); ++child)
      stack.push_back({*child, node.get()});
  }
  return top ? RE::NiPointer<RE::NiAVObject>(top.get()) : single;
}

RE::NiPointer<RE::NiAVObject> LoadSceneNodes(const std::filesystem::path& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) {
    *error = "cannot open the file";
    return {};
  }
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    *error = "cannot read the file";
    return {};
  }
  const Gltf::ParseResult parsed = Gltf::Parse(std::span<const uint8_t>(bytes));
  if (parsed.error != Gltf::Error::None) {
    *error = std::string(Gltf::ToString(parsed.error));
    return {};
  }
  RE::NiPointer<RE::NiAVObject> root = BuildSceneNodes(parsed.document);
  if (!root) *error = "the scene has no nodes";
  return root;
}

}  // namespace Serialization
