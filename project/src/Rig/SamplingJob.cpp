#include "Rig/SamplingJob.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>

namespace Rig {

namespace detail {
// The keys around the last sampled ratio, per channel and lane: ratio in [begin, end) blends key a
// into key b by t = (ratio - begin) * invSpan. The last key of a channel holds with end = +inf
// and invSpan = 0. begin is NaN while a lane holds nothing, so that lane always misses.
// [within[0], within[1]) is the intersection of all twelve intervals: one scalar test per group
// for the common frame where nothing moves on to another key.
// In a crowd every actor's state is read from memory each frame: it is kept small.
struct alignas(16) SamplingGroupState {
  float within[2];
  // Bit 4 * channel + lane: the lane's channel has shared timing; kOneTiming: all three channels
  // share one sequence of key times.
  int sharedLanes;
  float sink;       // takes the w that a three-component key lacks, so that lanes step without a branch
  float begin[3][4];
  float end[3][4];
  float invSpan[3][4];
  // Per channel, key a's rows then key b's, a row per component ([x, y, z(, w)][lane]): three
  // rows a key for translation and scale, four for rotation. See KeyRows.
  float keys[20][4];
  uint32_t cursor[3][4];  // index of key a within the lane's channel
};
static_assert(sizeof(SamplingGroupState) == 528);

// A one-timing group of 16-bit keys holds only its interval, one for all twelve lanes: keys a and
// b are read from the clip and decoded each frame. In a crowd the clip's keys are shared by every
// actor that plays it, while a copy per actor is memory each actor reads and writes every frame.
struct alignas(16) IntervalState {
  float begin;  // NaN while the group holds nothing
  float end;
  float invSpan;
  uint32_t cursor;  // index of key a
};

// The state of a group whose three channels share one sequence of key times, used when every group
// of the animation has one timing (the usual exported clip) but some lane stores float32 keys: the
// interval, and keys a and b decoded as rows [key][translation x, y, z, rotation x, y, z, w,
// scale x, y, z][lane]. Laid in the context's buffer at its own, smaller stride: a crowd reads and
// writes every actor's state each frame, and the bytes touched are its cost.
struct alignas(16) OneTimingGroupState {
  IntervalState interval;
  float keys[2][10][4];
};
static_assert(sizeof(OneTimingGroupState) == 336 && sizeof(OneTimingGroupState) <= sizeof(SamplingGroupState) &&
              alignof(OneTimingGroupState) == alignof(SamplingGroupState));
}  // namespace detail

namespace {
constexpr int kOneTiming = 1 << 12;
using detail::AnimationChannelGroup;
using detail::IntervalState;
using detail::SamplingGroupState;
namespace fmt = detail::format;

constexpr float kInfinity = std::numeric_limits<float>::infinity();

// How a bound context lays out its groups' states.
enum Layout : uint8_t {
  kFullLayout = 0,   // SamplingGroupState: every timing kind
  kOneTimingLayout,  // OneTimingGroupState: every group has one timing, some lane stores float32
  kIntervalLayout,   // IntervalState: every group has one timing, every key is 16-bit
};
constexpr int kOneTimingRow[3] = {0, 3, 7};  // a channel's first row within a key of OneTimingGroupState

// Group g's state in a buffer laid out as State[]; each was created on its own at bind.
template <typename State>
State& StateAt(void* base, int g) {
  return *std::launder(reinterpret_cast<State*>(static_cast<std::byte*>(base) + sizeof(State) * static_cast<size_t>(g)));
}

// Key a's first row of channel c; key b's follow at + KeyWidth(c).
constexpr int KeyWidth(int c) { return c == fmt::kRotation ? 4 : 3; }
constexpr int kFirstRow[3] = {0, 2 * KeyWidth(0), 2 * (KeyWidth(0) + KeyWidth(1))};
inline float (*KeyRows(SamplingGroupState& st, int c))[4] { return st.keys + kFirstRow[c]; }
inline const float (*KeyRows(const SamplingGroupState& st, int c))[4] { return st.keys + kFirstRow[c]; }

// Searches for the largest k in [0, n) with values[k] <= v, given values[0] <= v and values
// increasing. SeekStart narrows it to [lo, lo + count) from the previous answer, so that playback
// in small steps resolves it at once (count == 1); each SeekStep then halves the range, and
// steps on a range of one are harmless, so several searches can advance in lockstep.
template <typename T, typename V>
void SeekStart(const T* values, uint32_t n, uint32_t cursor, V v, uint32_t& lo, uint32_t& count) {
  if (cursor < n && values[cursor] <= v) {
    for (int step = 0; step < 3; ++step) {
      if (cursor + 1 >= n || values[cursor + 1] > v) {
        lo = cursor;
        count = 1;
        return;
      }
      ++cursor;
    }
    lo = cursor;
    count = n - cursor;
  } else {
    lo = 0;
    count = std::min(cursor, n);
  }
}

template <typename T, typename V>
void SeekStep(const T* values, V v, uint32_t& lo, uint32_t& count) {
  const uint32_t half = count / 2;
  lo = values[lo + half] <= v ? lo + half : lo;
  count -= half;
}

template <typename T, typename V>
uint32_t SeekLast(const T* values, uint32_t n, uint32_t cursor, V v) {
  uint32_t lo, count;
  SeekStart(values, n, cursor, v, lo, count);
  while (count > 1) SeekStep(values, v, lo, count);
  return lo;
}

// One call's view of the animation, with the lazily found index of the sampled ratio in the
// ratio table and the last channel seek (channels often share one time-index sequence).
template <typename Index>
struct Sampler {
  const AnimationChannelGroup* channels;
  const float* ratios;
  uint32_t numTimes;
  const Index* indices;
  const std::byte* keys;
  float ratio;
  uint32_t* timeCursor;

