#pragma once
// Scalar float tracks: raw keys, the runtime track, its builder and its sampling.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace Rig {

enum class TrackInterpolation : uint8_t { Step, Linear };

struct RawFloatTrack {
  struct Keyframe {
    TrackInterpolation interpolation = TrackInterpolation::Linear;
    float ratio = 0.f;  // 0..1
    float value = 0.f;
  };
  std::vector<Keyframe> keyframes;

  // Every ratio finite, within [0, 1] and strictly increasing.
  bool Validate() const;
};

// Immutable once built. Thread: any, read-only.
class FloatTrack {
 public:
  std::span<const float> Ratios() const { return ratios_; }
  std::span<const float> Values() const { return values_; }
  // Bit i set = key i is a step key (holds until the next key).
  bool IsStep(size_t key) const { return (steps_[key / 8] >> (key % 8)) & 1u; }
  size_t NumKeys() const { return ratios_.size(); }
  // Object + keys × (value + ratio) + one bit per key.
  size_t Size() const;

 private:
  friend class FloatTrackBuilder;
  std::vector<float> ratios_;
  std::vector<float> values_;
  std::vector<uint8_t> steps_;
};

class FloatTrackBuilder {
 public:
  // Null when `raw` does not validate. 0 keys → an empty track; 1 key → one linear key at ratio 0;
  // otherwise linear keys copying the first and last values are added at 0 and 1 when missing.
  static std::unique_ptr<FloatTrack> Build(const RawFloatTrack& raw);
};

// Empty track → 0; ratio ≤ 0 or a single key → the first value; ratio ≥ 1 or NaN → the last value;
// a step key holds until the next key; linear keys interpolate exactly. Never allocates.
float SampleFloatTrack(const FloatTrack& track, float ratio);

}  // namespace Rig
