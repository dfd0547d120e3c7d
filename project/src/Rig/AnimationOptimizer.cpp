#include "Rig/AnimationOptimizer.h"

#include <algorithm>
#include <cmath>
#include <span>
#include <utility>
#include <vector>

namespace Rig {

namespace {

// Errors are measured in double: at the tightest export tolerances (1e-7 at unit distance) the
// float cancellation in a quaternion difference would be as large as the error being measured.
struct Value {
  double x, y, z, w;
};

enum class Kind { Vector, Rotation };

// How a joint's channel errors scale into model-space units.
struct JointMetrics {
  double translationFactor = 1.;  // parent's accumulated scale
  double radius = 0.;             // reach of the joint's subtree, model-space units
  double scaleFactor = 0.;        // model-space move per unit of scale change
  double tolerance = 0.;          // smallest tolerance in the subtree
};

Value ToValue(Float3 v) { return {v.x, v.y, v.z, 0.}; }
Value ToValue(Quaternion q) {
  const double len = std::sqrt(double(q.x) * q.x + double(q.y) * q.y + double(q.z) * q.z + double(q.w) * q.w);
  if (!(len > 0.)) return {0., 0., 0., 1.};
  return {q.x / len, q.y / len, q.z / len, q.w / len};
}

// The squared distance above which a key is off: distance × factor > tolerance. Squares, so that
// the hot loop needs no square root.
double SquaredLimit(double factor, double tolerance) {
  if (tolerance < 0.) return -1.;       // every key is off
  if (!(factor > 0.)) return HUGE_VAL;  // nothing the channel does is visible
  const double limit = tolerance / factor;
  return limit * limit;
}

// Reduces one channel at a time, keeping its scratch storage between channels. Values are held as
// separate component arrays so that the error loop vectorises.
class ChannelReducer {
 public:
  // Loads a channel's keys: times, then vectors (w unused) or quaternions, normalised.
  template <typename Key>
  void Load(const std::vector<Key>& keys) {
    const size_t n = keys.size();
    for (std::vector<double>* v : {&t_, &x_, &y_, &z_, &w_, &error_}) v->resize(n);
    for (size_t i = 0; i < n; ++i) {
      t_[i] = keys[i].time;
      const Value v = ToValue(keys[i].value);
      x_[i] = v.x;
      y_[i] = v.y;
      z_[i] = v.z;
      w_[i] = v.w;
    }
  }

  // Indices of the loaded keys to keep, ascending.
  template <Kind kind>
  const std::vector<size_t>& Reduce(double factor, double tolerance, const Value& identity) {
    const size_t count = t_.size();
    kept_.clear();
    if (count == 0) return kept_;
    const double limit = SquaredLimit(factor, tolerance);
    keep_.assign(count, 0);
    keep_[0] = keep_[count - 1] = 1;
    spans_.clear();
    if (count > 2) spans_.push_back({0, count - 1});
    while (!spans_.empty()) {
      const auto [first, last] = spans_.back();
      spans_.pop_back();
      const size_t split = FarthestKey<kind>(first, last, limit);
      if (split == 0) continue;
      keep_[split] = 1;
      if (split - first > 1) spans_.push_back({first, split});
      if (last - split > 1) spans_.push_back({split, last});
    }
    for (size_t i = 0; i < count; ++i)
      if (keep_[i]) kept_.push_back(i);

    // The last key is held past its time, so a trailing key goes when holding its predecessor
    // stays within tolerance of every key it would then stand for.
    while (kept_.size() > 1) {
      const size_t previous = kept_[kept_.size() - 2];
      if (!HoldsWithin<kind>(Key(previous), previous + 1, limit)) break;
      kept_.pop_back();
    }
    // A channel without keys samples as the identity.
    if (kept_.size() == 1 && HoldsWithin<kind>(identity, 0, limit)) kept_.clear();
    return kept_;
  }

 private:
  Value Key(size_t i) const { return {x_[i], y_[i], z_[i], w_[i]}; }

  // Squared distance, before the channel's factor applies, between the key-interpolated `v` and
  // key k: the vector difference, or the chord 2·sin(θ/2) a rotation error sweeps at unit
  // distance (`v` need not be normalised; key k is).
  template <Kind kind>
  double SquaredDistance(double vx, double vy, double vz, double vw, size_t k) const {
    if constexpr (kind == Kind::Vector) {
      const double dx = vx - x_[k], dy = vy - y_[k], dz = vz - z_[k];
      return dx * dx + dy * dy + dz * dz;
    } else {
      // |vector part of conj(v) * key| = |v| sin(θ/2): accurate for small angles, where the acos
      // of a dot product is not.
      const double cx = vw * x_[k] - w_[k] * vx - (vy * z_[k] - vz * y_[k]);
      const double cy = vw * y_[k] - w_[k] * vy - (vz * x_[k] - vx * z_[k]);
      const double cz = vw * z_[k] - w_[k] * vz - (vx * y_[k] - vy * x_[k]);
      return 4. * (cx * cx + cy * cy + cz * cz) / (vx * vx + vy * vy + vz * vz + vw * vw);
    }
  }

  // The intermediate key of (first, last) farthest from the interpolation of its ends, or 0 when
  // none is off.
  template <Kind kind>
  size_t FarthestKey(size_t first, size_t last, double limit) {
    const Value a = Key(first);
    Value b = Key(last);
    // Shortest path, as the runtime interpolates between consecutive kept keys.
    if (kind == Kind::Rotation && a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w < 0.) b = {-b.x, -b.y, -b.z, -b.w};
    const Value d{b.x - a.x, b.y - a.y, b.z - a.z, b.w - a.w};
    const double t0 = t_[first], invSpan = 1. / (t_[last] - t_[first]);
    double* error = error_.data();
    for (size_t k = first + 1; k < last; ++k) {
      const double s = (t_[k] - t0) * invSpan;
      error[k] = SquaredDistance<kind>(a.x + d.x * s, a.y + d.y * s, a.z + d.z * s, a.w + d.w * s, k);
    }
    size_t farthest = 0;
    double worst = limit;
    for (size_t k = first + 1; k < last; ++k) {
      if (error[k] > worst) {
        worst = error[k];
        farthest = k;
      }
    }
    return farthest;
  }