  bool backwards = false;  // the ratio lies before the last sampled one
  bool haveTime = false;
  uint32_t time = 0;
  uint32_t memoOffset = std::numeric_limits<uint32_t>::max();
  uint32_t memoKeys = 0;
  uint32_t memoCursor = 0;
  float memoBegin = 0.f, memoEnd = 0.f, memoInvSpan = 0.f;

  uint32_t Time() {
    if (!haveTime) {
      time = *timeCursor = SeekLast(ratios, numTimes, *timeCursor, ratio);
      haveTime = true;
    }
    return time;
  }

  bool Memoized(uint32_t timeOffset, uint32_t numKeys) const {
    return timeOffset == memoOffset && numKeys == memoKeys;
  }

  // Remembers key a = k of a channel and the interval it starts.
  void Memoize(uint32_t timeOffset, uint32_t numKeys, uint32_t k) {
    const Index* idx = indices + timeOffset;
    memoOffset = timeOffset;
    memoKeys = numKeys;
    memoCursor = k;
    memoBegin = ratios[idx[k]];
    if (k + 1 < numKeys) {
      memoEnd = ratios[idx[k + 1]];
      // Keys a few ulps apart overflow the reciprocal; holding key a over such a sliver is exact
      // enough and keeps t = 0 * invSpan from becoming NaN.
      const float inv = 1.f / (memoEnd - memoBegin);
      memoInvSpan = inv < kInfinity ? inv : 0.f;
    } else {
      memoEnd = kInfinity;
      memoInvSpan = 0.f;
    }
  }

  // Key a of a channel and its interval for the sampled ratio, into the memo.
  void Seek(uint32_t timeOffset, uint32_t numKeys, uint32_t cursor) {
    if (Memoized(timeOffset, numKeys)) return;
    const uint32_t t = Time();
    Memoize(timeOffset, numKeys, SeekLast(indices + timeOffset, numKeys, cursor, static_cast<Index>(t)));
  }

  const std::byte* Block(uint32_t keyBlock) const { return keys + static_cast<size_t>(keyBlock) * 16; }

  // Shared timing: one seek and a four-wide decode for the whole group.
  template <int N>
  void RefreshShared(const AnimationChannelGroup& ch, int c, SamplingGroupState& st, float (*rows)[4]) {
    const uint32_t old = st.cursor[c][0];
    const bool valid = !std::isnan(st.begin[c][0]);
    Seek(ch.timeOffset[0], ch.numKeys[0], old);
    const uint32_t k = memoCursor;
    const uint32_t next = k + 1 < ch.numKeys[0] ? k + 1 : k;
    simd::StorePtr(simd::Splat(memoBegin), st.begin[c]);
    simd::StorePtr(simd::Splat(memoEnd), st.end[c]);
    simd::StorePtr(simd::Splat(memoInvSpan), st.invSpan[c]);
    _mm_store_si128(reinterpret_cast<__m128i*>(st.cursor[c]), _mm_set1_epi32(static_cast<int>(k)));
    const std::byte* block = Block(ch.keyBlock[0]);
    // Playback usually steps to the next key: the old key b becomes key a.
    if (valid && k == old + 1) {
      for (int i = 0; i < N; ++i) simd::StorePtr(simd::LoadPtr(rows[N + i]), rows[i]);
    } else {
      DecodeShared<N>(ch, block, k, rows);
    }
    DecodeShared<N>(ch, block, next, rows + N);
  }

  template <int N>
  static void DecodeShared(const AnimationChannelGroup& ch, const std::byte* block, uint32_t k, float (*out)[4]) {
    if (ch.flags & (1u << AnimationChannelGroup::kFloatLaneShift)) {
      const float* p = reinterpret_cast<const float*>(block + static_cast<size_t>(k) * (N * 16));
      for (int i = 0; i < N; ++i) simd::StorePtr(simd::LoadPtrU(p + 4 * i), out[i]);
      return;
    }
    SimdFloat4 q[4];
    QuantizedRows<N>(block, k, q);
    for (int i = 0; i < N; ++i) simd::StorePtr(simd::MAdd(q[i], simd::LoadPtr(ch.step[i]), simd::LoadPtr(ch.min[i])), out[i]);
  }

