#include "Rig/BlendingJob.h"

#include <cstddef>

namespace Rig {

namespace {

inline bool LayersValid(std::span<const BlendingLayer> layers, size_t size) {
  for (const BlendingLayer& layer : layers) {
    if (layer.transform.size() < size) return false;
    if (!layer.jointWeights.empty() && layer.jointWeights.size() < size) return false;
  }
  return true;
}

// Sign bit where `v` < 0. A -0 dot (against a still empty sum) must not flip the input.
inline SimdFloat4 NegativeSign(SimdFloat4 v) { return _mm_and_ps(simd::CmpLt(v, simd::Zero()), _mm_set1_ps(-0.f)); }

// Pairwise sums: a shorter dependency chain than a running sum.
inline SimdFloat4 Dot4(const SoaQuaternion& a, const SoaQuaternion& b) {
  namespace s = simd;
  return s::Add(s::Add(s::Mul(a.x, b.x), s::Mul(a.y, b.y)), s::Add(s::Mul(a.z, b.z), s::Mul(a.w, b.w)));
}

// Lanes of length zero become NaN; sums of weighted unit quaternions in one hemisphere are not.
inline SoaQuaternion NormalizeFast(const SoaQuaternion& q) { return soa::Scale(q, simd::RSqrtNR(Dot4(q, q))); }

// The weighted sum of a group's normal layers.
struct Sum {
  SoaTransform value;

