#include "Rig/AnimationBuilder.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <thread>
#include <type_traits>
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

// Fills `out` (its buffers reused) with one channel's ratios and values, merging keys that fall
// on one ratio: the general way, for channels where that happens.
template <typename Key>
void FillChannel(ChannelKeys& out, const std::vector<Key>& keys, float duration, const Value& identity) {
  if (keys.empty()) {
    out.ratios.assign(1, 0.f);
    out.values.assign(1, identity);
    return;
  }
  // Room for every key and both end keys; the leading one is known before the loop, as merging
  // keys of one ratio never changes the first ratio.
  const size_t lead = keys.front().time / duration > 0.f ? 1 : 0;
  out.ratios.resize(keys.size() + 2);
  out.values.resize(keys.size() + 2);
  float* ratios = out.ratios.data() + lead;
  Value* values = out.values.data() + lead;
  size_t n = 0;
  for (const Key& k : keys) {
    const float ratio = k.time / duration;
    // Two times can round to one ratio; the later key wins, as a search for the last key at or
    // before a ratio would pick it anyway.
    if (n > 0 && ratio == ratios[n - 1]) {
      values[n - 1] = ToValue(k.value);
      continue;
    }
    ratios[n] = ratio;
    values[n] = ToValue(k.value);
    ++n;
  }
  if (n == 1) {
    // One key holds over the whole clip.
    out.ratios.assign(1, 0.f);
    out.values[0] = values[0], out.values.resize(1);
    return;
  }
  if (lead) {
    out.ratios[0] = 0.f;
    out.values[0] = values[0];
  }
  size_t size = lead + n;
  if (ratios[n - 1] < 1.f) {
    out.ratios[size] = 1.f;
    out.values[size] = values[n - 1];
    ++size;
  }
  out.ratios.resize(size);
  out.values.resize(size);
}

void Negate(Value& q) {
  for (float& c : q) c = -c;
}

void CorrectHemispheres(ChannelKeys& rotations) {
  std::vector<Value>& v = rotations.values;
  if (v[0][3] < 0.f) Negate(v[0]);
  for (size_t i = 1; i < v.size(); ++i) {
    const float dot = v[i][0] * v[i - 1][0] + v[i][1] * v[i - 1][1] + v[i][2] * v[i - 1][2] + v[i][3] * v[i - 1][3];
    if (dot < 0.f) Negate(v[i]);
  }
}

// `current` shifted up by one lane, with the last lane of `previous` in lane 0: each of four
// consecutive values beside the one before it.
__m128 ShiftedIn(__m128 previous, __m128 current) {
  return _mm_shuffle_ps(_mm_shuffle_ps(previous, current, _MM_SHUFFLE(0, 0, 3, 3)), current, _MM_SHUFFLE(2, 1, 2, 0));
}

// Where a channel's ratios lie among the distinct ratio sequences, and whether two of its keys
// fell on one ratio (its values are then merged by FillChannel).
struct ChannelTimes {
  size_t offset = 0;
  uint32_t count = 0;
  bool merged = false;
};