  // Key k of a shared-timing channel of 16-bit components, undecoded: a row of four lanes per
  // component, as floats.
  template <int N>
  static void QuantizedRows(const std::byte* block, uint32_t k, SimdFloat4 (&q)[4]) {
    const std::byte* p = block + static_cast<size_t>(k) * (N * 8);
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hi = N == 4 ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16))
                              : _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 16));
    const __m128i zero = _mm_setzero_si128();
    q[0] = _mm_cvtepi32_ps(_mm_unpacklo_epi16(lo, zero));
    q[1] = _mm_cvtepi32_ps(_mm_unpackhi_epi16(lo, zero));
    q[2] = _mm_cvtepi32_ps(_mm_unpacklo_epi16(hi, zero));
    q[3] = _mm_cvtepi32_ps(_mm_unpackhi_epi16(hi, zero));
  }

  // Independent timing, for lanes that could not step on (see StepLane): each seeks and decodes
  // on its own; the lanes' binary searches run in lockstep so that their chains of dependent loads
  // overlap.
  template <int N>
  [[gnu::noinline]] void RefreshLanes(const AnimationChannelGroup& ch, int c, int missing, SamplingGroupState& st,
                                      float (*rows)[4]) {
    const Index t = static_cast<Index>(Time());
    uint32_t lo[4] = {}, count[4] = {1, 1, 1, 1}, widest = 1;
    bool memoized[4] = {};
    // A lane served by the memo keeps its own copy: the lanes memoized after it overwrite it.
    uint32_t memoK[4] = {};
    float memoB[4] = {}, memoE[4] = {}, memoI[4] = {};
    for (int l = 0; l < 4; ++l) {
      if (!((missing >> l) & 1)) continue;
      memoized[l] = Memoized(ch.timeOffset[l], ch.numKeys[l]);
      if (memoized[l]) {
        memoK[l] = memoCursor;
        memoB[l] = memoBegin;
        memoE[l] = memoEnd;
        memoI[l] = memoInvSpan;
        continue;
      }
      SeekStart(indices + ch.timeOffset[l], ch.numKeys[l], st.cursor[c][l], t, lo[l], count[l]);
      widest = std::max(widest, count[l]);
    }
    // Lanes not searching hold count 1 at key 0 of their own sequence: their steps read in bounds.
    for (; widest > 1; widest -= widest / 2)
      for (int l = 0; l < 4; ++l) SeekStep(indices + ch.timeOffset[l], t, lo[l], count[l]);

    for (int l = 0; l < 4; ++l) {
      if (!((missing >> l) & 1)) continue;
      if (!memoized[l]) {
        Memoize(ch.timeOffset[l], ch.numKeys[l], lo[l]);
      } else {
        memoOffset = ch.timeOffset[l];
        memoKeys = ch.numKeys[l];
        memoCursor = memoK[l];
        memoBegin = memoB[l];
        memoEnd = memoE[l];
        memoInvSpan = memoI[l];
      }
      const uint32_t old = st.cursor[c][l];
      const bool valid = !std::isnan(st.begin[c][l]);
      const uint32_t k = memoCursor;
      const uint32_t next = k + 1 < ch.numKeys[l] ? k + 1 : k;
      st.begin[c][l] = memoBegin;
      st.end[c][l] = memoEnd;
      st.invSpan[c][l] = memoInvSpan;
      st.cursor[c][l] = k;
      const std::byte* block = Block(ch.keyBlock[l]);
      if (valid && k == old + 1) {
        for (int i = 0; i < N; ++i) rows[i][l] = rows[N + i][l];
      } else {
        DecodeLane<N>(ch, l, block, k, rows, &st.sink);
      }
      DecodeLane<N>(ch, l, block, next, rows + N, &st.sink);
    }
  }

  // One lane's key of `n` components as (x, y, z[, w]); the load may run past the key (the blob
  // is padded for it), and the unused w of a three-component key is garbage.
  static SimdFloat4 LaneKey(const AnimationChannelGroup& ch, int l, const std::byte* block, uint32_t k, int n) {
    const size_t at = static_cast<size_t>(k) * static_cast<size_t>(n);
    if (ch.flags & (1u << (AnimationChannelGroup::kFloatLaneShift + static_cast<uint32_t>(l))))
      return simd::LoadPtrU(reinterpret_cast<const float*>(block + at * 4));
    const __m128i q = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(block + at * 2));
    return simd::MAdd(_mm_cvtepi32_ps(_mm_unpacklo_epi16(q, _mm_setzero_si128())), simd::LoadPtr(ch.step[l]),
                      simd::LoadPtr(ch.min[l]));
  }

  // x, y, z of `v` into lane l of rows out[0, 3), w to `w`.
  static void StoreLane(SimdFloat4 v, int l, float (*out)[4], float* w) {
    _mm_store_ss(&out[0][l], v);
    _mm_store_ss(&out[1][l], _mm_shuffle_ps(v, v, _MM_SHUFFLE(1, 1, 1, 1)));
    _mm_store_ss(&out[2][l], _mm_movehl_ps(v, v));
    _mm_store_ss(w, _mm_shuffle_ps(v, v, _MM_SHUFFLE(3, 3, 3, 3)));
  }

  template <int N>
  static void DecodeLane(const AnimationChannelGroup& ch, int l, const std::byte* block, uint32_t k, float (*out)[4],
                         float* sink) {
    StoreLane(LaneKey(ch, l, block, k, N), l, out, N == 4 ? &out[3][l] : sink);
  }

  template <int N>
  void RefreshChannel(const AnimationChannelGroup& ch, int c, int missing, bool shared, SamplingGroupState& st) {
    if (shared) RefreshShared<N>(ch, c, st, KeyRows(st, c));
    else RefreshLanes<N>(ch, c, missing, st, KeyRows(st, c));
  }

  // What a step reads, copied out of the sampler so that the step loop keeps it in registers
  // (stores to the state could otherwise alias the sampler's members).
  struct StepView {
    float ratio;
    const float* ratios;
    const Index* indices;
    const std::byte* keys;
  };

  // Steps lane l of channel c, of independent timing, on to its very next interval, as playback
  // in small steps does: the old end and key b become the new begin and key a, and only the key
  // after them is read. False, untouched, when the lane jumped further or was never sampled: it
  // needs a search.
  template <int c>
  static bool StepLane(const StepView v, const AnimationChannelGroup& ch, int l, SamplingGroupState& st) {
    const float ratio = v.ratio;
    const float begin = st.end[c][l];
    // False for a lane holding nothing (NaN), for the last key (+inf) and for a jump backwards.
    if (!(ratio >= begin)) return false;
    const uint32_t k = st.cursor[c][l] + 1;  // the old key b, now key a
    const uint32_t n = ch.numKeys[l];
    float end = kInfinity, invSpan = 0.f;
    uint32_t b = k;  // at the last key, key b repeats it
    if (k + 1 < n) {
      end = v.ratios[v.indices[ch.timeOffset[l] + k + 1]];
      if (!(ratio < end)) return false;
      const float inv = 1.f / (end - begin);
      invSpan = inv < kInfinity ? inv : 0.f;
      b = k + 1;
    }
    st.begin[c][l] = begin;
    st.end[c][l] = end;
    st.invSpan[c][l] = invSpan;
    st.cursor[c][l] = k;
    float (*rows)[4] = KeyRows(st, c);
    if constexpr (KeyWidth(c) == 4) {
      for (int i = 0; i < 4; ++i) rows[i][l] = rows[4 + i][l];
      StoreLane(LaneKey(ch, l, v.keys + static_cast<size_t>(ch.keyBlock[l]) * 16, b, 4), l, rows + 4, &rows[7][l]);
    } else {
      for (int i = 0; i < 3; ++i) rows[i][l] = rows[3 + i][l];
      StoreLane(LaneKey(ch, l, v.keys + static_cast<size_t>(ch.keyBlock[l]) * 16, b, 3), l, rows + 3, &st.sink);
    }
    return true;
  }

  // Steps the listed lanes (see ListedGroup) of channel c; those that cannot step join their
  // group's `rest`.
  template <int c>
  void StepListed(const uint32_t* list, size_t count, const AnimationChannelGroup* groupChannels,
                  SamplingGroupState* states, uint16_t* rest) const {
    const StepView v{ratio, ratios, indices, keys};
    const std::byte* channelBytes = reinterpret_cast<const std::byte*>(groupChannels);
    std::byte* stateBytes = reinterpret_cast<std::byte*>(states);
    for (size_t i = 0; i < count; ++i) {
      const uint32_t e = list[i];
      const int l = static_cast<int>(e & 3);
      const auto* ch = reinterpret_cast<const AnimationChannelGroup*>(channelBytes + ((e & 0xFFFC) << 4));
      auto& st = *reinterpret_cast<SamplingGroupState*>(stateBytes + (e >> 16));
      if (!StepLane<c>(v, ch[c], l, st)) {
        const uint32_t g = (e & 0xFFFC) / 36;
        rest[g] = static_cast<uint16_t>(rest[g] | (1 << (4 * c + l)));
      }
    }
  }

  // The common clip as exported: all three channels of the group share one time-index sequence,
  // so one seek serves them, and their intervals, held alike and equal to `within`, are set at
  // once.
  void RefreshOneTiming(const AnimationChannelGroup* ch, SamplingGroupState& st) {
    const uint32_t old = st.cursor[0][0];
    const bool valid = !std::isnan(st.begin[0][0]);
    Seek(ch[0].timeOffset[0], ch[0].numKeys[0], old);
    const uint32_t k = memoCursor;
    const uint32_t next = k + 1 < ch[0].numKeys[0] ? k + 1 : k;
    const SimdFloat4 begin = simd::Splat(memoBegin), end = simd::Splat(memoEnd), invSpan = simd::Splat(memoInvSpan);
    const __m128i cursor = _mm_set1_epi32(static_cast<int>(k));
    st.within[0] = memoBegin;
    st.within[1] = memoEnd;
    for (int c = 0; c < 3; ++c) {
      simd::StorePtr(begin, st.begin[c]);
      simd::StorePtr(end, st.end[c]);
      simd::StorePtr(invSpan, st.invSpan[c]);
      _mm_store_si128(reinterpret_cast<__m128i*>(st.cursor[c]), cursor);
    }
    // Playback usually steps to the next key: the old key b becomes key a.
    const bool stepped = valid && k == old + 1;
    ShiftOrDecode<3>(ch[fmt::kTranslation], stepped, k, next, KeyRows(st, fmt::kTranslation));
    ShiftOrDecode<4>(ch[fmt::kRotation], stepped, k, next, KeyRows(st, fmt::kRotation));
    ShiftOrDecode<3>(ch[fmt::kScale], stepped, k, next, KeyRows(st, fmt::kScale));
  }

  template <int N>
  void ShiftOrDecode(const AnimationChannelGroup& ch, bool stepped, uint32_t k, uint32_t next, float (*rows)[4]) const {
    const std::byte* block = Block(ch.keyBlock[0]);
    if (stepped) {
      for (int i = 0; i < N; ++i) simd::StorePtr(simd::LoadPtr(rows[N + i]), rows[i]);
    } else {
      DecodeShared<N>(ch, block, k, rows);
    }
    DecodeShared<N>(ch, block, next, rows + N);
  }

  // Refreshes the lanes of `rest` (bit 4 * channel + lane) that left their interval and could not
  // step on: those of shared timing and those that jumped.
  void Refresh(const AnimationChannelGroup* ch, int rest, SamplingGroupState& st) {
    const int shared = st.sharedLanes;
    for (int c = 0; c < 3; ++c) {
      const int lanes = (rest >> (4 * c)) & 0xF;
      if (lanes == 0) continue;
      const bool sharedTiming = (shared >> (4 * c)) & 1;
      if (c == fmt::kRotation) RefreshChannel<4>(ch[c], c, lanes, sharedTiming, st);
      else RefreshChannel<3>(ch[c], c, lanes, sharedTiming, st);
    }
  }

  static void UpdateWithin(SamplingGroupState& st) {
    namespace s = simd;
    SimdFloat4 lo = s::Max(s::LoadPtr(st.begin[0]), s::Max(s::LoadPtr(st.begin[1]), s::LoadPtr(st.begin[2])));
    SimdFloat4 hi = s::Min(s::LoadPtr(st.end[0]), s::Min(s::LoadPtr(st.end[1]), s::LoadPtr(st.end[2])));
    lo = s::Max(lo, _mm_shuffle_ps(lo, lo, _MM_SHUFFLE(1, 0, 3, 2)));
    hi = s::Min(hi, _mm_shuffle_ps(hi, hi, _MM_SHUFFLE(1, 0, 3, 2)));
    st.within[0] = s::GetX(s::Max(lo, _mm_shuffle_ps(lo, lo, _MM_SHUFFLE(2, 3, 0, 1))));
    st.within[1] = s::GetX(s::Min(hi, _mm_shuffle_ps(hi, hi, _MM_SHUFFLE(2, 3, 0, 1))));
  }

  // The group's pose at the sampled ratio, from the keys around it.
  static void Interpolate(const SamplingGroupState& st, SimdFloat4 r, SoaTransform& out) {
    namespace s = simd;
    SimdFloat4 t[3], u[3];
    for (int c = 0; c < 3; ++c) {
      t[c] = s::Mul(s::Sub(r, s::LoadPtr(st.begin[c])), s::LoadPtr(st.invSpan[c]));
      u[c] = s::Sub(s::One(), t[c]);
    }
    // a * (1 - t) + b * t: exact at both keys and free of overflow for large values.
    const auto blend = [](const float* a, const float* b, SimdFloat4 ta, SimdFloat4 tb) {
      return s::MAdd(s::LoadPtr(a), ta, s::Mul(s::LoadPtr(b), tb));
    };
    const float (*tk)[4] = KeyRows(st, fmt::kTranslation);
    const float (*rk)[4] = KeyRows(st, fmt::kRotation);
    const float (*sk)[4] = KeyRows(st, fmt::kScale);
    out.translation.x = blend(tk[0], tk[3], u[0], t[0]);
    out.translation.y = blend(tk[1], tk[4], u[0], t[0]);
    out.translation.z = blend(tk[2], tk[5], u[0], t[0]);
    const SoaQuaternion q{blend(rk[0], rk[4], u[1], t[1]), blend(rk[1], rk[5], u[1], t[1]),
                          blend(rk[2], rk[6], u[1], t[1]), blend(rk[3], rk[7], u[1], t[1])};
    out.rotation = soa::NormalizeEst(q);
    out.scale.x = blend(sk[0], sk[3], u[2], t[2]);
    out.scale.y = blend(sk[1], sk[4], u[2], t[2]);
    out.scale.z = blend(sk[2], sk[5], u[2], t[2]);
  }

  // A whole animation of one-timing groups (see OneTimingGroupState): one test, one seek shared by
  // the groups of one key-time sequence, one t per group.
  void RunOneTiming(void* states, std::span<SoaTransform> output, int numGroups) {
    for (int g = 0; g < numGroups; ++g) {
      detail::OneTimingGroupState& st = StateAt<detail::OneTimingGroupState>(states, g);
      if (!Inside(st.interval)) RefreshOneTiming(channels + static_cast<size_t>(g) * 3, st);
      InterpolateOneTiming(st, output[static_cast<size_t>(g)]);
    }
  }

  bool Inside(const IntervalState& iv) const { return ratio >= iv.begin && ratio < iv.end; }

  // The interval of a one-timing group around the sampled ratio.
  void SeekInterval(const AnimationChannelGroup* ch, IntervalState& iv) {
    Seek(ch[0].timeOffset[0], ch[0].numKeys[0], iv.cursor);
    iv = {memoBegin, memoEnd, memoInvSpan, memoCursor};
  }

  void RefreshOneTiming(const AnimationChannelGroup* ch, detail::OneTimingGroupState& st) {
    const uint32_t old = st.interval.cursor;
    const bool valid = !std::isnan(st.interval.begin);
    SeekInterval(ch, st.interval);
    const uint32_t k = st.interval.cursor;
    const uint32_t next = k + 1 < ch[0].numKeys[0] ? k + 1 : k;
    // Playback usually steps to the next key: the old key b becomes key a.
    if (valid && k == old + 1) std::memcpy(st.keys[0], st.keys[1], sizeof st.keys[0]);
    else DecodeOneTiming(ch, k, st.keys[0]);
    DecodeOneTiming(ch, next, st.keys[1]);
  }

  void DecodeOneTiming(const AnimationChannelGroup* ch, uint32_t k, float (*rows)[4]) const {
    DecodeShared<3>(ch[fmt::kTranslation], Block(ch[fmt::kTranslation].keyBlock[0]), k, rows + kOneTimingRow[0]);
    DecodeShared<4>(ch[fmt::kRotation], Block(ch[fmt::kRotation].keyBlock[0]), k, rows + kOneTimingRow[1]);
    DecodeShared<3>(ch[fmt::kScale], Block(ch[fmt::kScale].keyBlock[0]), k, rows + kOneTimingRow[2]);
  }

  // a * (1 - t) + b * t, as Interpolate blends, with one t for the group.
  void InterpolateOneTiming(const detail::OneTimingGroupState& st, SoaTransform& out) const {
    namespace s = simd;
    const SimdFloat4 t = s::Splat((ratio - st.interval.begin) * st.interval.invSpan);
    const SimdFloat4 u = s::Sub(s::One(), t);
    SimdFloat4 v[10];
    for (int i = 0; i < 10; ++i) v[i] = s::MAdd(s::LoadPtr(st.keys[0][i]), u, s::Mul(s::LoadPtr(st.keys[1][i]), t));
    Assemble(v, out);
  }

  // Rows translation x, y, z, rotation x, y, z, w, scale x, y, z into a transform.
  static void Assemble(const SimdFloat4 (&v)[10], SoaTransform& out) {
    out.translation = {v[0], v[1], v[2]};
    out.rotation = soa::NormalizeEst(SoaQuaternion{v[3], v[4], v[5], v[6]});
    out.scale = {v[7], v[8], v[9]};
  }

  // Groups are taken in runs: first every group's lanes that left their interval are listed,
  // then the lanes of independent timing step on in one loop, then each group refreshes what
  // is left and interpolates. Which of a group's twelve lanes move on is as good as random, so
  // a branch per lane or per group would mostly mispredict.
  static constexpr int kRun = 32;

  // A listed lane: bits 0-1 the lane, bits 2-15 the group in the run times 36 (so that shifted
  // left by 4 it is the offset of the group's channels), bits 16-31 the offset of its state: the
  // step loop finds both without a multiply.
  static constexpr uint32_t ListedGroup(int g) {
    return static_cast<uint32_t>(g) * 36 | static_cast<uint32_t>(g * sizeof(SamplingGroupState)) << 16;
  }
  static_assert(sizeof(AnimationChannelGroup) * 3 == 36 << 4 && (kRun - 1) * sizeof(SamplingGroupState) < 65536);

  // The lanes of a four-bit mask, in bit order, and their count.
  struct LaneList {
    alignas(16) uint32_t lanes[4];
    uint32_t count;
  };
  static constexpr LaneList MakeLaneList(int m) {
    LaneList list{};
    for (uint32_t l = 0; l < 4; ++l)
      if ((m >> l) & 1) list.lanes[list.count++] = l;
    return list;
  }
  static constexpr LaneList kLaneLists[16] = {
      MakeLaneList(0),  MakeLaneList(1),  MakeLaneList(2),  MakeLaneList(3), MakeLaneList(4),  MakeLaneList(5),
      MakeLaneList(6),  MakeLaneList(7),  MakeLaneList(8),  MakeLaneList(9), MakeLaneList(10), MakeLaneList(11),
      MakeLaneList(12), MakeLaneList(13), MakeLaneList(14), MakeLaneList(15)};

  // Appends the lanes of mask m of a group (ListedGroup, in every lane) to a list of steps.
  static void List(uint32_t* list, size_t& count, int m, __m128i group) {
    const LaneList& lanes = kLaneLists[m];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(list + count),
                     _mm_add_epi32(_mm_load_si128(reinterpret_cast<const __m128i*>(lanes.lanes)), group));
    count += lanes.count;
  }

  // A whole animation of one-timing groups of 16-bit keys (see IntervalState): keys blended as
  // integers, then decoded, min + step * (qa + (qb - qa) * t). At a key (t = 0) that is the
  // key's decode exactly (qa, qb and their difference are exact in float).
  void RunIntervals(void* states, std::span<SoaTransform> output, int numGroups) {
    namespace s = simd;
    for (int g = 0; g < numGroups; ++g) {
      IntervalState& st = StateAt<IntervalState>(states, g);
      const AnimationChannelGroup* ch = channels + static_cast<size_t>(g) * 3;
      if (!Inside(st)) SeekInterval(ch, st);
      const uint32_t k = st.cursor;
      const uint32_t next = k + 1 < ch[0].numKeys[0] ? k + 1 : k;
      const SimdFloat4 t = s::Splat((ratio - st.begin) * st.invSpan);
      SimdFloat4 v[10];
      SimdFloat4* row = v;
      const auto blend = [&]<int N>(const AnimationChannelGroup& channel) {
        const std::byte* block = Block(channel.keyBlock[0]);
        SimdFloat4 qa[4], qb[4];
        QuantizedRows<N>(block, k, qa);
        QuantizedRows<N>(block, next, qb);
        for (int i = 0; i < N; ++i)
          *row++ = s::MAdd(s::MAdd(s::Sub(qb[i], qa[i]), t, qa[i]), s::LoadPtr(channel.step[i]), s::LoadPtr(channel.min[i]));
      };
      blend.template operator()<3>(ch[fmt::kTranslation]);
      blend.template operator()<4>(ch[fmt::kRotation]);
      blend.template operator()<3>(ch[fmt::kScale]);
      Assemble(v, output[static_cast<size_t>(g)]);
    }
  }

  // `ownTiming`: some lane has key times of its own. Otherwise no lane ever steps on its own and
  // each group is refreshed and interpolated in one pass.
  void Run(void* buffer, Layout layout, std::span<SoaTransform> output, int numGroups, bool ownTiming) {
    if (layout == kIntervalLayout) {
      RunIntervals(buffer, output, numGroups);
      return;
    }
    if (layout == kOneTimingLayout) {
      RunOneTiming(buffer, output, numGroups);
      return;
    }
    auto* states = static_cast<SamplingGroupState*>(buffer);
    if (!ownTiming) {
      RunShared(states, output, numGroups);
      return;
    }
    for (int first = 0; first < numGroups; first += kRun) {
      const auto run = [&](auto stepping) {
        RunGroups<decltype(stepping)::value>(states + first, output.subspan(static_cast<size_t>(first)),
                                             channels + static_cast<size_t>(first) * 3,
                                             std::min(kRun, numGroups - first));
      };
      if (backwards) run(std::false_type{});
      else run(std::true_type{});
    }
  }

  void RunShared(SamplingGroupState* states, std::span<SoaTransform> output, int numGroups) {
    namespace s = simd;
    const SimdFloat4 r = s::Splat(ratio);
    for (int g = 0; g < numGroups; ++g) {
      SamplingGroupState& st = states[g];
      const AnimationChannelGroup* ch = channels + static_cast<size_t>(g) * 3;
      if (!(ratio >= st.within[0] && ratio < st.within[1])) {
        if (st.sharedLanes & kOneTiming) {
          RefreshOneTiming(ch, st);
        } else {
          int lanes = 0;
          for (int c = 0; c < 3; ++c) {
            const int inside =
                s::MoveMask(_mm_and_ps(s::CmpGe(r, s::LoadPtr(st.begin[c])), s::CmpLt(r, s::LoadPtr(st.end[c]))));
            lanes |= (~inside & 0xF) << (4 * c);
          }
          Refresh(ch, lanes, st);
          UpdateWithin(st);
        }
      }
      Interpolate(st, r, output[static_cast<size_t>(g)]);
    }
  }

  // `Stepping` false: sampling backwards from the last ratio, where no lane can step on (see
  // StepLane): none is tried.
  template <bool Stepping>
  void RunGroups(SamplingGroupState* states, std::span<SoaTransform> output, const AnimationChannelGroup* groupChannels,
                 int numGroups) {
    namespace s = simd;
    const SimdFloat4 r = s::Splat(ratio);
    uint16_t missing[kRun];
    uint16_t rest[kRun];
    // Per channel, the lanes of independent timing to step on; room for a four-entry write past
    // the last entry.
    uint32_t steps[3][kRun * 4 + 4];
    size_t numT = 0, numR = 0, numS = 0;
    for (int g = 0; g < numGroups; ++g) {
      SamplingGroupState& st = states[g];
      // Channels of one timing hold one interval, the group's: they leave it together, and have
      // no lane to step on: such a group is done at once.
      if (st.sharedLanes & kOneTiming) {
        if (!(ratio >= st.within[0] && ratio < st.within[1])) RefreshOneTiming(groupChannels + static_cast<size_t>(g) * 3, st);
        Interpolate(st, r, output[static_cast<size_t>(g)]);
        continue;
      }
      int lanes = 0;
      if (!(ratio >= st.within[0] && ratio < st.within[1])) {
        for (int c = 0; c < 3; ++c) {
          const int inside =
              s::MoveMask(_mm_and_ps(s::CmpGe(r, s::LoadPtr(st.begin[c])), s::CmpLt(r, s::LoadPtr(st.end[c]))));
          lanes |= (~inside & 0xF) << (4 * c);
        }
        if (const int own = lanes & ~st.sharedLanes; Stepping && own != 0) {
          const __m128i group = _mm_set1_epi32(static_cast<int>(ListedGroup(g)));
          List(steps[0], numT, own & 0xF, group);
          List(steps[1], numR, (own >> 4) & 0xF, group);
          List(steps[2], numS, own >> 8, group);
        }
      }
      missing[g] = static_cast<uint16_t>(lanes);
      rest[g] = static_cast<uint16_t>(Stepping ? lanes & st.sharedLanes : lanes);
    }
    if constexpr (Stepping) {
      StepListed<fmt::kTranslation>(steps[0], numT, groupChannels, states, rest);
      StepListed<fmt::kRotation>(steps[1], numR, groupChannels, states, rest);
      StepListed<fmt::kScale>(steps[2], numS, groupChannels, states, rest);
    }

    for (int g = 0; g < numGroups; ++g) {
      SamplingGroupState& st = states[g];
      if (st.sharedLanes & kOneTiming) continue;
      if (missing[g] != 0) {
        if (rest[g] != 0) Refresh(groupChannels + static_cast<size_t>(g) * 3, rest[g], st);
        UpdateWithin(st);
      }

      Interpolate(st, r, output[static_cast<size_t>(g)]);
    }
  }
};
}  // namespace

