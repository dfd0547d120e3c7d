#pragma once
// Byte-range arithmetic shared by the glTF parser (against declared lengths) and the accessor
// reader (against the bytes in memory). Internal to Serialization; pure functions, any thread.

#include <cstdint>

namespace Serialization::Gltf::detail {

// a + b ≤ limit, without wrapping.
inline bool SumFits(uint64_t a, uint64_t b, uint64_t limit) {
  uint64_t sum = 0;
  return !__builtin_add_overflow(a, b, &sum) && sum <= limit;
}

// `count` elements of `elementSize` bytes, `stride` apart, starting `byteOffset` into a range of
// `length` bytes, end within it.
inline bool ElementsFit(uint64_t byteOffset, uint64_t count, uint64_t stride, uint64_t elementSize, uint64_t length) {
  if (count == 0) return byteOffset <= length;
  uint64_t extent = 0;
  if (__builtin_mul_overflow(count - 1, stride, &extent)) return false;
  if (__builtin_add_overflow(extent, elementSize, &extent)) return false;
  return SumFits(byteOffset, extent, length);
}

}  // namespace Serialization::Gltf::detail
