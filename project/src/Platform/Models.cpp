/*
 * Stores prototype node trees under normalised paths and hands out deep copies, so callers can
 * change what they load without touching the prototype. LoadModel is the entry point that goes
 * through the live world's store.
 */
#include "Platform/Models.h"

#include "Platform/World.h"

namespace Game {
namespace {

void SetRestFromLocal(RE::NiAVObject& root) {
  RE::ForEachPreOrder(root, [](RE::NiAVObject& node) {
    node.restLocal = node.local;
    return true;
  });
}

}  // namespace

// Both spellings of a path meet in one key: "Actors/Body.NIF" becomes "actors\body.nif".
std::string ModelStore::Key(std::string_view path) {
  std::string key(path);
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '/') c = '\\';
  }
  return key;
}

bool ModelStore::Register(std::string_view path, RE::NiPointer<RE::NiAVObject> prototype) {
  if (path.empty() || !prototype) return false;
  SetRestFromLocal(*prototype);
  std::string key = Key(path);
  // Declared before the lock, so a replaced tree loses this reference only after the mutex is
  // released.
  RE::NiPointer<RE::NiAVObject> old;
  std::lock_guard lock(mutex_);
  RE::NiPointer<RE::NiAVObject>& slot = prototypes_[std::move(key)];
  old = std::move(slot);
  slot = std::move(prototype);
  return true;
}

RE::NiPointer<RE::NiAVObject> ModelStore::Load(std::string_view path) const {
  RE::NiPointer<RE::NiAVObject> prototype;
  {
    std::lock_guard lock(mutex_);
    auto it = prototypes_.find(Key(path));
    if (it == prototypes_.end()) return nullptr;
    // The extra reference keeps the prototype alive if it is replaced or cleared meanwhile, so the
    // long copy can run unlocked.
    prototype = it->second;
  }
  return prototype->Clone();
}

bool ModelStore::Contains(std::string_view path) const {
  std::lock_guard lock(mutex_);
  return prototypes_.count(Key(path)) != 0;
}

void ModelStore::Clear() {
  std::unordered_map<std::string, RE::NiPointer<RE::NiAVObject>> old;
  std::lock_guard lock(mutex_);
  old.swap(prototypes_);
}

}  // namespace Game

namespace RE {

NiPointer<NiAVObject> LoadModel(std::string_view path) {
  Game::World* world = Game::World::Get();
  return world ? world->Models().Load(path) : nullptr;
}

}  // namespace RE
