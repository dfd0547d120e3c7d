#pragma once
// Skeleton models: node-tree prototypes registered by path; loading one gives a fresh deep copy.

#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "Platform/Api.h"
#include "Platform/Nodes.h"

namespace Game {

// Paths compare ignoring ASCII letter case, with '/' and '\' the same separator.
// Thread: any (one lock); a registered prototype is never changed afterwards.
class VYR_GAME_API ModelStore {
 public:
  // Registers (or replaces) the prototype of `path`; each node's rest local becomes its current
  // local. The store keeps the prototype; do not change it afterwards. False for an empty path or
  // a null prototype.
  bool Register(std::string_view path, RE::NiPointer<RE::NiAVObject> prototype);
  // A fresh deep copy of the model, owned by the caller (releasing the last reference releases the
  // copy); null for an unknown path.
  RE::NiPointer<RE::NiAVObject> Load(std::string_view path) const;
  bool Contains(std::string_view path) const;
  void Clear();

 private:
  static std::string Key(std::string_view path);

  mutable std::mutex mutex_;
  std::unordered_map<std::string, RE::NiPointer<RE::NiAVObject>> prototypes_;
};

}  // namespace Game

namespace RE {
// The game's model loader: loads the model at `path` (for example a race's skeleton model) from the
// live world's store; null without a world or for an unknown path. Release = drop the reference.
// Thread: any.
VYR_GAME_API NiPointer<NiAVObject> LoadModel(std::string_view path);
}  // namespace RE
