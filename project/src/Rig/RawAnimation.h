#pragma once
// The editable animation: per joint track, translation, rotation and scale keys with times in
// seconds. Offline data; any thread, no shared state.

#include <string>
#include <vector>

#include "Rig/Math.h"

namespace Rig {

struct TranslationKey {
  float time = 0.f;  // seconds
  Float3 value = Float3::Zero();
};
struct RotationKey {
  float time = 0.f;  // seconds
  Quaternion value = Quaternion::Identity();
};
struct ScaleKey {
  float time = 0.f;  // seconds
  Float3 value = Float3::One();
};

struct RawAnimation {
  static constexpr int kMaxTracks = 1024;

  struct JointTrack {
    std::vector<TranslationKey> translations;
    std::vector<RotationKey> rotations;
    std::vector<ScaleKey> scales;

    // Every key time finite, within [0, duration] and strictly increasing per channel.
    bool Validate(float durationSeconds) const;
  };

  float duration = 1.f;  // seconds
  std::vector<JointTrack> tracks;
  std::string name;

  int NumTracks() const { return static_cast<int>(tracks.size()); }
  // Duration finite and > 0, at most kMaxTracks tracks, every track valid. Key values are not
  // checked.
  bool Validate() const;
};

}  // namespace Rig
