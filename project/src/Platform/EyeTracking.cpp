/*
 * Searches, fills and empties the fixed table of eye entries, in which a set owner marks a slot as
 * used. Add takes the first free slot, and Remove goes by the owner alone, so it still finds
 * entries whose nodes were redirected. Those two, Clear and Count lock the table themselves, while
 * Find relies on the lock its Locked object holds.
 */
#include "Platform/EyeTracking.h"

namespace Game {

EyeTrackingTable::Entry* EyeTrackingTable::Locked::Find(const RE::NiAVObject* first, const RE::NiAVObject* second) noexcept {
  for (Entry& entry : entries_)
    if (entry.owner && entry.first.get() == first && entry.second.get() == second) return &entry;
  return nullptr;
}

bool EyeTrackingTable::Add(const RE::Actor* owner, RE::NiPointer<RE::NiAVObject> first,
                           RE::NiPointer<RE::NiAVObject> second) {
  // A null owner would leave the filled slot marked as unused.
  if (!owner || !first || !second) return false;
  std::lock_guard lock(mutex_);
  for (Entry& entry : entries_) {
    if (entry.owner) continue;
    entry.first = std::move(first);
    entry.second = std::move(second);
    entry.owner = owner;
    return true;
  }
  return false;
}

std::size_t EyeTrackingTable::Remove(const RE::Actor* owner) {
  // Null would match the unused slots and count them as removed.
  if (!owner) return 0;
  // Released after the lock: the last reference to a node may destroy a whole subtree.
  std::array<RE::NiPointer<RE::NiAVObject>, 2 * kCapacity> released;
  std::size_t count = 0;
  {
    std::lock_guard lock(mutex_);
    for (Entry& entry : entries_) {
      if (entry.owner != owner) continue;
      // Two places per entry: the third match (count 2) fills 4 and 5, so a full table of 200
      // fits.
      released[2 * count] = std::move(entry.first);
      released[2 * count + 1] = std::move(entry.second);
      entry.owner = nullptr;
      ++count;
    }
  }
  return count;
}

void EyeTrackingTable::Clear() {
  // Outlives the lock below, so the old nodes are let go with the mutex free.
  std::array<Entry, kCapacity> released;
  {
    std::lock_guard lock(mutex_);
    released.swap(entries_);
  }
}

std::size_t EyeTrackingTable::Count() {
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  for (const Entry& entry : entries_) count += entry.owner ? 1 : 0;
  return count;
}

}  // namespace Game