// Appends one channel's ratios, as FillChannel makes them, to `sequences` unless they equal the
// sequence last appended (`last`, updated); `scratch` holds at least keys.size() + 2 floats.
template <typename Key>
ChannelTimes AddRatios(const std::vector<Key>& keys, float duration, float* scratch, std::vector<float>& sequences,
                       ChannelTimes& last) {
  ChannelTimes t;
  size_t size = 1;
  scratch[0] = 0.f;
  if (!keys.empty()) {
    const size_t lead = keys.front().time / duration > 0.f ? 1 : 0;
    float* ratios = scratch + lead;
    // Validated times never decrease in ratio: a ratio equal to the one before merges with it
    // (the first of the run stays, as in FillChannel).
    // Four at a time while no two are equal (divps rounds as divss does), then one at a time
    // (from the start again where two were).
    size_t i = 0;
    {
      const __m128 d = _mm_set1_ps(duration);
      __m128 before = _mm_set1_ps(-1.f), equal = _mm_setzero_ps();
      for (; i + 4 <= keys.size(); i += 4) {
        const __m128 r = _mm_div_ps(_mm_setr_ps(keys[i].time, keys[i + 1].time, keys[i + 2].time, keys[i + 3].time), d);
        _mm_storeu_ps(ratios + i, r);
        equal = _mm_or_ps(equal, _mm_cmpeq_ps(r, ShiftedIn(before, r)));
        before = r;
      }
      if (_mm_movemask_ps(equal) != 0) i = 0;
    }
    size_t n = i;
    float previous = i > 0 ? ratios[i - 1] : -1.f;
    for (; i < keys.size(); ++i) {
      const float ratio = keys[i].time / duration;
      ratios[n] = ratio;
      n += ratio != previous;
      previous = ratio;
    }
    t.merged = n != keys.size();
    if (n > 1) {
      size = lead + n;
      if (ratios[n - 1] < 1.f) scratch[size++] = 1.f;
    }
  }
  if (size == 1) scratch[0] = 0.f;  // one key holds over the whole clip
  t.count = static_cast<uint32_t>(size);
  if (last.count == size && std::memcmp(sequences.data() + last.offset, scratch, size * sizeof(float)) == 0) {
    t.offset = last.offset;
    return t;
  }
  t.offset = sequences.size();
  sequences.insert(sequences.end(), scratch, scratch + size);
  last = t;
  return t;
}

// The end keys FillChannel adds around a channel of unmerged keys: the first value at 0 when
// the first key lies later, the last at 1 when the last lies earlier.
template <typename Key>
size_t LeadKeys(const std::vector<Key>& keys, float duration) {
  return keys.front().time / duration > 0.f ? 1 : 0;
}

// A translation or scale channel's values as FillChannel makes them, for keys of distinct ratios.
template <typename Key>
void FillVectors(ChannelKeys& out, const std::vector<Key>& keys, const ChannelTimes& t, float duration,
                 const Value& identity) {
  if (keys.empty()) return out.values.assign(1, identity);
  if (t.merged) return FillChannel(out, keys, duration, identity);
  static_assert(sizeof(Key) == 16 && offsetof(Key, value) == 4);
  const size_t n = keys.size();
  out.values.resize(t.count);
  const size_t lead = t.count == 1 ? 0 : LeadKeys(keys, duration);
  Value* v = out.values.data() + lead;
  // A key's 16 bytes are time, x, y, z: shifted down by one float, x, y, z, 0.
  for (size_t i = 0; i < n; ++i)
    _mm_storeu_ps(v[i].data(), _mm_castsi128_ps(_mm_srli_si128(_mm_castps_si128(_mm_loadu_ps(&keys[i].time)), 4)));
  if (t.count == 1) return;
  if (lead) out.values[0] = v[0];
  if (lead + n < t.count) out.values[t.count - 1] = v[n - 1];
}

// Which of four keys are flipped, by whether the key before them is (bit 0) and whether each
// one's dot product with its unflipped predecessor is positive (bits 1-4) or negative (5-8):
// against a negated predecessor the stored dot product is minus that one.
constexpr std::array<uint8_t, 512> kFlips = [] {
  std::array<uint8_t, 512> table{};
  for (int i = 0; i < 512; ++i) {
    bool flipped = i & 1;
    const int positive = (i >> 1) & 15, negative = (i >> 5) & 15;
    for (int k = 0; k < 4; ++k) {
      flipped = ((flipped ? positive : negative) >> k) & 1;
      table[static_cast<size_t>(i)] = static_cast<uint8_t>(table[static_cast<size_t>(i)] | int(flipped) << k);
    }
  }
  return table;
}();

