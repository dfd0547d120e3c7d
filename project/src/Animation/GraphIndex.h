#pragma once
// A flat open-addressing table from graph key to graph, for the per-frame lookup: one probe
// usually reads one cache line, where a node-based map chases three pointers (bucket, node before,
// node) through memory a crowd's frame has long evicted. It mirrors a table that owns the graphs
// and is changed under the same lock. Thread: as that table.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Animation {

template <class Key, class Value>
class FlatPointerIndex {
 public:
  // The value of `key`, null when absent (a null key is never stored).
  Value* Find(const Key* key) const noexcept {
    if (slots_.empty() || key == nullptr) return nullptr;
    for (std::size_t i = Home(key);; i = (i + 1) & mask_) {
      const Slot& slot = slots_[i];
      if (slot.key == key) return slot.value;
      if (slot.key == nullptr) return nullptr;
    }
  }
  // Adds or replaces; grows (allocates) when half full. A null key or value is ignored.
  void Insert(const Key* key, Value* value) {
    if (key == nullptr || value == nullptr) return;
    if (2 * (size_ + 1) > slots_.size()) Rehash(slots_.empty() ? 16 : 2 * slots_.size());
    std::size_t i = Home(key);
    while (slots_[i].key != nullptr && slots_[i].key != key) i = (i + 1) & mask_;
    if (slots_[i].key == nullptr) ++size_;
    slots_[i] = {key, value};
  }
  // Removes `key` if present; never allocates. Later entries of its run move back into the hole
  // (no tombstones, so lookups stay short however much the table churns).
  void Erase(const Key* key) noexcept {
    if (slots_.empty() || key == nullptr) return;
    std::size_t hole = Home(key);
    while (slots_[hole].key != key) {
      if (slots_[hole].key == nullptr) return;
      hole = (hole + 1) & mask_;
    }
    for (std::size_t i = (hole + 1) & mask_; slots_[i].key != nullptr; i = (i + 1) & mask_) {
      // An entry may fill the hole only if its home is not in (hole, i], cyclically.
      const std::size_t home = Home(slots_[i].key);
      const bool homeAfterHole = hole <= i ? (hole < home && home <= i) : (hole < home || home <= i);
      if (homeAfterHole) continue;
      slots_[hole] = slots_[i];
      hole = i;
    }
    slots_[hole] = Slot{};
    --size_;
  }
  std::size_t Size() const noexcept { return size_; }

 private:
  struct Slot {
    const Key* key = nullptr;
    Value* value = nullptr;
  };
  std::size_t Home(const Key* key) const noexcept {
    // Fibonacci hashing of the address: its low bits are alignment, its high ones the heap.
    const auto bits = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(key));
    return static_cast<std::size_t>((bits * 0x9E3779B97F4A7C15ull) >> shift_);
  }
  void Rehash(std::size_t capacity) {
    std::vector<Slot> old(capacity);
    old.swap(slots_);
    mask_ = capacity - 1;
    shift_ = 64;
    for (std::size_t c = capacity; c > 1; c >>= 1) --shift_;
    size_ = 0;
    for (const Slot& slot : old)
      if (slot.key != nullptr) Insert(slot.key, slot.value);
  }

  std::vector<Slot> slots_;  // power-of-two size, at most half full
  std::size_t mask_ = 0;
  unsigned shift_ = 64;
  std::size_t size_ = 0;
};

}  // namespace Animation
