#include "Rig/AnimationBuilder.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <unordered_map>
#include <vector>

// Key pool layout (every block starts on 16 bytes). Each component of each key is a 16-bit
// integer over the lane's per-component [min, max] range, or, for a translation or scale lane
// whose range is too wide for the precision goal, a float32. Rotations keep all four components
// (hemisphere-corrected, so their signs carry the correction) and are never float32. A lane of
// independent timing stores its components per key (x, y, z[, w]); shared timing interleaves
// the four lanes per key (x[4], y[4], z[4][, w[4]]), all lanes in one format.

namespace Rig {

namespace {
using detail::AnimationChannelGroup;
namespace fmt = detail::format;

using Value = std::array<float, 4>;

// One channel of one track after end-key insertion, normalisation and hemisphere correction.
struct ChannelKeys {
  std::vector<float> ratios;
  std::vector<Value> values;
};

constexpr Value kIdentityTranslation{0.f, 0.f, 0.f, 0.f};
constexpr Value kIdentityRotation{0.f, 0.f, 0.f, 1.f};
constexpr Value kIdentityScale{1.f, 1.f, 1.f, 0.f};

Value ToValue(Float3 v) { return {v.x, v.y, v.z, 0.f}; }
// Zero-length and non-finite rotations become the identity.
Value ToValue(Quaternion q) {
  const Quaternion n = Normalize(q);
  if (!std::isfinite(n.x) || !std::isfinite(n.y) || !std::isfinite(n.z) || !std::isfinite(n.w)) return kIdentityRotation;
  return {n.x, n.y, n.z, n.w};
}

template <typename Key>
ChannelKeys BuildChannel(const std::vector<Key>& keys, float duration, const Value& identity) {
  ChannelKeys out;
  if (keys.empty()) {
    out.ratios.push_back(0.f);
    out.values.push_back(identity);
    return out;
  }
  out.ratios.reserve(keys.size() + 2);
  out.values.reserve(keys.size() + 2);
  for (const Key& k : keys) {
    const float ratio = k.time / duration;
    // Two times can round to one ratio; the later key wins, as a search for the last key at or
    // before a ratio would pick it anyway.
    if (!out.ratios.empty() && ratio == out.ratios.back()) {
      out.values.back() = ToValue(k.value);
      continue;
    }
    out.ratios.push_back(ratio);
    out.values.push_back(ToValue(k.value));
  }
  if (out.ratios.size() == 1) {
    out.ratios[0] = 0.f;
    return out;
  }
  if (out.ratios.front() > 0.f) {
    out.ratios.insert(out.ratios.begin(), 0.f);
    out.values.insert(out.values.begin(), out.values.front());
  }
  if (out.ratios.back() < 1.f) {
    out.ratios.push_back(1.f);
    out.values.push_back(out.values.back());
  }
  return out;
}

void CorrectHemispheres(ChannelKeys& rotations) {
  std::vector<Value>& v = rotations.values;
  const auto negate = [](Value& q) {
    for (float& c : q) c = -c;
  };
  if (v[0][3] < 0.f) negate(v[0]);
  for (size_t i = 1; i < v.size(); ++i) {
    const float dot = v[i][0] * v[i - 1][0] + v[i][1] * v[i - 1][1] + v[i][2] * v[i - 1][2] + v[i][3] * v[i - 1][3];
    if (dot < 0.f) negate(v[i]);
  }
}

// Per-component range of a channel, and whether 16 bits hold it within the precision goal (NaN
// and infinite values force float32).
struct Range {
  float min[4];
  float step[4];
  bool quantizable;
};

Range MeasureRange(const ChannelKeys& ch, int components) {
  Range r{};
  r.quantizable = true;
  for (int c = 0; c < components; ++c) {
    const size_t uc = static_cast<size_t>(c);
    float lo = std::numeric_limits<float>::infinity(), hi = -lo;
    bool finite = true;
    for (const Value& v : ch.values) {
      finite = finite && std::isfinite(v[uc]);
      lo = std::min(lo, v[uc]);
      hi = std::max(hi, v[uc]);
    }
    const float range = hi - lo;
    if (!finite || !std::isfinite(range) || range > fmt::kMaxQuantizedRange) {
      r.quantizable = false;
      continue;
    }
    r.min[c] = lo;
    r.step[c] = static_cast<float>(static_cast<double>(range) / fmt::kMaxQ);
  }
  return r;
}

// The integer whose decoded value min + q * step lies nearest to v.
uint16_t Quantize(float v, float min, float step) {
  if (!(step > 0.f)) return 0;
  const double q = std::round((static_cast<double>(v) - min) / step);
  return static_cast<uint16_t>(std::clamp(q, 0.0, static_cast<double>(fmt::kMaxQ)));
}

// Time-index sequences, identical ones stored once.
class TimeIndexPool {
 public:
  uint32_t Add(const std::vector<uint32_t>& sequence) {
    uint64_t hash = 1469598103934665603ull ^ sequence.size();
    for (uint32_t i : sequence) hash = (hash ^ i) * 1099511628211ull;
    auto [first, last] = offsets_.equal_range(hash);
    for (auto it = first; it != last; ++it) {
      const uint32_t offset = it->second;
      if (offset + sequence.size() <= pool_.size() &&
          std::equal(sequence.begin(), sequence.end(), pool_.begin() + offset))
        return offset;
    }
    const uint32_t offset = static_cast<uint32_t>(pool_.size());
    pool_.insert(pool_.end(), sequence.begin(), sequence.end());
    offsets_.emplace(hash, offset);
    return offset;
  }
  const std::vector<uint32_t>& Entries() const { return pool_; }