// A rotation channel's values as FillChannel and CorrectHemispheres make them, for keys of
// distinct ratios: four keys at a time, normalised exactly as ToValue does (the same operations
// in the same order) and flipped as CorrectHemispheres flips them. That flips a key when its dot
// product with its predecessor, as stored, is negative; negating the predecessor negates the dot
// product exactly, so every dot product is taken with unflipped keys and only the flips chain.
void FillRotations(ChannelKeys& out, const std::vector<RotationKey>& keys, const ChannelTimes& t, float duration) {
  if (keys.empty()) return out.values.assign(1, kIdentityRotation);
  if (t.merged) {
    FillChannel(out, keys, duration, kIdentityRotation);
    return CorrectHemispheres(out);
  }
  const size_t n = keys.size();
  out.values.resize(t.count);
  Value* values = out.values.data();
  const Value first = ToValue(keys[0].value);
  if (t.count == 1) {
    values[0] = first;
    return CorrectHemispheres(out);
  }
  const size_t lead = LeadKeys(keys, duration);
  // Whether the first key is stored negated; in the loop, whether the key before the next is.
  bool flipped = first[3] < 0.f;
  if (lead) {
    values[0] = first;
    if (flipped) Negate(values[0]);
    const Value& s = values[0];
    flipped = first[0] * s[0] + first[1] * s[1] + first[2] * s[2] + first[3] * s[3] < 0.f;
  }
  Value* v = values + lead;
  const __m128 one = _mm_set1_ps(1.f), zero = _mm_setzero_ps();
  const __m128 sign = _mm_castsi128_ps(_mm_set1_epi32(INT32_MIN));
  const __m128i laneBits = _mm_setr_epi32(1, 2, 4, 8);
  __m128 px = zero, py = zero, pz = zero, pw = zero;  // the previous four, unflipped
  for (size_t i = 0; i < n; i += 4) {
    // A short last block repeats the last key; its extra lanes are never stored.
    const size_t last = n - 1;
    __m128 x = _mm_loadu_ps(&keys[i].value.x);
    __m128 y = _mm_loadu_ps(&keys[std::min(i + 1, last)].value.x);
    __m128 z = _mm_loadu_ps(&keys[std::min(i + 2, last)].value.x);
    __m128 w = _mm_loadu_ps(&keys[std::min(i + 3, last)].value.x);
    _MM_TRANSPOSE4_PS(x, y, z, w);
    const __m128 len2 = _mm_add_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(x, x), _mm_mul_ps(y, y)), _mm_mul_ps(z, z)),
                                   _mm_mul_ps(w, w));
    const __m128 inv = _mm_div_ps(one, _mm_sqrt_ps(len2));
    x = _mm_mul_ps(x, inv), y = _mm_mul_ps(y, inv), z = _mm_mul_ps(z, inv), w = _mm_mul_ps(w, inv);
    // Kept where the length is above 0 and every component finite (v - v is 0 only for finite
    // v); the identity elsewhere.
    const auto finite = [&](__m128 c) { return _mm_cmpeq_ps(_mm_sub_ps(c, c), zero); };
    const __m128 keep = _mm_and_ps(_mm_and_ps(_mm_cmpgt_ps(len2, zero), _mm_and_ps(finite(x), finite(y))),
                                   _mm_and_ps(finite(z), finite(w)));
    x = _mm_and_ps(keep, x), y = _mm_and_ps(keep, y), z = _mm_and_ps(keep, z);
    w = _mm_or_ps(_mm_and_ps(keep, w), _mm_andnot_ps(keep, one));
    // Each key's predecessor: lanes shifted up by one, the previous block's last in lane 0.
    const __m128 dot =
        _mm_add_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(x, ShiftedIn(px, x)), _mm_mul_ps(y, ShiftedIn(py, y))),
                              _mm_mul_ps(z, ShiftedIn(pz, z))),
                   _mm_mul_ps(w, ShiftedIn(pw, w)));
    const int positive = _mm_movemask_ps(_mm_cmpgt_ps(dot, zero));
    const int negative = _mm_movemask_ps(_mm_cmplt_ps(dot, zero));
    px = x, py = y, pz = z, pw = w;
    const size_t count = std::min<size_t>(4, n - i);
    // The first key's flip is known: as a negative dot product against an unflipped predecessor.
    const int index = i == 0 ? positive << 1 | ((negative & ~1) | int(flipped)) << 5
                             : int(flipped) | positive << 1 | negative << 5;
    const int flips = kFlips[static_cast<size_t>(index)];
    flipped = (flips >> (count - 1)) & 1;
    const __m128 flip = _mm_and_ps(sign, _mm_castsi128_ps(_mm_cmpeq_epi32(
                                             _mm_and_si128(_mm_set1_epi32(flips), laneBits), laneBits)));
    x = _mm_xor_ps(x, flip), y = _mm_xor_ps(y, flip), z = _mm_xor_ps(z, flip), w = _mm_xor_ps(w, flip);
    _MM_TRANSPOSE4_PS(x, y, z, w);
    Value* at = v + i;
    if (count == 4) {
      _mm_storeu_ps(at[0].data(), x), _mm_storeu_ps(at[1].data(), y);
      _mm_storeu_ps(at[2].data(), z), _mm_storeu_ps(at[3].data(), w);
      continue;
    }
    const __m128 rows[3] = {x, y, z};
    for (size_t k = 0; k < count; ++k) _mm_storeu_ps(at[k].data(), rows[k]);
  }
  if (lead + n < t.count) {
    // The end key repeats the last, and is flipped against it as stored.
    const Value& s = values[lead + n - 1];
    Value e = s;
    if (flipped) Negate(e);
    if (e[0] * s[0] + e[1] * s[1] + e[2] * s[2] + e[3] * s[3] < 0.f) Negate(e);
    values[lead + n] = e;
  }
}

