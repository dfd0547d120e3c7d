#pragma once
// The immutable runtime animation: compressed keys for every track, padded to a multiple of four
// tracks with identity tracks. Built only by AnimationBuilder; sampled by SamplingJob.
// Thread: any, read-only once built.

#include <cstddef>
#include <cstdint>
#include <string>

namespace Rig {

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

  float duration_ = 0.f;
  int numTracks_ = 0;
  std::string name_;
  uint64_t serial_ = 0;
  // Compressed key storage: see Animation.cpp.
};

}  // namespace Rig