SamplingContext::SamplingContext() = default;

SamplingContext::SamplingContext(int maxTracks) { Resize(maxTracks); }

SamplingContext::~SamplingContext() { Release(); }

void SamplingContext::Release() {
  if (groups_) ::operator delete(groups_, std::align_val_t{alignof(detail::SamplingGroupState)});
  groups_ = nullptr;
  maxSoaTracks_ = 0;
  boundSerial_ = 0;
}

void SamplingContext::Resize(int maxTracks) {
  Release();
  const int soaTracks = (std::max(maxTracks, 0) + 3) / 4;
  if (soaTracks > 0) {
    groups_ = static_cast<detail::SamplingGroupState*>(
        ::operator new(sizeof(detail::SamplingGroupState) * static_cast<size_t>(soaTracks),
                       std::align_val_t{alignof(detail::SamplingGroupState)}));
    maxSoaTracks_ = soaTracks;
  }
}

void SamplingContext::Invalidate() { boundSerial_ = 0; }

size_t SamplingContext::Size() const {
  return sizeof(SamplingContext) + sizeof(detail::SamplingGroupState) * static_cast<size_t>(maxSoaTracks_);
}

bool SamplingJob::Validate() const {
  return animation && context && !output.empty() && context->MaxSoaTracks() >= animation->NumSoaTracks();
}