// The channels of one SoA group, [lane][channel], in buffers reused from group to group.
using GroupKeys = std::array<std::array<ChannelKeys, 3>, 4>;

void FillGroup(const RawAnimation& raw, size_t g, const std::vector<ChannelTimes>& times,
               const std::vector<float>& sequences, GroupKeys& lanes) {
  const size_t numTracks = raw.tracks.size();
  for (size_t l = 0; l < 4; ++l) {
    const size_t j = g * 4 + l;
    std::array<ChannelKeys, 3>& ch = lanes[l];
    if (j < numTracks) {
      const RawAnimation::JointTrack& track = raw.tracks[j];
      const ChannelTimes* t = &times[j * 3];
      for (size_t c = 0; c < 3; ++c)
        ch[c].ratios.assign(sequences.begin() + static_cast<ptrdiff_t>(t[c].offset),
                            sequences.begin() + static_cast<ptrdiff_t>(t[c].offset + t[c].count));
      FillVectors(ch[fmt::kTranslation], track.translations, t[fmt::kTranslation], raw.duration, kIdentityTranslation);
      FillRotations(ch[fmt::kRotation], track.rotations, t[fmt::kRotation], raw.duration);
      FillVectors(ch[fmt::kScale], track.scales, t[fmt::kScale], raw.duration, kIdentityScale);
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
      pad.values.assign(pad.ratios.size(), identity);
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
  // One pass over the keys, four components at once; v * 0 is ±0 only for finite v, and the bits
  // of ±0s or'ed together stay a zero (an or, unlike a sum, does not chain the keys' latencies).
  const float inf = std::numeric_limits<float>::infinity();
  SimdFloat4 lo = simd::Splat(inf), hi = simd::Splat(-inf), zero = simd::Zero();
  for (const Value& v : ch.values) {
    const SimdFloat4 x = simd::LoadPtrU(v.data());
    lo = simd::Min(lo, x);
    hi = simd::Max(hi, x);
    zero = _mm_or_ps(zero, _mm_mul_ps(x, simd::Zero()));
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
// plug-in whose loader thread built one clip could never be unloaded. Never destroyed either: at
// exit or unload the statics go while the file loader's thread may still be inside a build (it is
// stopped by a handler of its own, which can run later), and that build must find the shelf, which
// by then keeps nothing more. The buffers it holds are freed when the statics go (Close).
class ScratchShelf {
 public:
  std::vector<std::byte> Take() {
    Lock lock(flag_);
    if (count_ == 0) return {};
    const std::unique_ptr<std::vector<std::byte>> kept(kept_[--count_]);
    return std::move(*kept);
  }
  void Give(std::vector<std::byte>&& buffer) {
    if (buffer.capacity() > kKeptScratchBytes) return;
    auto kept = std::make_unique<std::vector<std::byte>>(std::move(buffer));  // freed, if not kept, after the lock
    Lock lock(flag_);
    if (closed_ || count_ == kKeptBuffers) return;
    kept_[count_++] = kept.release();
  }
  void Close() {
    Lock lock(flag_);
    closed_ = true;
    for (; count_ > 0; --count_) delete kept_[count_ - 1];
  }

 private:
  // A spin lock: a mutex may not outlive the statics on every platform; the shelf is held for a
  // few instructions.
  class Lock {
   public:
    explicit Lock(std::atomic_flag& flag) : flag_(flag) {
      while (flag_.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
    }
    ~Lock() { flag_.clear(std::memory_order_release); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    std::atomic_flag& flag_;
  };

  static constexpr int kKeptBuffers = 4;
  std::atomic_flag flag_;
  bool closed_ = false;
  int count_ = 0;
  std::vector<std::byte>* kept_[kKeptBuffers] = {};
};
static_assert(std::is_trivially_destructible_v<ScratchShelf>);

constinit ScratchShelf gScratch;

ScratchShelf& Scratch() {
  // Made at the first build, gone with the statics: the kept buffers are freed then.
  static const struct Closer {
    ~Closer() { gScratch.Close(); }
  } closer;
  return gScratch;
}

size_t AlignUp(size_t n) { return (n + 15) & ~size_t{15}; }

void WriteU16(std::byte* p, uint16_t v) { std::memcpy(p, &v, sizeof v); }
void WriteU32(std::byte* p, uint32_t v) { std::memcpy(p, &v, sizeof v); }
void WriteF32(std::byte* p, float v) { std::memcpy(p, &v, sizeof v); }

// Writes a lane's keys, component after component `stride` bytes apart: float32, or quantized
// to the integer whose decoded value min + q * step lies nearest to v (v within [min, min +
// kMaxQ * step], so the quotient is never negative and truncating it plus one half rounds it),
// given invStep = 1 / step in double, or 0 for a zero step; two components at a time.
template <int kComponents>
void WriteQuantized(const std::vector<Value>& values, const float* min, const double* invStep, std::byte* at,
                    size_t stride) {
  const __m128d min01 = _mm_setr_pd(min[0], min[1]), min23 = _mm_setr_pd(min[2], min[3]);
  const __m128d inv01 = _mm_loadu_pd(invStep), inv23 = _mm_loadu_pd(invStep + 2);
  const __m128d zero = _mm_setzero_pd(), maxQ = _mm_set1_pd(static_cast<double>(fmt::kMaxQ)), half = _mm_set1_pd(0.5);
  const auto quantize = [&](__m128d v, __m128d lo, __m128d inv) {
    return _mm_cvttpd_epi32(_mm_add_pd(_mm_min_pd(_mm_max_pd(_mm_mul_pd(_mm_sub_pd(v, lo), inv), zero), maxQ), half));
  };
  const Value* value = values.data();
  const Value* const end = value + values.size();
  if constexpr (kComponents == 3) {
    // Two keys at a time: their six components fill three pairs of doubles, not four.
    const __m128d min22 = _mm_set1_pd(min[2]), inv22 = _mm_set1_pd(invStep[2]);
    for (; end - value >= 2; value += 2, at += 6 * stride) {
      const __m128 a = _mm_loadu_ps(value[0].data()), b = _mm_loadu_ps(value[1].data());
      const __m128i xyz = _mm_unpacklo_epi64(quantize(_mm_cvtps_pd(a), min01, inv01),
                                             quantize(_mm_cvtps_pd(_mm_unpackhi_ps(a, b)), min22, inv22));
      const __m128i xy = quantize(_mm_cvtps_pd(b), min01, inv01);
      WriteU16(at, static_cast<uint16_t>(_mm_extract_epi16(xyz, 0)));
      WriteU16(at + stride, static_cast<uint16_t>(_mm_extract_epi16(xyz, 2)));
      WriteU16(at + 2 * stride, static_cast<uint16_t>(_mm_extract_epi16(xyz, 4)));
      WriteU16(at + 3 * stride, static_cast<uint16_t>(_mm_extract_epi16(xy, 0)));
      WriteU16(at + 4 * stride, static_cast<uint16_t>(_mm_extract_epi16(xy, 2)));
      WriteU16(at + 5 * stride, static_cast<uint16_t>(_mm_extract_epi16(xyz, 6)));
    }
  }
  for (; value != end; ++value) {
    const __m128 v = _mm_loadu_ps(value->data());
    const __m128i q = _mm_unpacklo_epi64(quantize(_mm_cvtps_pd(v), min01, inv01),
                                         quantize(_mm_cvtps_pd(_mm_movehl_ps(v, v)), min23, inv23));
    WriteU16(at, static_cast<uint16_t>(_mm_extract_epi16(q, 0)));
    WriteU16(at + stride, static_cast<uint16_t>(_mm_extract_epi16(q, 2)));
    WriteU16(at + 2 * stride, static_cast<uint16_t>(_mm_extract_epi16(q, 4)));
    if constexpr (kComponents == 4) WriteU16(at + 3 * stride, static_cast<uint16_t>(_mm_extract_epi16(q, 6)));
    at += kComponents * stride;
  }
}

void WriteKeys(const std::vector<Value>& values, int components, bool isFloat, const float* min, const double* invStep,
               std::byte* at, size_t stride) {
  if (!isFloat) {
    if (components == 4) return WriteQuantized<4>(values, min, invStep, at, stride);
    return WriteQuantized<3>(values, min, invStep, at, stride);
  }
  for (const Value& value : values)
    for (size_t x = 0; x < static_cast<size_t>(components); ++x, at += stride) WriteF32(at, value[x]);
}

}  // namespace

std::unique_ptr<Animation> AnimationBuilder::Build(const RawAnimation& raw) {
  if (!raw.Validate()) return nullptr;

  const int numTracks = raw.NumTracks();
  const size_t numGroups = static_cast<size_t>(numTracks + 3) / 4;
  // One group's channels at a time, in reused buffers: a clip's keys, expanded, run to
  // megabytes, and memory of that size handed back and forth to the system costs more than the
  // work on it.
  GroupKeys lanes;
  // Every channel's key ratios, each sequence that differs from the one before stored once:
  // consecutive channels very often share their key times. The table of distinct ratios is
  // sorted from these.
  std::vector<ChannelTimes> times(static_cast<size_t>(numTracks) * 3);
  std::vector<float> sequences, scratch;
  {
    size_t most = 0;
    for (const RawAnimation::JointTrack& t : raw.tracks)
      most = std::max({most, t.translations.size(), t.rotations.size(), t.scales.size()});
    scratch.resize(most + 2);
    ChannelTimes last;
    for (size_t j = 0; j < raw.tracks.size(); ++j) {
      const RawAnimation::JointTrack& t = raw.tracks[j];
      ChannelTimes* channel = &times[j * 3];
      channel[fmt::kTranslation] = AddRatios(t.translations, raw.duration, scratch.data(), sequences, last);
      channel[fmt::kRotation] = AddRatios(t.rotations, raw.duration, scratch.data(), sequences, last);
      channel[fmt::kScale] = AddRatios(t.scales, raw.duration, scratch.data(), sequences, last);
    }
  }
  // Keys of all lanes, padding lanes counted at their group's first lane's (at least theirs).
  size_t totalKeys = 0;
  for (size_t j = 0; j < numGroups * 4; ++j)
    for (size_t c = 0; c < 3; ++c) totalKeys += times[(j < raw.tracks.size() ? j : j & ~size_t{3}) * 3 + c].count;
  std::vector<float> table = sequences, previous;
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
    FillGroup(raw, g, times, sequences, lanes);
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
        WriteKeys(ch.values, components, isFloat, min, invStep, at, componentStride);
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
