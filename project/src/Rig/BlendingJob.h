#pragma once
// Blends local-space SoA poses: weighted normal layers with a rest-pose fill, then additive
// layers. Never allocates. Thread: any; owns nothing.

#include <span>

#include "Rig/Math.h"

namespace Rig {

struct BlendingLayer {
  float weight = 0.f;
  std::span<const SoaTransform> transform;
  // Optional per-joint weights, one lane per joint; empty = 1 for every joint. Negative weights
  // count as 0.
  std::span<const SimdFloat4> jointWeights;
};

// Valid when threshold > 0, the rest pose is non-empty, and the output, every layer's transform
// and every non-empty joint-weight span hold at least the rest pose's size; exactly
// restPose.size() records are processed. Run() validates first and leaves the output untouched
// when invalid.
struct BlendingJob {
  float threshold = 0.1f;
  std::span<const BlendingLayer> layers;
  std::span<const BlendingLayer> additiveLayers;
  std::span<const SoaTransform> restPose;
  std::span<SoaTransform> output;

  bool Validate() const;
  bool Run() const;
};

}  // namespace Rig
