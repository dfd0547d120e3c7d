#pragma once
// Samples a runtime animation into local-space SoA transforms.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "Rig/Animation.h"
#include "Rig/Math.h"

namespace Rig {

namespace detail {
struct SamplingGroupState;
}  // namespace detail

// Per-user sampling state: key cursors around the last sampled time (with their decoded keys,
// where keeping them pays), for up to a fixed number of tracks. Bound to the animation it last
// sampled by that animation's serial (never by address); sampling another animation rebinds and
// resets it. The buffer is sized for any animation of up to MaxTracks() tracks; one whose every
// SoA group keeps all its channels on one sequence of key times (the usual exported clip) is
// bound to a smaller layout of it, so that fewer bytes are touched per frame. Allocates only on
// construction and Resize. Thread: one user at a time.
class SamplingContext {
 public:
  SamplingContext();
  explicit SamplingContext(int maxTracks);
  ~SamplingContext();
  SamplingContext(const SamplingContext&) = delete;
  SamplingContext& operator=(const SamplingContext&) = delete;

  // Reallocates for `maxTracks` tracks and unbinds.
  void Resize(int maxTracks);
  int MaxTracks() const { return maxSoaTracks_ * 4; }
  int MaxSoaTracks() const { return maxSoaTracks_; }
  // Forgets the bound animation: the next sample starts afresh.
  void Invalidate();
  // Bytes held: the object plus its buffers.
  size_t Size() const;

 private:
  friend struct SamplingJob;
  void Release();

  int maxSoaTracks_ = 0;
  float lastRatio_ = 0.f;  // the last sampled ratio, once bound
  uint64_t boundSerial_ = 0;  // 0 = bound to nothing
  // Cursor and decoded-key storage: see SamplingJob.cpp. One state per SoA group.
  detail::SamplingGroupState* groups_ = nullptr;
  uint32_t timeCursor_ = 0;  // index in the bound animation's ratio table of the last sampled ratio
  bool ownTiming_ = false;   // some lane of the bound animation has key times of its own
  uint8_t layout_ = 0;       // how groups_ is laid out for the bound animation: see SamplingJob.cpp
};

// Validate() / Run(): fails (false, output untouched) when the animation or context is null, the
// output is empty, or the context holds fewer SoA groups than the animation; a zero-track
// animation succeeds and writes nothing. `ratio` is clamped to [0, 1] (NaN samples the end); no
// looping. Translation and scale are interpolated linearly, rotation by normalised lerp; sampling
// exactly at a key returns that key (within the format's precision). Writes the first
// min(output.size(), animation SoA groups) records. Never allocates.
// Thread: any, provided each caller owns its context.
struct SamplingJob {
  const Animation* animation = nullptr;
  SamplingContext* context = nullptr;
  float ratio = 0.f;
  std::span<SoaTransform> output;

  bool Validate() const;
  bool Run() const;

 private:
  static void Bind(SamplingContext& context, const Animation& animation);
};

}  // namespace Rig
