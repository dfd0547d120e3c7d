#include "Serialization/GltfModel.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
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

RE::NiPointer<RE::NiAVObject> BuildSceneNodes(const Gltf::Document& document, std::string* error) {
  const auto fail = [error](std::string text) {
    if (error) *error = std::move(text);
    return RE::NiPointer<RE::NiAVObject>();
  };
  const std::vector<uint32_t> roots = SceneRoots(document);
  if (roots.empty()) return fail("the scene has no nodes");

  // The tree in pre-order, walked without recursion (its depth is the file's to choose): a node
  // reached twice (listed twice by the scene, or both a root and a descendant) would be copied
  // once per path, so the file is refused instead.
  struct Entry {
    uint32_t index;
    std::vector<size_t> children;  // positions in `order`
  };
  std::vector<Entry> order;
  std::vector<bool> reached(document.nodes.size(), false);
  struct Pending {
    uint32_t index;
    size_t parent;  // position in `order`; SIZE_MAX for a scene root
  };
  std::vector<Pending> stack;
  for (auto it = roots.rbegin(); it != roots.rend(); ++it) stack.push_back({*it, SIZE_MAX});
  std::vector<size_t> rootPositions;
  while (!stack.empty()) {
    const Pending pending = stack.back();
    stack.pop_back();
    if (pending.index >= document.nodes.size()) return fail("the scene names a node that does not exist");
    if (reached[pending.index]) return fail("node " + std::to_string(pending.index) + " is reached twice in the scene");
    reached[pending.index] = true;
    const size_t position = order.size();
    order.push_back({pending.index, {}});
    (pending.parent == SIZE_MAX ? rootPositions : order[pending.parent].children).push_back(position);
    const Gltf::Node& source = document.nodes[pending.index];
    for (auto child = source.children.rbegin(); child != source.children.rend(); ++child)
      stack.push_back({*child, position});
  }

  // Built from the leaves up: a node gets its children before it has a parent itself, so no
  // attachment walks a chain of ancestors.
  std::vector<RE::NiPointer<RE::NiNode>> made(order.size());
  for (size_t i = order.size(); i-- > 0;) {
    made[i] = MakeNode(document.nodes[order[i].index]);
    for (const size_t child : order[i].children)
      made[i]->AttachChild(RE::NiPointer<RE::NiAVObject>(made[child].get()));
  }
  if (rootPositions.size() == 1) return RE::NiPointer<RE::NiAVObject>(made[rootPositions.front()].get());
  RE::NiPointer<RE::NiNode> top(new RE::NiNode());
  for (const size_t root : rootPositions) top->AttachChild(RE::NiPointer<RE::NiAVObject>(made[root].get()));
  return RE::NiPointer<RE::NiAVObject>(top.get());
}

RE::NiPointer<RE::NiAVObject> LoadSceneNodes(const std::filesystem::path& path, std::string* error) {
  // Not blocking on open: a pipe or device is refused below, never waited for.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    *error = "cannot open the file";
    return {};
  }
  struct stat info {};
  std::vector<uint8_t> bytes;
  bool read = false;
  if (::fstat(fd, &info) != 0) {
    *error = "cannot read the file";
  } else if (!S_ISREG(info.st_mode)) {
    *error = "not a regular file";
  } else if (static_cast<uint64_t>(info.st_size) > kMaxModelBytes) {
    *error = "larger than " + std::to_string(kMaxModelBytes >> 20) + " MiB";
  } else {
    // Read to the end, at most one byte past the cap (a file growing meanwhile is refused too).
    bytes.resize(static_cast<size_t>(info.st_size) + 1);
    size_t have = 0;
    for (;;) {
      if (have == bytes.size()) {
        if (have > kMaxModelBytes) break;
        bytes.resize(std::min<size_t>(have * 2, kMaxModelBytes + 1));
      }
      const ssize_t n = ::read(fd, bytes.data() + have, bytes.size() - have);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        read = n == 0;
        break;
      }
      have += static_cast<size_t>(n);
    }
    bytes.resize(have);
    if (!read) *error = have > kMaxModelBytes ? "larger than " + std::to_string(kMaxModelBytes >> 20) + " MiB" : "cannot read the file";
  }
  ::close(fd);
  if (!read) return {};
  const Gltf::ParseResult parsed = Gltf::Parse(std::span<const uint8_t>(bytes));
  if (parsed.error != Gltf::Error::None) {
    *error = std::string(Gltf::ToString(parsed.error));
    return {};
  }
  return BuildSceneNodes(parsed.document, error);
}

}  // namespace Serialization
