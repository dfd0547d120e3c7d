#pragma once
// The immutable runtime animation: compressed keys for every track, padded to a multiple of four
// tracks with identity tracks. Built only by AnimationBuilder; sampled by SamplingJob.
// Thread: any, read-only once built.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace Rig {

// The compressed format, shared by AnimationBuilder and SamplingJob only; not an API.
namespace detail {
namespace format {
enum Channel : int { kTranslation = 0, kRotation = 1, kScale = 2 };
// Components are 16-bit integers over the channel's own per-component [min, max] range. A
// translation or scale lane whose range would make half a step exceed 5e-5 units (or holds
// non-finite values) stores float32 instead, so precision follows the magnitude of the values
// rather than collapsing far from the origin. Rotations always fit: the worst step, 2 / 65535,
// errs by at most about 6e-5 rad.
inline constexpr uint32_t kMaxQ = 65535;
inline constexpr float kMaxQuantizedRange = 2.f * 5e-5f * static_cast<float>(kMaxQ);
}  // namespace format

// Key storage of one channel (translation, rotation or scale) of one SoA group of four tracks.
// Key times are indices into the animation's table of distinct key ratios; identical index
// sequences are stored once, whichever channels use them. Every channel holds at least one key
// and its first key sits at ratio 0; a channel of two or more keys ends at ratio 1. Shared
// timing (kSharedTiming): the four lanes have one time-index sequence and their keys are
// interleaved per key (SoA), so four lanes decode at once. Otherwise each lane has its own
// sequence and keys.
struct alignas(16) AnimationChannelGroup {
  static constexpr uint32_t kSharedTiming = 1u;
  static constexpr uint32_t kFloatLaneShift = 4;  // bit 4 + lane: lane keys are float32

  uint32_t numKeys[4];
  uint32_t timeOffset[4];  // first entry in the time-index pool
  uint32_t keyBlock[4];    // first byte in the key pool / 16; shared timing uses [0]
  // Component c of lane l stored as a 16-bit integer q decodes as min[c][l] + q * step[c][l]
  // under shared timing, min[l][c] + q * step[l][c] otherwise (one lane's constants in a row).
  float min[4][4];
  float step[4][4];
  uint32_t flags;
};
static_assert(sizeof(AnimationChannelGroup) == 192);
}  // namespace detail

class Animation {
 public:
  Animation(const Animation&) = delete;
  Animation& operator=(const Animation&) = delete;
  ~Animation();

  float Duration() const { return duration_; }
  // Tracks as given to the builder, and the padded count in SoA groups of four.
  int NumTracks() const { return numTracks_; }
  int NumSoaTracks() const { return (numTracks_ + 3) / 4; }
  const std::string& Name() const { return name_; }
  // Never reused within a process, even when an animation is allocated where a freed one stood:
  // sampling contexts recognise the animation they are bound to by it.
  uint64_t Serial() const { return serial_; }
  // Bytes held: the object plus all key, time and control arrays.
  size_t Size() const;

 private:
  friend class AnimationBuilder;
  friend struct SamplingJob;
  Animation();

  struct BlobDeleter {
    void operator()(std::byte* p) const;
  };

  float duration_ = 0.f;
  int numTracks_ = 0;
  std::string name_;
  uint64_t serial_ = 0;
  // Compressed key storage: one 16-byte aligned blob holding, in order, the channel groups
  // ([soa group][translation, rotation, scale]), the table of distinct key ratios (sorted,
  // first 0), the time-index pool (timeIndexBytes_ wide each) and the key pool. Layout of keys:
  // see AnimationBuilder.cpp.
  std::unique_ptr<std::byte, BlobDeleter> blob_;
  size_t blobBytes_ = 0;
  const detail::AnimationChannelGroup* channels_ = nullptr;
  const float* timeRatios_ = nullptr;
  uint32_t numTimes_ = 0;
  uint32_t timeIndexBytes_ = 0;  // 1, 2 or 4
  const std::byte* timeIndices_ = nullptr;
  const std::byte* keys_ = nullptr;
};

}  // namespace Rig
