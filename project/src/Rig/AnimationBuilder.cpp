#include "Rig/AnimationBuilder.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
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

// Fills `out` (its buffers reused) with one channel's keys; the values only `withValues`.
template <typename Key>
void FillChannel(ChannelKeys& out, const std::vector<Key>& keys, float duration, const Value& identity,
                 bool withValues) {
  if (keys.empty()) {
    out.ratios.assign(1, 0.f);
    out.values.assign(withValues ? 1 : 0, identity);
    return;
  }
  // Room for every key and both end keys; the leading one is known before the loop, as merging
  // keys of one ratio never changes the first ratio.
  const size_t lead = keys.front().time / duration > 0.f ? 1 : 0;
  out.ratios.resize(keys.size() + 2);
  out.values.resize(withValues ? keys.size() + 2 : 0);
  float* ratios = out.ratios.data() + lead;
  // Without values the buffer is empty: no pointer into it (an offset from null is undefined).
  Value* values = withValues ? out.values.data() + lead : nullptr;
  size_t n = 0;
  for (const Key& k : keys) {
    const float ratio = k.time / duration;
    // Two times can round to one ratio; the later key wins, as a search for the last key at or
    // before a ratio would pick it anyway.
    if (n > 0 && ratio == ratios[n - 1]) {
      if (withValues) values[n - 1] = ToValue(k.value);
      continue;
    }
    ratios[n] = ratio;
    if (withValues) values[n] = ToValue(k.value);
    ++n;
  }
  if (n == 1) {
    // One key holds over the whole clip.
    out.ratios.assign(1, 0.f);
    if (withValues) out.values[0] = values[0], out.values.resize(1);
    return;
  }
  if (lead) {
    out.ratios[0] = 0.f;
    if (withValues) out.values[0] = values[0];
  }
  size_t size = lead + n;
  if (ratios[n - 1] < 1.f) {
    out.ratios[size] = 1.f;
    if (withValues) out.values[size] = values[n - 1];
    ++size;
  }
  out.ratios.resize(size);
  if (withValues) out.values.resize(size);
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

// The channels of one SoA group, [lane][channel], in buffers reused from group to group.
using GroupKeys = std::array<std::array<ChannelKeys, 3>, 4>;

void FillGroup(const RawAnimation& raw, size_t g, bool withValues, GroupKeys& lanes) {
  const size_t numTracks = raw.tracks.size();
  for (size_t l = 0; l < 4; ++l) {
    const size_t j = g * 4 + l;
    std::array<ChannelKeys, 3>& ch = lanes[l];
    if (j < numTracks) {
      const RawAnimation::JointTrack& t = raw.tracks[j];
      FillChannel(ch[fmt::kTranslation], t.translations, raw.duration, kIdentityTranslation, withValues);
      FillChannel(ch[fmt::kRotation], t.rotations, raw.duration, kIdentityRotation, withValues);
      FillChannel(ch[fmt::kScale], t.scales, raw.duration, kIdentityScale, withValues);
      if (withValues) CorrectHemispheres(ch[fmt::kRotation]);
      continue;
    }
    // A padding lane follows the timing of its group's real lanes when they share one, so the
    // group keeps the four-wide decode; otherwise it holds the identity with a single key.
    for (int c = 0; c < 3; ++c) {
      const Value& identity = c == fmt::kTranslation ? kIdentityTranslation
                              : c == fmt::kRotation  ? kIdentityRotation
                                                     : kIdentityScale;
      const std::vector<float>& lead = lanes[0][static_cast<size_t>(c)].ratios;
      bool shared = true;
      for (size_t r = 1; g * 4 + r < numTracks; ++r) shared = shared && lanes[r][static_cast<size_t>(c)].ratios == lead;
      ChannelKeys& pad = ch[static_cast<size_t>(c)];
      if (shared) pad.ratios = lead;
      else pad.ratios.assign(1, 0.f);
      pad.values.clear();
      if (withValues) pad.values.assign(pad.ratios.size(), identity);
    }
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
  // One pass over the keys, four components at once; v * 0 is 0 only for finite v.
  const float inf = std::numeric_limits<float>::infinity();
  SimdFloat4 lo = simd::Splat(inf), hi = simd::Splat(-inf), zero = simd::Zero();
  for (const Value& v : ch.values) {
    const SimdFloat4 x = simd::LoadPtrU(v.data());
    lo = simd::Min(lo, x);
    hi = simd::Max(hi, x);
    zero = _mm_add_ps(zero, _mm_mul_ps(x, simd::Zero()));
  }
  float los[4], his[4], zeros[4];
  _mm_storeu_ps(los, lo);
  _mm_storeu_ps(his, hi);
  _mm_storeu_ps(zeros, zero);
  Range r{};
  r.quantizable = true;
  for (int c = 0; c < components; ++c) {
    const float range = his[c] - los[c];
    if (zeros[c] != 0.f || !std::isfinite(range) || range > fmt::kMaxQuantizedRange) {
      r.quantizable = false;
      continue;
    }
    r.min[c] = los[c];
    r.step[c] = static_cast<float>(static_cast<double>(range) / fmt::kMaxQ);
  }
  return r;
}

// Same key ratios, bit for bit (-0 and 0 count as different: at worst a sequence is stored twice).
bool SameRatios(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

// The integer whose decoded value min + q * step lies nearest to v (v within [min, min + kMaxQ *
// step], so the quotient is never negative and truncating it plus one half rounds it), given
// invStep = 1 / step in double, or 0 for a zero step.
uint16_t Quantize(float v, float min, double invStep) {
  const __m128d q = _mm_set_sd((static_cast<double>(v) - min) * invStep);
  const __m128d clamped = _mm_min_sd(_mm_max_sd(q, _mm_setzero_pd()), _mm_set_sd(static_cast<double>(fmt::kMaxQ)));
  return static_cast<uint16_t>(_mm_cvttsd_si32(_mm_add_sd(clamped, _mm_set_sd(0.5))));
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

constexpr size_t kKeptScratchBytes = size_t{4} << 20;

// Key buffers kept between builds, one per build running at once. Not thread_local: a thread-local
// object with a destructor pins the library that holds this code until its thread ends, so a
// plug-in whose loader thread built one clip could never be unloaded.
class ScratchShelf {
 public:
  std::vector<std::byte> Take() {
    std::lock_guard lock(mutex_);
    if (shelf_.empty()) return {};
    std::vector<std::byte> buffer = std::move(shelf_.back());
    shelf_.pop_back();
    return buffer;
  }
  void Give(std::vector<std::byte>&& buffer) {
    if (buffer.capacity() > kKeptScratchBytes) return;
    std::lock_guard lock(mutex_);
    if (shelf_.size() < kKeptBuffers) shelf_.push_back(std::move(buffer));
  }

 private:
  static constexpr size_t kKeptBuffers = 4;
  std::mutex mutex_;
  std::vector<std::vector<std::byte>> shelf_;
};

ScratchShelf& Scratch() {
  static ScratchShelf shelf;
  return shelf;
}

size_t AlignUp(size_t n) { return (n + 15) & ~size_t{15}; }

void WriteU16(std::byte* p, uint16_t v) { std::memcpy(p, &v, sizeof v); }
void WriteU32(std::byte* p, uint32_t v) { std::memcpy(p, &v, sizeof v); }
void WriteF32(std::byte* p, float v) { std::memcpy(p, &v, sizeof v); }
}  // namespace

std::unique_ptr<Animation> AnimationBuilder::Build(const RawAnimation& raw) {
  if (!raw.Validate()) return nullptr;

  const int numTracks = raw.NumTracks();
  const size_t numGroups = static_cast<size_t>(numTracks + 3) / 4;
  // One group's channels at a time, in reused buffers: a clip's keys, expanded, run to
  // megabytes, and memory of that size handed back and forth to the system costs more than the
  // work on it.
  GroupKeys lanes;

  // The table of distinct key ratios. Consecutive channels very often share their key times, so
  // only sequences that differ from the previous one are gathered before the sort.
  std::vector<float> table, previous;
  size_t totalKeys = 0;
  for (size_t g = 0; g < numGroups; ++g) {
    FillGroup(raw, g, false, lanes);
    for (const auto& lane : lanes) {
      for (const ChannelKeys& ch : lane) {
        totalKeys += ch.ratios.size();
        if (!previous.empty() && SameRatios(ch.ratios, previous)) continue;
        table.insert(table.end(), ch.ratios.begin(), ch.ratios.end());
        previous = ch.ratios;
      }
    }
  }
  std::sort(table.begin(), table.end());
  table.erase(std::unique(table.begin(), table.end()), table.end());

  // Channel groups, time-index sequences and keys, group by group. Key pool layout: every block
  // starts on 16 bytes.
  TimeIndexPool pool;
  std::vector<AnimationChannelGroup> groups(numGroups * 3);
  // The keys are gathered in a buffer kept between builds (up to a bound), since they are only
  // sized once written; memory of this size taken from and handed back to the system at every
  // build costs page faults worth more than the build's own work.
  struct Kept {
    std::vector<std::byte> pool = Scratch().Take();
    ~Kept() {
      pool.clear();
      Scratch().Give(std::move(pool));
    }
  } kept;
  std::vector<std::byte>& keyPool = kept.pool;
  keyPool.clear();
  keyPool.reserve(totalKeys * 8 + numGroups * 12 * 16);
  std::vector<uint32_t> sequence;
  previous.clear();
  uint32_t previousOffset = 0;
  for (size_t g = 0; g < numGroups; ++g) {
    FillGroup(raw, g, true, lanes);
    uint32_t timeOffsets[4][3];
    for (size_t l = 0; l < 4; ++l) {
      for (size_t c = 0; c < 3; ++c) {
        const std::vector<float>& ratios = lanes[l][c].ratios;
        if (!previous.empty() && SameRatios(ratios, previous)) {
          timeOffsets[l][c] = previousOffset;
          continue;
        }
        sequence.resize(ratios.size());
        auto from = table.begin();
        for (size_t k = 0; k < ratios.size(); ++k) {
          from = std::lower_bound(from, table.end(), ratios[k]);
          sequence[k] = static_cast<uint32_t>(from - table.begin());
        }
        previousOffset = timeOffsets[l][c] = pool.Add(sequence);
        previous = ratios;
      }
    }

    for (int c = 0; c < 3; ++c) {
      const size_t uc = static_cast<size_t>(c);
      const int components = c == fmt::kRotation ? 4 : 3;
      AnimationChannelGroup& group = groups[g * 3 + uc];
      std::memset(&group, 0, sizeof group);
      Range ranges[4];
      bool shared = true, allQuantizable = true;
      for (size_t l = 0; l < 4; ++l) {
        group.numKeys[l] = static_cast<uint32_t>(lanes[l][uc].ratios.size());
        group.timeOffset[l] = timeOffsets[l][uc];
        shared = shared && group.numKeys[l] == group.numKeys[0] && group.timeOffset[l] == group.timeOffset[0];
        ranges[l] = MeasureRange(lanes[l][uc], components);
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
        if (keyPool.size() / 16 > std::numeric_limits<uint32_t>::max()) return nullptr;
        group.keyBlock[l] = static_cast<uint32_t>(keyPool.size() / 16);
        keyPool.resize(keyPool.size() + AlignUp(group.numKeys[l] * laneKeyBytes[l] * (shared ? 4 : 1)));
      }

      for (size_t l = 0; l < 4; ++l) {
        const ChannelKeys& ch = lanes[l][uc];
        const bool isFloat = (group.flags >> (AnimationChannelGroup::kFloatLaneShift + l)) & 1u;
        const size_t width = isFloat ? 4 : 2;
        // Shared: key k, component x, lane l; independent: key k, component x.
        const size_t componentStride = shared ? 4 * width : width;
        std::byte* at = keyPool.data() + static_cast<size_t>(group.keyBlock[shared ? 0 : l]) * 16 + (shared ? l * width : 0);
        float min[4] = {};
        double invStep[4] = {};
        for (int x = 0; x < components; ++x) {
          min[x] = shared ? group.min[x][l] : group.min[l][x];
          const float step = shared ? group.step[x][l] : group.step[l][x];
          invStep[x] = step > 0.f ? 1.0 / step : 0.0;
        }
        for (const Value& value : ch.values) {
          for (int x = 0; x < components; ++x, at += componentStride) {
            if (isFloat) WriteF32(at, value[static_cast<size_t>(x)]);
            else WriteU16(at, Quantize(value[static_cast<size_t>(x)], min[x], invStep[x]));
          }
        }
      }
    }
  }
  const std::vector<uint32_t>& indices = pool.Entries();
  const uint32_t indexBytes = table.size() <= 256 ? 1 : table.size() <= 65536 ? 2 : 4;
  if (indices.size() > std::numeric_limits<uint32_t>::max() || table.size() > std::numeric_limits<uint32_t>::max())
    return nullptr;

  // One blob: channel groups, ratio table, time indices, keys.
  const size_t groupsBytes = groups.size() * sizeof(AnimationChannelGroup);
  const size_t tableAt = groupsBytes;
  const size_t indicesAt = tableAt + AlignUp(table.size() * sizeof(float));
  const size_t keysAt = indicesAt + AlignUp(indices.size() * indexBytes);
  // The sampler reads a lane's key as one 8- or 16-byte load, a few bytes past the last key.
  const size_t blobBytes = keysAt + keyPool.size() + 16;

  std::unique_ptr<Animation> animation(new Animation());
  std::byte* blob = static_cast<std::byte*>(::operator new(blobBytes, std::align_val_t{16}));
  animation->blob_.reset(blob);
  if (groupsBytes) std::memcpy(blob, groups.data(), groupsBytes);
  std::memset(blob + tableAt, 0, keysAt - tableAt);
  if (!table.empty()) std::memcpy(blob + tableAt, table.data(), table.size() * sizeof(float));
  for (size_t i = 0; i < indices.size(); ++i) {
    std::byte* at = blob + indicesAt + i * indexBytes;
    if (indexBytes == 1) *at = static_cast<std::byte>(indices[i]);
    else if (indexBytes == 2) WriteU16(at, static_cast<uint16_t>(indices[i]));
    else WriteU32(at, indices[i]);
  }
  if (!keyPool.empty()) std::memcpy(blob + keysAt, keyPool.data(), keyPool.size());
  std::memset(blob + keysAt + keyPool.size(), 0, 16);
  std::byte* keys = blob + keysAt;

  animation->duration_ = raw.duration;
  animation->numTracks_ = numTracks;
  animation->name_ = raw.name;
  animation->blobBytes_ = blobBytes;
  animation->channels_ = reinterpret_cast<const AnimationChannelGroup*>(blob);
  animation->timeRatios_ = reinterpret_cast<const float*>(blob + tableAt);
  animation->numTimes_ = static_cast<uint32_t>(table.size());
  animation->timeIndexBytes_ = indexBytes;
  animation->timeIndices_ = blob + indicesAt;
  animation->keys_ = keys;
  return animation;
}

}  // namespace Rig
