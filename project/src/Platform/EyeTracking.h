#pragma once
// The game's eye-tracking table: a fixed array of entries, each pointing the eye tracking of one
// actor at two nodes (normally the actor's left and right eye), guarded by the game's lock.

#include <array>
#include <cstddef>
#include <mutex>
#include <span>

#include "Platform/Api.h"
#include "Platform/Nodes.h"

namespace RE {
class Actor;
}

namespace Game {

// Entries are in use while `owner` is set; unused entries hold null nodes, so a search for two
// non-null nodes never matches one. The game adds an actor's entry when its 3D with "L_Eye" and
// "R_Eye" is set and removes it when that 3D goes; the system redirects entries through Lock().
// Thread: any, always under the table lock (Lock() for the system's reads and redirects).
class VYR_GAME_API EyeTrackingTable {
 public:
  static constexpr std::size_t kCapacity = 200;

  struct Entry {
    RE::NiPointer<RE::NiAVObject> first;   // counted
    RE::NiPointer<RE::NiAVObject> second;  // counted
    const RE::Actor* owner = nullptr;       // the actor whose eyes these are; null = unused
  };

  // The whole table with the lock held for the object's life. Changing `first`/`second` of an entry
  // is a redirect; the game's add and remove are not allowed meanwhile (they take the same lock).
  class Locked {
   public:
    explicit Locked(EyeTrackingTable& table) : lock_(table.mutex_), entries_(table.entries_) {}
    std::span<Entry, kCapacity> Entries() noexcept { return entries_; }
    // First entry (in table order) whose first and second are these nodes; null when none.
    Entry* Find(const RE::NiAVObject* first, const RE::NiAVObject* second) noexcept;

   private:
    std::unique_lock<std::mutex> lock_;
    std::span<Entry, kCapacity> entries_;
  };

  Locked Lock() { return Locked(*this); }

  // The game's side. Adds an entry for `owner` in the first unused slot; false (no entry) when the
  // table is full or a node is null.
  bool Add(const RE::Actor* owner, RE::NiPointer<RE::NiAVObject> first, RE::NiPointer<RE::NiAVObject> second);
  // Removes every entry of `owner` (whatever its nodes now are); returns how many.
  std::size_t Remove(const RE::Actor* owner);
  void Clear();
  std::size_t Count();

  // The live world's table, or null.
  static EyeTrackingTable* GetSingleton() noexcept;

 private:
  std::mutex mutex_;
  std::array<Entry, kCapacity> entries_;
};

}  // namespace Game