  void Set(const SoaTransform& in, SimdFloat4 w) {
    value.translation = soa::Scale(in.translation, w);
    value.rotation = soa::Scale(in.rotation, w);
    value.scale = soa::Scale(in.scale, w);
  }
  // The rotation first moved, per lane, to the hemisphere of the running sum. `kEmptyLanes`: a lane
  // of the sum may still be zero, whose -0 dot must not flip the input.
  template <bool kEmptyLanes>
  void Add(const SoaTransform& in, SimdFloat4 w) {
    value.translation = soa::MAdd(in.translation, w, value.translation);
    const SimdFloat4 dot = Dot4(value.rotation, in.rotation);
    const SimdFloat4 sign = kEmptyLanes ? NegativeSign(dot) : _mm_and_ps(dot, _mm_set1_ps(-0.f));
    const SimdFloat4 signedW = _mm_xor_ps(w, sign);
    value.rotation = soa::MAdd(in.rotation, signedW, value.rotation);
    value.scale = soa::MAdd(in.scale, w, value.scale);
  }
};

// One additive layer of lane weights `w` ≥ 0, added or (`subtract`) taken away.
inline void ApplyAdditive(SoaTransform& out, const SoaTransform& in, SimdFloat4 w, bool subtract) {
  namespace s = simd;
  const SimdFloat4 oneMinusW = s::Sub(s::One(), w);
  // The delta rotation taken with w ≥ 0, then scaled from the identity by w.
  const SimdFloat4 sw = _mm_xor_ps(w, NegativeSign(in.rotation.w));
  const SoaQuaternion partial = soa::NormalizeEst({s::Mul(in.rotation.x, sw), s::Mul(in.rotation.y, sw),
                                                   s::Mul(in.rotation.z, sw), s::MAdd(in.rotation.w, sw, oneMinusW)});
  const SoaFloat3 scale = soa::MAdd(in.scale, w, SoaFloat3{oneMinusW, oneMinusW, oneMinusW});
  if (subtract) {
    out.translation = soa::Sub(out.translation, soa::Scale(in.translation, w));
    out.rotation = soa::Mul(out.rotation, soa::Conjugate(partial));
    out.scale = {s::Div(out.scale.x, scale.x), s::Div(out.scale.y, scale.y), s::Div(out.scale.z, scale.z)};
  } else {
    out.translation = soa::MAdd(in.translation, w, out.translation);
    out.rotation = soa::Mul(out.rotation, partial);
    out.scale = soa::Mul(out.scale, scale);
  }
}

// Lane weights of `layer` for group `i`: `weight` times the joint weights clamped at 0.
inline SimdFloat4 LaneWeights(const BlendingLayer& layer, float weight, size_t i) {
  const SimdFloat4 w = simd::Splat(weight);
  if (layer.jointWeights.empty()) return w;
  return simd::Mul(w, simd::Max(simd::Zero(), layer.jointWeights[i]));
}

// Additive layers run as passes over the blended output, keeping them out of the normal pass.
void ApplyAdditiveLayers(std::span<const BlendingLayer> layers, std::span<SoaTransform> output) {
  for (const BlendingLayer& layer : layers) {
    // Zero and NaN weights add nothing (a NaN would spread through every joint of the pose).
    if (!(layer.weight > 0.f) && !(layer.weight < 0.f)) continue;
    const bool subtract = layer.weight < 0.f;
    const float magnitude = subtract ? -layer.weight : layer.weight;
    for (size_t i = 0; i < output.size(); ++i) {
      ApplyAdditive(output[i], layer.transform[i], LaneWeights(layer, magnitude, i), subtract);
    }
  }
}

inline bool IsValid(const BlendingJob& job) {
  if (!(job.threshold > 0.f)) return false;
  const size_t size = job.restPose.size();
  if (size == 0 || job.output.size() < size) return false;
  return LayersValid(job.layers, size) && LayersValid(job.additiveLayers, size);
}

}  // namespace

bool BlendingJob::Validate() const { return IsValid(*this); }

bool BlendingJob::Run() const {
  if (!IsValid(*this)) return false;
  namespace s = simd;
  const size_t size = restPose.size();
  const std::span<SoaTransform> out = output.first(size);

  // Weights shared by every lane let the divisor and the rest-pose share be settled once per
  // call; joint weights need them per lane.
  size_t first = layers.size();
  float totalWeight = 0.f;
  bool perLane = false;
  for (size_t k = 0; k < layers.size(); ++k) {
    if (!(layers[k].weight > 0.f)) continue;
    if (first == layers.size()) first = k;
    totalWeight += layers[k].weight;
    perLane |= !layers[k].jointWeights.empty();
  }

  if (first == layers.size()) {
    // Nothing contributes: the rest pose itself, bit for bit.
    for (size_t i = 0; i < size; ++i) out[i] = restPose[i];
  } else if (!perLane) {
    // Weights pre-divided by max(Σw, threshold); the rest pose fills the share below the threshold
    // so that a faint layer fades towards it instead of being amplified to full strength.
    const float divisor = totalWeight > threshold ? totalWeight : threshold;
    const float inv = 1.f / divisor;
    const float restShare = (divisor - totalWeight) * inv;
    for (size_t i = 0; i < size; ++i) {
      Sum sum;
      sum.Set(layers[first].transform[i], s::Splat(layers[first].weight * inv));
      for (size_t k = first + 1; k < layers.size(); ++k) {
        if (layers[k].weight > 0.f) sum.Add<false>(layers[k].transform[i], s::Splat(layers[k].weight * inv));
      }
      if (restShare > 0.f) sum.Add<false>(restPose[i], s::Splat(restShare));
      out[i] = {sum.value.translation, NormalizeFast(sum.value.rotation), sum.value.scale};
    }
  } else {
    const SimdFloat4 thresholdV = s::Splat(threshold);
    for (size_t i = 0; i < size; ++i) {
      Sum sum;
      SimdFloat4 sumWeight = LaneWeights(layers[first], layers[first].weight, i);
      sum.Set(layers[first].transform[i], sumWeight);
      for (size_t k = first + 1; k < layers.size(); ++k) {
        if (!(layers[k].weight > 0.f)) continue;
        const SimdFloat4 w = LaneWeights(layers[k], layers[k].weight, i);
        sum.Add<true>(layers[k].transform[i], w);
        sumWeight = s::Add(sumWeight, w);
      }
      const SoaTransform& rest = restPose[i];
      const SimdFloat4 divisor = s::Max(sumWeight, thresholdV);
      sum.Add<true>(rest, s::Sub(divisor, sumWeight));
      const SimdFloat4 inv = s::Div(s::One(), divisor);
      SoaTransform blended{soa::Scale(sum.value.translation, inv), NormalizeFast(sum.value.rotation),
                           soa::Scale(sum.value.scale, inv)};

      // Lanes no layer reached are the rest pose bit for bit, not its round trip through the sums.
      const SimdFloat4 untouched = s::CmpEq(sumWeight, s::Zero());
      if (s::MoveMask(untouched) != 0) {
        const auto pick = [&](SimdFloat4 restValue, SimdFloat4 value) {
          return s::Select(untouched, restValue, value);
        };
        blended.translation = {pick(rest.translation.x, blended.translation.x),
                               pick(rest.translation.y, blended.translation.y),
                               pick(rest.translation.z, blended.translation.z)};
        blended.rotation = {pick(rest.rotation.x, blended.rotation.x), pick(rest.rotation.y, blended.rotation.y),
                            pick(rest.rotation.z, blended.rotation.z), pick(rest.rotation.w, blended.rotation.w)};
        blended.scale = {pick(rest.scale.x, blended.scale.x), pick(rest.scale.y, blended.scale.y),
                         pick(rest.scale.z, blended.scale.z)};
      }
      out[i] = blended;
    }
  }
  ApplyAdditiveLayers(additiveLayers, out);
  return true;
}

}  // namespace Rig