 private:
  std::vector<uint32_t> pool_;
  std::unordered_multimap<uint64_t, uint32_t> offsets_;
};

size_t AlignUp(size_t n) { return (n + 15) & ~size_t{15}; }

void WriteU16(std::byte* p, uint16_t v) { std::memcpy(p, &v, sizeof v); }
void WriteU32(std::byte* p, uint32_t v) { std::memcpy(p, &v, sizeof v); }
void WriteF32(std::byte* p, float v) { std::memcpy(p, &v, sizeof v); }
}  // namespace

std::unique_ptr<Animation> AnimationBuilder::Build(const RawAnimation& raw) {
  if (!raw.Validate()) return nullptr;

  const int numTracks = raw.NumTracks();
  const int numGroups = (numTracks + 3) / 4;
  const size_t numLanes = static_cast<size_t>(numGroups) * 4;

  // keys[lane * 3 + channel]
  std::vector<ChannelKeys> keys(numLanes * 3);
  for (size_t j = 0; j < numLanes; ++j) {
    if (j < static_cast<size_t>(numTracks)) {
      const RawAnimation::JointTrack& t = raw.tracks[j];
      keys[j * 3 + fmt::kTranslation] = BuildChannel(t.translations, raw.duration, kIdentityTranslation);
      keys[j * 3 + fmt::kRotation] = BuildChannel(t.rotations, raw.duration, kIdentityRotation);
      keys[j * 3 + fmt::kScale] = BuildChannel(t.scales, raw.duration, kIdentityScale);
      CorrectHemispheres(keys[j * 3 + fmt::kRotation]);
      continue;
    }
    // A padding lane follows the timing of its group's real lanes when they share one, so the
    // group keeps the four-wide decode; otherwise it holds the identity with a single key.
    const size_t first = j & ~size_t{3};
    for (int c = 0; c < 3; ++c) {
      const Value& identity = c == fmt::kTranslation ? kIdentityTranslation
                              : c == fmt::kRotation  ? kIdentityRotation
                                                     : kIdentityScale;
      const std::vector<float>& lead = keys[first * 3 + static_cast<size_t>(c)].ratios;
      bool shared = true;
      for (size_t r = first + 1; r < static_cast<size_t>(numTracks); ++r)
        shared = shared && keys[r * 3 + static_cast<size_t>(c)].ratios == lead;
      ChannelKeys& pad = keys[j * 3 + static_cast<size_t>(c)];
      pad.ratios = shared ? lead : std::vector<float>{0.f};
      pad.values.assign(pad.ratios.size(), identity);
    }
  }

  // The table of distinct key ratios. Consecutive channels very often share their key times, so
  // only sequences that differ from the previous one are gathered before the sort.
  std::vector<float> table;
  {
    const std::vector<float>* previous = nullptr;
    for (const ChannelKeys& ch : keys) {
      if (previous && ch.ratios == *previous) continue;
      table.insert(table.end(), ch.ratios.begin(), ch.ratios.end());
      previous = &ch.ratios;
    }
    std::sort(table.begin(), table.end());
    table.erase(std::unique(table.begin(), table.end()), table.end());
  }

  TimeIndexPool pool;
  std::vector<uint32_t> timeOffsets(keys.size());
  {
    std::vector<uint32_t> sequence;
    const std::vector<float>* previous = nullptr;
    uint32_t previousOffset = 0;
    for (size_t i = 0; i < keys.size(); ++i) {
      const std::vector<float>& ratios = keys[i].ratios;
      if (previous && ratios == *previous) {
        timeOffsets[i] = previousOffset;
        continue;
      }
      sequence.resize(ratios.size());
      auto from = table.begin();
      for (size_t k = 0; k < ratios.size(); ++k) {
        from = std::lower_bound(from, table.end(), ratios[k]);
        sequence[k] = static_cast<uint32_t>(from - table.begin());
      }
      previousOffset = timeOffsets[i] = pool.Add(sequence);
      previous = &ratios;
    }
  }
  const std::vector<uint32_t>& indices = pool.Entries();
  const uint32_t indexBytes = table.size() <= 256 ? 1 : table.size() <= 65536 ? 2 : 4;

  // Channel groups, key block sizes and formats.
  std::vector<AnimationChannelGroup> groups(static_cast<size_t>(numGroups) * 3);
  size_t keyBytes = 0;
  for (size_t g = 0; g < static_cast<size_t>(numGroups); ++g) {
    for (int c = 0; c < 3; ++c) {
      const int components = c == fmt::kRotation ? 4 : 3;
      AnimationChannelGroup& group = groups[g * 3 + static_cast<size_t>(c)];
      std::memset(&group, 0, sizeof group);
      Range ranges[4];
      bool shared = true, allQuantizable = true;
      for (size_t l = 0; l < 4; ++l) {
        const size_t i = (g * 4 + l) * 3 + static_cast<size_t>(c);
        group.numKeys[l] = static_cast<uint32_t>(keys[i].ratios.size());
        group.timeOffset[l] = timeOffsets[i];
        shared = shared && group.numKeys[l] == group.numKeys[0] && group.timeOffset[l] == group.timeOffset[0];
        ranges[l] = MeasureRange(keys[i], components);
        allQuantizable = allQuantizable && ranges[l].quantizable;
      }
      if (shared) group.flags |= AnimationChannelGroup::kSharedTiming;
      size_t laneKeyBytes[4];
      for (size_t l = 0; l < 4; ++l) {
        // Rotations are unit length after the builder's normalisation: always quantizable.
        const bool quantized = shared ? allQuantizable : ranges[l].quantizable;
        laneKeyBytes[l] = static_cast<size_t>(components) * (quantized ? 2 : 4);
        if (!quantized) {
          group.flags |= 1u << (AnimationChannelGroup::kFloatLaneShift + l);
          continue;
        }
        for (int k = 0; k < components; ++k) {
          (shared ? group.min[k][l] : group.min[l][k]) = ranges[l].min[k];
          (shared ? group.step[k][l] : group.step[l][k]) = ranges[l].step[k];
        }
      }
      for (size_t l = 0; l < (shared ? 1 : 4); ++l) {
        if (keyBytes / 16 > std::numeric_limits<uint32_t>::max()) return nullptr;
        group.keyBlock[l] = static_cast<uint32_t>(keyBytes / 16);
        keyBytes += AlignUp(group.numKeys[l] * laneKeyBytes[l] * (shared ? 4 : 1));
      }
    }
  }
  if (indices.size() > std::numeric_limits<uint32_t>::max() || table.size() > std::numeric_limits<uint32_t>::max())
    return nullptr;

  // One blob: channel groups, ratio table, time indices, keys.
  const size_t groupsBytes = groups.size() * sizeof(AnimationChannelGroup);
  const size_t tableAt = groupsBytes;
  const size_t indicesAt = tableAt + AlignUp(table.size() * sizeof(float));
  const size_t keysAt = indicesAt + AlignUp(indices.size() * indexBytes);
  // The sampler reads a lane's key as one 8- or 16-byte load, a few bytes past the last key.
  const size_t blobBytes = keysAt + keyBytes + 16;

  std::unique_ptr<Animation> animation(new Animation());
  std::byte* blob = blobBytes ? static_cast<std::byte*>(::operator new(blobBytes, std::align_val_t{16})) : nullptr;
  animation->blob_.reset(blob);
  if (blob) std::memset(blob, 0, blobBytes);
  if (groupsBytes) std::memcpy(blob, groups.data(), groupsBytes);
  if (!table.empty()) std::memcpy(blob + tableAt, table.data(), table.size() * sizeof(float));
  for (size_t i = 0; i < indices.size(); ++i) {
    std::byte* at = blob + indicesAt + i * indexBytes;
    if (indexBytes == 1) *at = static_cast<std::byte>(indices[i]);
    else if (indexBytes == 2) WriteU16(at, static_cast<uint16_t>(indices[i]));
    else WriteU32(at, indices[i]);
  }

  std::byte* keyPool = blob + keysAt;
  for (size_t g = 0; g < static_cast<size_t>(numGroups); ++g) {
    for (int c = 0; c < 3; ++c) {
      const size_t components = c == fmt::kRotation ? 4 : 3;
      const AnimationChannelGroup& group = groups[g * 3 + static_cast<size_t>(c)];
      const bool shared = group.flags & AnimationChannelGroup::kSharedTiming;
      for (size_t l = 0; l < 4; ++l) {
        const ChannelKeys& ch = keys[(g * 4 + l) * 3 + static_cast<size_t>(c)];
        const bool isFloat = (group.flags >> (AnimationChannelGroup::kFloatLaneShift + l)) & 1u;
        const size_t width = isFloat ? 4 : 2;
        std::byte* block = keyPool + static_cast<size_t>(group.keyBlock[shared ? 0 : l]) * 16;
        for (size_t k = 0; k < ch.values.size(); ++k) {
          for (size_t x = 0; x < components; ++x) {
            // Shared: key k, component x, lane l; independent: key k, component x.
            std::byte* at = shared ? block + ((k * components + x) * 4 + l) * width : block + (k * components + x) * width;
            if (isFloat) WriteF32(at, ch.values[k][x]);
            else if (shared) WriteU16(at, Quantize(ch.values[k][x], group.min[x][l], group.step[x][l]));
            else WriteU16(at, Quantize(ch.values[k][x], group.min[l][x], group.step[l][x]));
          }
        }
      }
    }
  }

  animation->duration_ = raw.duration;
  animation->numTracks_ = numTracks;
  animation->name_ = raw.name;
  animation->blobBytes_ = blobBytes;
  animation->channels_ = reinterpret_cast<const AnimationChannelGroup*>(blob);
  animation->timeRatios_ = reinterpret_cast<const float*>(blob + tableAt);
  animation->numTimes_ = static_cast<uint32_t>(table.size());
  animation->timeIndexBytes_ = indexBytes;
  animation->timeIndices_ = blob + indicesAt;
  animation->keys_ = keyPool;
  return animation;
}

}  // namespace Rig
