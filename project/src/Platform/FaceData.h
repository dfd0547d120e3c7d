#pragma once
// The game's face morph data of one face: two arrays of 104 morph weights in the order of the
// game's fixed morph-name table.

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

#include "Platform/Api.h"

namespace RE {

// Owned by the face node of a model (see NiAVObject::GetFaceAnimationData); its address is stable
// for the node's life. The game's face update writes both arrays each frame and reads array 0 as
// the current weights; the system's handlers overwrite or blend them after it.
// Thread: the face update (main thread); animation updates may read the current weights.
class VYR_GAME_API BSFaceGenAnimationData {
 public:
  static constexpr std::size_t kMorphCount = 104;
  static constexpr std::size_t kBlinkLeft = 25;
  static constexpr std::size_t kBlinkRight = 26;
  using Weights = std::array<float, kMorphCount>;

  // The game's table of morph names, index = morph channel. All distinct; 25 and 26 are the
  // left and right eye blink.
  static std::span<const std::string_view, kMorphCount> GetMorphNames() noexcept;

  // Array 0 holds the current weights.
  std::span<float, kMorphCount> CurrentWeights() noexcept { return weights[0]; }
  std::span<const float, kMorphCount> CurrentWeights() const noexcept { return weights[0]; }

  // Both arrays, 0..1 each; the game writes both.
  std::array<Weights, 2> weights{};

  // The game's own face state: seconds of idle expression played and of the blink cycle.
  float idleSeconds = 0.f;
  float blinkSeconds = 0.f;
};

}  // namespace RE