// Chooses the layout for the whole animation and resets every group's state to hold nothing.
// The buffer keeps its worst-case size; only the bytes touched per frame depend on the layout.
void SamplingJob::Bind(SamplingContext& ctx, const Animation& animation) {
  using detail::AnimationChannelGroup;
  const int numGroups = animation.NumSoaTracks();
  const auto oneTiming = [&](const AnimationChannelGroup* ch) {
    bool one = true;
    for (int c = 0; c < 3; ++c)
      one = one && (ch[c].flags & AnimationChannelGroup::kSharedTiming) && ch[c].timeOffset[0] == ch[0].timeOffset[0] &&
            ch[c].numKeys[0] == ch[0].numKeys[0];
    return one;
  };
  bool allOneTiming = true, anyFloat = false;
  for (int g = 0; g < numGroups && allOneTiming; ++g) allOneTiming = oneTiming(animation.channels_ + static_cast<size_t>(g) * 3);
  for (size_t i = 0; i < static_cast<size_t>(numGroups) * 3; ++i)
    anyFloat = anyFloat || (animation.channels_[i].flags & (0xFu << AnimationChannelGroup::kFloatLaneShift));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  ctx.ownTiming_ = false;
  if (allOneTiming && !anyFloat) {
    ctx.layout_ = kIntervalLayout;
    std::byte* base = static_cast<std::byte*>(static_cast<void*>(ctx.groups_));
    for (int g = 0; g < numGroups; ++g) {
      new (base + sizeof(IntervalState) * static_cast<size_t>(g)) IntervalState{nan, nan, 0.f, 0};
    }
  } else if (allOneTiming) {
    ctx.layout_ = kOneTimingLayout;
    std::byte* base = static_cast<std::byte*>(static_cast<void*>(ctx.groups_));
    for (int g = 0; g < numGroups; ++g) {
      auto* st = new (base + sizeof(detail::OneTimingGroupState) * static_cast<size_t>(g)) detail::OneTimingGroupState;
      st->interval = {nan, nan, 0.f, 0};
    }
  } else {
    ctx.layout_ = kFullLayout;
    for (int g = 0; g < numGroups; ++g) {
      detail::SamplingGroupState& st = *new (ctx.groups_ + g) detail::SamplingGroupState;
      st.within[0] = st.within[1] = nan;
      for (auto& lanes : st.begin) std::fill(std::begin(lanes), std::end(lanes), nan);
      for (auto& lanes : st.end) std::fill(std::begin(lanes), std::end(lanes), nan);
      for (auto& lanes : st.cursor) std::fill(std::begin(lanes), std::end(lanes), 0u);
      st.sharedLanes = 0;
      const AnimationChannelGroup* ch = animation.channels_ + static_cast<size_t>(g) * 3;
      for (int c = 0; c < 3; ++c)
        if (ch[c].flags & AnimationChannelGroup::kSharedTiming) st.sharedLanes |= 0xF << (4 * c);
      if (oneTiming(ch)) st.sharedLanes |= kOneTiming;
      ctx.ownTiming_ = ctx.ownTiming_ || (st.sharedLanes & 0xFFF) != 0xFFF;
    }
  }
  ctx.timeCursor_ = 0;
  ctx.lastRatio_ = 0.f;
  ctx.boundSerial_ = animation.serial_;
}

bool SamplingJob::Run() const {
  if (!Validate()) return false;
  const int numGroups = static_cast<int>(std::min(output.size(), static_cast<size_t>(animation->NumSoaTracks())));
  if (numGroups == 0) return true;

  SamplingContext& ctx = *context;
  if (ctx.boundSerial_ != animation->serial_) Bind(ctx, *animation);

  // NaN samples the end, as the header promises.
  const float r = std::isnan(ratio) ? 1.f : std::clamp(ratio, 0.f, 1.f);
  const auto run = [&](auto index) {
    using Index = decltype(index);
    Sampler<Index> sampler{animation->channels_, animation->timeRatios_, animation->numTimes_,
                           reinterpret_cast<const Index*>(animation->timeIndices_), animation->keys_, r,
                           &ctx.timeCursor_};
    sampler.backwards = r < ctx.lastRatio_;
    sampler.Run(ctx.groups_, static_cast<Layout>(ctx.layout_), output, numGroups, ctx.ownTiming_);
  };
  switch (animation->timeIndexBytes_) {
    case 1: run(uint8_t{}); break;
    case 2: run(uint16_t{}); break;
    default: run(uint32_t{}); break;
  }
  ctx.lastRatio_ = r;
  return true;
}

}  // namespace Rig
