#include "Rig/FloatTrack.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "Rig/Math.h"

namespace Rig {

bool RawFloatTrack::Validate() const {
  float previous = -1.f;
  for (const Keyframe& k : keyframes) {
    // Written so that NaN fails every comparison.
    if (!std::isfinite(k.ratio) || !(k.ratio >= 0.f) || !(k.ratio <= 1.f) || !(k.ratio > previous)) return false;
    previous = k.ratio;
  }
  return true;
}

size_t FloatTrack::Size() const {
  const size_t keys = ratios_.size();
  return sizeof(*this) + keys * (sizeof(float) + sizeof(float)) + (keys + 7) / 8;
}

std::unique_ptr<FloatTrack> FloatTrackBuilder::Build(const RawFloatTrack& raw) {
  if (!raw.Validate()) return nullptr;
  auto track = std::unique_ptr<FloatTrack>(new FloatTrack());
  const std::vector<RawFloatTrack::Keyframe>& in = raw.keyframes;
  if (in.empty()) return track;

  // End keys make sampling inside (0, 1) always find a key on each side; one key alone holds.
  const bool single = in.size() == 1;
  const size_t lead = !single && in.front().ratio > 0.f ? 1 : 0;
  const size_t trail = !single && in.back().ratio < 1.f ? 1 : 0;
  const size_t count = single ? 1 : lead + in.size() + trail;
  track->ratios_.resize(count);
  track->values_.resize(count);
  track->steps_.assign((count + 7) / 8, 0);
  float* ratios = track->ratios_.data();
  float* values = track->values_.data();
  uint8_t* steps = track->steps_.data();
  if (single) {
    ratios[0] = 0.f, values[0] = in.front().value;
    return track;
  }
  if (lead) ratios[0] = 0.f, values[0] = in.front().value;
  const RawFloatTrack::Keyframe* key = in.data();
  bool anyStep = false;
  for (size_t i = 0; i < in.size(); ++i) {
    ratios[lead + i] = key[i].ratio;
    values[lead + i] = key[i].value;
    anyStep |= key[i].interpolation == TrackInterpolation::Step;
  }
  for (size_t i = 0; anyStep && i < in.size(); ++i) {
    const size_t at = lead + i;
    if (key[i].interpolation == TrackInterpolation::Step) steps[at / 8] = static_cast<uint8_t>(steps[at / 8] | 1u << (at % 8));
  }
  if (trail) ratios[count - 1] = 1.f, values[count - 1] = in.back().value;
  return track;
}

namespace {
// Where `ratio` falls on an even spread of `count` keys, less `back` keys, never below 0. Signed
// 64-bit conversions: one instruction each, where size_t ones need range fix-ups.
inline size_t EvenSpreadIndex(float ratio, size_t count, float back) {
  const auto i = static_cast<int64_t>(ratio * static_cast<float>(static_cast<int64_t>(count) - 1) - back);
  return static_cast<size_t>(i < 0 ? 0 : i);
}

// Index of the last key whose ratio is ≤ `ratio`, for 0 < ratio < 1 on a built track of at least
// two keys (first ratio 0, last 1, so the answer exists and is not the last key). Gallops out from
// the even-spread guess to a bracket, then halves it without branches (the compare becomes a
// conditional move).
size_t FindKey(const float* ratios, size_t count, float ratio) {
  const size_t last = count - 1;
  const size_t guess = std::min(EvenSpreadIndex(ratio, count, 0.f), last - 1);
  size_t lo, hi;  // ratios[lo] <= ratio < ratios[hi]
  if (ratios[guess] <= ratio) {
    lo = guess;
    hi = last;
    for (size_t step = 1; lo + step < last; step *= 2) {
      if (ratios[lo + step] > ratio) {
        hi = lo + step;
        break;
      }
      lo += step;
    }
  } else {
    lo = 0;
    hi = guess;
    for (size_t step = 1; step < hi; step *= 2) {
      if (ratios[hi - step] <= ratio) {
        lo = hi - step;
        break;
      }
      hi -= step;
    }
  }
  size_t base = lo, n = hi - lo;
  while (n > 1) {
    const size_t half = n / 2;
    base = ratios[base + half] <= ratio ? base + half : base;
    n -= half;
  }
  return base;
}
}  // namespace

float SampleFloatTrack(const FloatTrack& track, float ratio) {
  const size_t count = track.NumKeys();
  if (count == 0) return 0.f;
  const float* ratios = track.Ratios().data();
  const float* values = track.Values().data();
  if (count == 1 || ratio <= 0.f) return values[0];
  if (!(ratio < 1.f)) return values[count - 1];  // also NaN

  // Keys are usually spread about evenly, so the answer is normally within a key of where `ratio`
  // falls on an even spread: one 4-key compare settles it without a data-dependent branch, and
  // uneven tracks fall back to the search.
  size_t base;
  if (count >= 4) {
    const size_t window = std::min(EvenSpreadIndex(ratio, count, 1.f), count - 4);
    const int below = simd::MoveMask(simd::CmpLe(simd::LoadPtrU(ratios + window), simd::Splat(ratio)));
    // Sorted ratios make `below` a run of low bits: 1, 3 or 7 means the key is inside the window.
    static constexpr int8_t kLastBelow[16] = {-1, 0, -1, 1, -1, -1, -1, 2, -1, -1, -1, -1, -1, -1, -1, -1};
    const int inWindow = kLastBelow[below];
    base = inWindow >= 0 ? window + static_cast<size_t>(inWindow) : FindKey(ratios, count, ratio);
  } else {
    base = FindKey(ratios, count, ratio);
  }
  const float v0 = values[base];
  const float r0 = ratios[base];
  const float linear = v0 + (values[base + 1] - v0) * (ratio - r0) / (ratios[base + 1] - r0);
  // A bit select rather than a branch: step keys are scattered, so a branch would mispredict.
  const uint32_t step = 0u - static_cast<uint32_t>(track.IsStep(base));
  return std::bit_cast<float>((std::bit_cast<uint32_t>(v0) & step) | (std::bit_cast<uint32_t>(linear) & ~step));
}

}  // namespace Rig