  template <Kind kind>
  bool HoldsWithin(const Value& held, size_t begin, double limit) const {
    for (size_t k = begin; k < t_.size(); ++k)
      if (!(SquaredDistance<kind>(held.x, held.y, held.z, held.w, k) <= limit)) return false;
    return true;
  }

  std::vector<double> t_, x_, y_, z_, w_, error_;
  std::vector<uint8_t> keep_;
  std::vector<size_t> kept_;
  std::vector<std::pair<size_t, size_t>> spans_;
};

template <Kind kind, typename Key>
void ReduceChannel(const std::vector<Key>& in, double factor, double tolerance, const Value& identity,
                   ChannelReducer& reducer, std::vector<Key>& out) {
  reducer.Load(in);
  const std::vector<size_t>& kept = reducer.Reduce<kind>(factor, tolerance, identity);
  out.clear();
  out.reserve(kept.size());
  for (size_t i : kept) out.push_back(in[i]);
}

std::vector<JointMetrics> MeasureHierarchy(const AnimationOptimizer& optimizer, const RawAnimation& input,
                                           const Skeleton& skeleton) {
  const size_t count = static_cast<size_t>(skeleton.NumJoints());
  const std::span<const int16_t> parents = skeleton.JointParents();
  std::vector<JointMetrics> metrics(count);
  // Per joint, bounds over the whole clip so that they hold at every time: the largest scale
  // component, the largest offset from the parent, the scale accumulated from the root, and the
  // subtree's reach in the joint's own space before its scale applies.
  std::vector<double> maxScale(count), offset(count), accumulatedScale(count), reach(count);
  for (size_t j = 0; j < count; ++j) {
    const RawAnimation::JointTrack& track = input.tracks[j];
    // No scale keys samples as unit scale, no translation keys as a zero offset.
    double scale = track.scales.empty() ? 1. : 0.;
    for (const ScaleKey& k : track.scales)
      scale = std::max({scale, std::fabs(double(k.value.x)), std::fabs(double(k.value.y)), std::fabs(double(k.value.z))});
    double length = 0.;
    for (const TranslationKey& k : track.translations) length = std::max(length, double(Length(k.value)));
    maxScale[j] = scale;
    offset[j] = length;

    const auto found = optimizer.jointSettings.find(static_cast<int>(j));
    const AnimationOptimizer::Setting& setting =
        found != optimizer.jointSettings.end() ? found->second : optimizer.setting;
    const int parent = parents[j];
    accumulatedScale[j] = (parent < 0 ? 1. : accumulatedScale[static_cast<size_t>(parent)]) * scale;
    reach[j] = setting.distance;
    metrics[j].tolerance = setting.tolerance;
  }
  // Children follow their parents, so walking backwards finishes every subtree before its root.
  for (size_t j = count; j-- > 0;) {
    const int parent = parents[j];
    if (parent < 0) continue;
    const size_t p = static_cast<size_t>(parent);
    reach[p] = std::max(reach[p], offset[j] + maxScale[j] * reach[j]);
    metrics[p].tolerance = std::min(metrics[p].tolerance, metrics[j].tolerance);
  }
  for (size_t j = 0; j < count; ++j) {
    const int parent = parents[j];
    const double parentScale = parent < 0 ? 1. : accumulatedScale[static_cast<size_t>(parent)];
    metrics[j].translationFactor = parentScale;
    // = distance × accumulated scale, grown by each child's scaled offset plus the child's radius.
    metrics[j].radius = accumulatedScale[j] * reach[j];
    // A scale change moves a subtree point by |Δs| × its unscaled offset × the parent's scale: the
    // radius without the joint's own scale. The radius alone would understate that for a joint
    // that only shrinks, so such a joint is measured without its scale; others by the radius.
    metrics[j].scaleFactor = parentScale * reach[j] * std::max(maxScale[j], 1.);
  }
  return metrics;
}

}  // namespace

bool AnimationOptimizer::Optimize(const RawAnimation& input, const Skeleton& skeleton, RawAnimation* output) const {
  if (output == nullptr || !input.Validate() || input.NumTracks() != skeleton.NumJoints()) return false;
  const std::vector<JointMetrics> metrics = MeasureHierarchy(*this, input, skeleton);

  RawAnimation result;
  result.duration = input.duration;
  result.name = input.name;
  result.tracks.resize(input.tracks.size());
  ChannelReducer reducer;
  for (size_t j = 0; j < input.tracks.size(); ++j) {
    const RawAnimation::JointTrack& in = input.tracks[j];
    RawAnimation::JointTrack& out = result.tracks[j];
    const JointMetrics& m = metrics[j];
    ReduceChannel<Kind::Vector>(in.translations, m.translationFactor, m.tolerance, {0., 0., 0., 0.}, reducer,
                                out.translations);
    ReduceChannel<Kind::Rotation>(in.rotations, m.radius, m.tolerance, {0., 0., 0., 1.}, reducer, out.rotations);
    ReduceChannel<Kind::Vector>(in.scales, m.scaleFactor, m.tolerance, {1., 1., 1., 0.}, reducer, out.scales);
  }
  *output = std::move(result);
  return true;
}

}  // namespace Rig
