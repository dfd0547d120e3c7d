#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <span>
#include <vector>

#include "Rig/AnimationBuilder.h"
#include "Rig/SamplingJob.h"
#include "Rig/SkeletonBuilder.h"
#include "Rig/Transform.h"
#include "support/AllocationCounter.h"
#include "support/Workload.h"

namespace {

using Rig::Animation;
using Rig::AnimationBuilder;
using Rig::Float3;
using Rig::Quaternion;
using Rig::RawAnimation;
using Rig::SamplingContext;
using Rig::SamplingJob;
using Rig::SoaTransform;
using Rig::Transform;

constexpr float kPi = 3.14159265f;

// ---------------------------------------------------------------------------------------------
// A straightforward sampler of the raw clip: binary search over the keys in seconds, end keys
// held, exact lerp, and shortest-path normalised lerp of the normalised rotation keys.

template <typename Key, typename Value, typename Blend>
Value SampleKeys(const std::vector<Key>& keys, double time, Value identity, Blend blend) {
  if (keys.empty()) return identity;
  if (keys.size() == 1 || time <= keys.front().time) return keys.front().value;
  if (time >= keys.back().time) return keys.back().value;
  const auto next = std::upper_bound(keys.begin(), keys.end(), time,
                                     [](double t, const Key& k) { return t < static_cast<double>(k.time); });
  const Key& a = *(next - 1);
  const Key& b = *next;
  return blend(a.value, b.value, (time - a.time) / (static_cast<double>(b.time) - a.time));
}

Float3 LerpExact(Float3 a, Float3 b, double t) {
  const auto l = [t](float x, float y) { return static_cast<float>(x * (1.0 - t) + y * t); };
  return {l(a.x, b.x), l(a.y, b.y), l(a.z, b.z)};
}

Transform ReferenceSample(const RawAnimation& raw, int track, float ratio) {
  const RawAnimation::JointTrack& t = raw.tracks[static_cast<size_t>(track)];
  const double time = static_cast<double>(ratio) * raw.duration;
  const auto nlerp = [](Quaternion a, Quaternion b, double s) {
    return Rig::NLerp(Rig::Normalize(a), Rig::Normalize(b), static_cast<float>(s));
  };
  return {SampleKeys(t.translations, time, Float3::Zero(), LerpExact),
          Rig::Normalize(SampleKeys(t.rotations, time, Quaternion::Identity(), nlerp)),
          SampleKeys(t.scales, time, Float3::One(), LerpExact)};
}

// Angle in radians between two orientations, accurate near zero (unlike an acos of the dot).
double AngleRad(Quaternion a, Quaternion b) {
  const Quaternion d = Rig::Conjugate(a) * b;
  const double v = std::sqrt(double{d.x} * d.x + double{d.y} * d.y + double{d.z} * d.z);
  return 2.0 * std::atan2(v, std::fabs(double{d.w}));
}

double MaxDifference(Float3 a, Float3 b) {
  return std::max({std::fabs(double{a.x} - b.x), std::fabs(double{a.y} - b.y), std::fabs(double{a.z} - b.z)});
}

Transform Lane(std::span<const SoaTransform> pose, int track) {
  const SoaTransform& soa = pose[static_cast<size_t>(track / 4)];
  return {Rig::GetLane(soa.translation, track % 4), Rig::GetLane(soa.rotation, track % 4),
          Rig::GetLane(soa.scale, track % 4)};
}

// The format's bound: 5e-5 of quantisation plus float rounding relative to the magnitude.
template <typename Key>
double Float3Tolerance(const std::vector<Key>& keys) {
  float magnitude = 1.f;
  for (const Key& k : keys) magnitude = std::max({magnitude, std::fabs(k.value.x), std::fabs(k.value.y), std::fabs(k.value.z)});
  return 1e-4 + 5e-7 * magnitude;
}
constexpr double kRotationTolerance = 1.2e-4;  // radians

// Samples every track at each ratio with one kept context and compares with the reference.
void ExpectMatchesReference(const RawAnimation& raw, const Animation& animation, const std::vector<float>& ratios) {
  SamplingContext context(animation.NumTracks());
  std::vector<SoaTransform> pose(static_cast<size_t>(animation.NumSoaTracks()));
  std::vector<double> translationTolerance, scaleTolerance;
  for (const RawAnimation::JointTrack& t : raw.tracks) {
    translationTolerance.push_back(Float3Tolerance(t.translations));
    scaleTolerance.push_back(Float3Tolerance(t.scales));
  }
  int failures = 0;
  for (float ratio : ratios) {
    ASSERT_TRUE((SamplingJob{&animation, &context, ratio, pose}.Run()));
    for (int track = 0; track < raw.NumTracks() && failures < 10; ++track) {
      const Transform expected = ReferenceSample(raw, track, ratio), actual = Lane(pose, track);
      const size_t i = static_cast<size_t>(track);
      const bool ok = MaxDifference(actual.translation, expected.translation) <= translationTolerance[i] &&
                      AngleRad(actual.rotation, expected.rotation) <= kRotationTolerance &&
                      MaxDifference(actual.scale, expected.scale) <= scaleTolerance[i];
      if (!ok) {
        ++failures;
        ADD_FAILURE() << "track " << track << " ratio " << ratio << ": translation error "
                      << MaxDifference(actual.translation, expected.translation) << ", rotation error "
                      << AngleRad(actual.rotation, expected.rotation) << ", scale error "
                      << MaxDifference(actual.scale, expected.scale);
      }
    }
  }
}

// 13 tracks: four baked at 30 Hz on one timing, the rest with their own key times and counts
// (including none and one), translations far from the origin, and rotation keys unnormalised,
// in random hemispheres, sometimes far apart.
RawAnimation RandomClip(uint64_t seed) {
  test::SplitMix64 rng(seed);
  RawAnimation raw;
  raw.duration = 3.f;
  raw.tracks.resize(13);
  const auto randomTimes = [&](int count) {
    std::vector<float> times;
    if (count == 0) return times;
    float t = rng.Uniform(0.f, 0.3f);
    for (int k = 0; k < count && t <= raw.duration; ++k) {
      times.push_back(t);
      t += rng.Uniform(0.01f, 2.f * raw.duration / static_cast<float>(count));
    }
    return times;
  };
  const int counts[] = {0, 1, 2, 3, 7, 25, 60};
  Quaternion q = Quaternion::Identity();
  for (int track = 0; track < 13; ++track) {
    RawAnimation::JointTrack& t = raw.tracks[static_cast<size_t>(track)];
    std::vector<float> times[3];
    for (std::vector<float>& channel : times) {
      if (track < 4) {
        for (int k = 0; k <= 90; ++k) channel.push_back(static_cast<float>(k) / 30.f);
      } else {
        channel = randomTimes(counts[rng.Next() % 7]);
      }
    }
    Float3 offset{0, 0, 0}, span{1, 1, 1};
    if (track == 9) offset = {1000.f, -1000.f, 1000.f};  // small motion far out
    if (track == 10) span = {1000.f, 500.f, 1000.f};     // motion across 0..1000
    if (track == 11) offset = {1e6f, -1e6f, 1e6f};
    for (float time : times[0])
      t.translations.push_back({time, offset + Float3{rng.Uniform(0, span.x), rng.Uniform(-span.y, 0), rng.Uniform(0, span.z)}});
    for (float time : times[1]) {
      const bool jump = rng.NextFloat() < 0.1f;
      const float step = jump ? 2.5f : 0.3f;
      q = Rig::Normalize(q * Rig::QuaternionFromEuler(rng.Uniform(-step, step), rng.Uniform(-step, step), rng.Uniform(-step, step)));
      const float length = rng.Uniform(0.5f, 2.f), sign = rng.NextFloat() < 0.5f ? -1.f : 1.f;
      t.rotations.push_back({time, {q.x * length * sign, q.y * length * sign, q.z * length * sign, q.w * length * sign}});
    }
    for (float time : times[2]) t.scales.push_back({time, {rng.Uniform(0.5f, 1.5f), rng.Uniform(0.5f, 1.5f), rng.Uniform(0.5f, 1.5f)}});
  }
  return raw;
}

// Playback forwards in small steps, random jumps either way, playback backwards, and every key
// time of the first `keyedTracks` tracks exactly.
std::vector<float> TestRatios(const RawAnimation& raw, size_t keyedTracks) {
  std::vector<float> ratios;
  for (int i = 0; i <= 500; ++i) ratios.push_back(static_cast<float>(i) / 500.f);
  test::SplitMix64 rng(99);
  for (int i = 0; i < 300; ++i) ratios.push_back(rng.NextFloat());
  for (int i = 300; i >= 0; --i) ratios.push_back(static_cast<float>(i) / 300.f);
  for (size_t i = 0; i < std::min(keyedTracks, raw.tracks.size()); ++i) {
    const RawAnimation::JointTrack& t = raw.tracks[i];
    for (const auto& k : t.translations) ratios.push_back(k.time / raw.duration);
    for (const auto& k : t.rotations) ratios.push_back(k.time / raw.duration);
  }
  return ratios;
}

TEST(SamplingJob, MatchesTheReferenceOnRandomClips) {
  for (uint64_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    const RawAnimation raw = RandomClip(seed);
    const auto animation = AnimationBuilder::Build(raw);
    ASSERT_NE(animation, nullptr);
    ExpectMatchesReference(raw, *animation, TestRatios(raw, raw.tracks.size()));
  }
}

TEST(SamplingJob, MatchesTheReferenceOnTheBenchmarkClip) {
  const auto skeleton = Rig::SkeletonBuilder::Build(test::MakeHumanoidSkeleton(67));
  const RawAnimation raw = test::MakeBenchmarkClip(*skeleton);
  const auto animation = AnimationBuilder::Build(raw);
  ASSERT_NE(animation, nullptr);
  // Every channel of the clip shares the 30 Hz key times of track 0.
  ExpectMatchesReference(raw, *animation, TestRatios(raw, 1));
}

// A clip whose channels all have key times of their own (as a key reducer leaves it), played at
// 60 frames per second: a kept context, which steps each lane on to its next key, gives bit for
// bit what a fresh search gives, and both match the reference.
TEST(SamplingJob, ForwardPlaybackOfOwnKeyTimesEqualsAFreshSearch) {
  const auto skeleton = Rig::SkeletonBuilder::Build(test::MakeHumanoidSkeleton(32));
  const RawAnimation raw = test::ThinnedClip(test::MakeBenchmarkClip(*skeleton));
  const auto animation = AnimationBuilder::Build(raw);
  ASSERT_NE(animation, nullptr);
  SamplingContext kept(animation->NumTracks()), fresh(animation->NumTracks());
  std::vector<SoaTransform> stepped(static_cast<size_t>(animation->NumSoaTracks()));
  std::vector<SoaTransform> searched(stepped.size());
  std::vector<float> ratios;
  for (int frame = 0; frame <= 600; ++frame) {
    const float ratio = static_cast<float>(frame) / 600.f;
    ratios.push_back(ratio);
    ASSERT_TRUE((SamplingJob{animation.get(), &kept, ratio, stepped}.Run()));
    fresh.Invalidate();
    ASSERT_TRUE((SamplingJob{animation.get(), &fresh, ratio, searched}.Run()));
    ASSERT_EQ(std::memcmp(stepped.data(), searched.data(), stepped.size() * sizeof(SoaTransform)), 0)
        << "frame " << frame;
  }
  ExpectMatchesReference(raw, *animation, ratios);
}

// Groups of every timing kind side by side, on a skeleton wide enough that the sampler takes its
// groups in several runs: all channels on one key-time sequence, translation and scale sharing
// one while the rotation has its own, and every channel on key times of its own; and clips whose
// groups all have one timing, with keys stored as 16-bit integers or, for motion too wide for
// them, as float32, and on one sequence of key times or on one per group. Forward playback, jumps either way, exact key times, the ends, clips of
// other layouts sampled with the same context between frames, outputs smaller than the clip and
// a Resize: a kept context gives bit for bit what a fresh search gives, and both match the
// reference.
TEST(SamplingJob, KeptContextEqualsAFreshSearchForEveryTimingKind) {
  const auto skeleton = Rig::SkeletonBuilder::Build(test::MakeHumanoidSkeleton(150));
  const auto variants = [](const RawAnimation& uniform) {
    const RawAnimation thinned = test::ThinnedClip(uniform);
    RawAnimation mixed = uniform;
    for (size_t j = 0; j < mixed.tracks.size(); ++j) {
      // By group of four: one sequence, own rotation times, all own, and lanes of either kind.
      const size_t kind = (j / 4) % 4;
      if (kind == 1) mixed.tracks[j].rotations = thinned.tracks[j].rotations;
      if (kind == 2 || (kind == 3 && j % 2 == 1)) mixed.tracks[j] = thinned.tracks[j];
    }
    // One timing everywhere, but some tracks sweep 40 units: too wide for 16-bit keys.
    RawAnimation wide = uniform;
    for (size_t j = 0; j < wide.tracks.size(); j += 7)
      for (auto& k : wide.tracks[j].translations) k.value.x = k.value.x * 1000.f;
    // One timing per group, but groups on different sequences: every key, every second, every third.
    RawAnimation perGroup = uniform;
    for (size_t j = 0; j < perGroup.tracks.size(); ++j) {
      const size_t every = 1 + (j / 4) % 3;
      const auto keep = [&](auto& keys) {
        std::remove_reference_t<decltype(keys)> kept;
        for (size_t k = 0; k < keys.size(); ++k)
          if (k % every == 0 || k + 1 == keys.size()) kept.push_back(keys[k]);
        keys = kept;
      };
      keep(perGroup.tracks[j].translations);
      keep(perGroup.tracks[j].rotations);
      keep(perGroup.tracks[j].scales);
    }
    return std::vector<RawAnimation>{uniform, thinned, mixed, wide, perGroup};
  };
  const std::vector<RawAnimation> raws = variants(test::MakeBenchmarkClip(*skeleton));
  const char* names[] = {"uniform", "thinned", "mixed", "wide", "one timing per group"};
  std::vector<std::unique_ptr<Animation>> others;
  for (const RawAnimation& raw : variants(test::MakeBenchmarkClip(*skeleton, 7))) {
    others.push_back(AnimationBuilder::Build(raw));
    ASSERT_NE(others.back(), nullptr);
  }
  std::vector<float> ratios;
  for (int frame = 0; frame <= 700; ++frame) ratios.push_back(static_cast<float>(frame % 600) / 600.f);
  test::SplitMix64 rng(31);
  for (int i = 0; i < 200; ++i) {
    ratios.push_back(rng.NextFloat());
    ratios.push_back(ratios.back() + 1.f / 600.f);
  }
  for (const auto& k : raws[1].tracks[5].rotations) ratios.push_back(k.time / raws[1].duration);
  for (float r : {1.f, 0.f, 1.f, std::nextafter(1.f, 0.f), 2.f, -1.f, std::numeric_limits<float>::quiet_NaN(), 0.5f})
    ratios.push_back(r);

  for (size_t v = 0; v < raws.size(); ++v) {
    const RawAnimation& raw = raws[v];
    SCOPED_TRACE(names[v]);
    const auto animation = AnimationBuilder::Build(raw);
    ASSERT_NE(animation, nullptr);
    SamplingContext kept(animation->NumTracks()), fresh(animation->NumTracks());
    std::vector<SoaTransform> stepped(static_cast<size_t>(animation->NumSoaTracks()));
    std::vector<SoaTransform> searched(stepped.size()), scratch(stepped.size());
    const std::span<SoaTransform> firstGroups = std::span(stepped).first(stepped.size() / 3);
    for (size_t i = 0; i < ratios.size(); ++i) {
      // Before some frames the first groups alone jump elsewhere, and the rest stay behind.
      if (i % 89 == 3) {
        ASSERT_TRUE((SamplingJob{animation.get(), &kept, rng.NextFloat(), firstGroups}.Run()));
      }
      if (i == ratios.size() / 2) kept.Resize(animation->NumTracks() + 5);
      ASSERT_TRUE((SamplingJob{animation.get(), &kept, ratios[i], stepped}.Run()));
      fresh.Invalidate();
      ASSERT_TRUE((SamplingJob{animation.get(), &fresh, ratios[i], searched}.Run()));
      ASSERT_EQ(std::memcmp(stepped.data(), searched.data(), stepped.size() * sizeof(SoaTransform)), 0)
          << "sample " << i << " at ratio " << ratios[i];
      if (i % 97 == 0) {
        const Animation& other = *others[(i / 97) % others.size()];
        ASSERT_TRUE((SamplingJob{&other, &kept, ratios[i], scratch}.Run()));
      }
    }
    std::vector<float> finite;  // the reference knows no NaN ratio
    std::copy_if(ratios.begin(), ratios.end(), std::back_inserter(finite), [](float r) { return !std::isnan(r); });
    ExpectMatchesReference(raw, *animation, finite);
  }
}

// Small clips whose every channel has the same key times (each group then has one timing): a
// single key, two keys over groups filled with padding tracks, keys a denormal and an ulp apart,
// and motion far from the origin, wide enough to store float32 keys. A kept context equals a
// fresh search bit for bit, and both match the reference.
TEST(SamplingJob, ClipsOfOneTimingEverywhereEqualAFreshSearchAndTheReference) {
  struct Case {
    const char* name;
    int tracks;
    std::vector<float> times;
    Float3 offset, span;
  };
  const float tiny = std::numeric_limits<float>::denorm_min();
  const Case cases[] = {{"a single key", 1, {0.f}, {0, 0, 0}, {1, 1, 1}},
                        {"two keys, padded groups", 5, {0.f, 2.f}, {0, 0, 0}, {1, 1, 1}},
                        {"keys a denormal and an ulp apart", 9, {0.f, 2.f * tiny, 0.6f, std::nextafter(0.6f, 1.f), 2.f}, {0, 0, 0}, {1, 1, 1}},
                        {"wide motion far out", 6, {0.f, 0.5f, 1.25f, 2.f}, {1e5f, -1e5f, 3e4f}, {200.f, 50.f, 10.f}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::SplitMix64 rng(17);
    RawAnimation raw;
    raw.duration = 2.f;
    raw.tracks.resize(static_cast<size_t>(c.tracks));
    for (RawAnimation::JointTrack& t : raw.tracks) {
      for (float time : c.times) {
        t.translations.push_back({time, c.offset + Float3{rng.Uniform(0, c.span.x), rng.Uniform(0, c.span.y), rng.Uniform(0, c.span.z)}});
        t.rotations.push_back({time, Rig::QuaternionFromEuler(rng.Uniform(-2, 2), rng.Uniform(-2, 2), rng.Uniform(-2, 2))});
        t.scales.push_back({time, {rng.Uniform(0.5f, 2.f), rng.Uniform(0.5f, 2.f), rng.Uniform(0.5f, 2.f)}});
      }
    }
    const auto animation = AnimationBuilder::Build(raw);
    ASSERT_NE(animation, nullptr);
    std::vector<float> ratios = TestRatios(raw, 1);
    for (float time : c.times) ratios.push_back(time / raw.duration);
    SamplingContext kept(animation->NumTracks()), fresh(animation->NumTracks());
    std::vector<SoaTransform> stepped(static_cast<size_t>(animation->NumSoaTracks())), searched(stepped.size());
    for (size_t i = 0; i < ratios.size(); ++i) {
      ASSERT_TRUE((SamplingJob{animation.get(), &kept, ratios[i], stepped}.Run()));
      fresh.Invalidate();
      ASSERT_TRUE((SamplingJob{animation.get(), &fresh, ratios[i], searched}.Run()));
      ASSERT_EQ(std::memcmp(stepped.data(), searched.data(), stepped.size() * sizeof(SoaTransform)), 0)
          << "sample " << i << " at ratio " << ratios[i];
    }
    ExpectMatchesReference(raw, *animation, ratios);
  }
}

// More distinct key times than 16-bit indices can address.
TEST(SamplingJob, MatchesTheReferenceWithSeventyThousandKeyTimes) {
  RawAnimation raw;
  raw.duration = 70.f;
  raw.tracks.resize(2);
  for (int k = 0; k <= 70000; ++k) {
    const float time = static_cast<float>(k) / 1000.f;
    raw.tracks[0].translations.push_back({time, {std::sin(time), std::cos(3.f * time), 0.f}});
  }
  for (int k = 0; k < 700; ++k) {
    const float time = (static_cast<float>(k) + 0.5f) / 10.f;
    raw.tracks[1].rotations.push_back({time, Rig::QuaternionFromEuler(std::sin(time), 0.f, time)});
  }
  const auto animation = AnimationBuilder::Build(raw);
  ASSERT_NE(animation, nullptr);
  std::vector<float> ratios = TestRatios(raw, 0);
  for (int k = 0; k < 1000; ++k) ratios.push_back(static_cast<float>(k * 70) / 70000.f);
  ExpectMatchesReference(raw, *animation, ratios);
}

TEST(SamplingJob, LargeValuesStayFinite) {
  RawAnimation raw;
  raw.duration = 1.f;
  raw.tracks.resize(1);
  raw.tracks[0].translations = {{0.f, {1e6f, -3e38f, 1e30f}}, {1.f, {-1e6f, 3e38f, -1e30f}}};
  raw.tracks[0].scales = {{0.f, {1e6f, 1e6f, 1e6f}}, {1.f, {1e6f + 64.f, 1e6f, 1e6f}}};
  const auto animation = AnimationBuilder::Build(raw);
  ASSERT_NE(animation, nullptr);
  SamplingContext context(4);
  SoaTransform pose[1];
  for (float ratio : {0.f, 0.25f, 0.5f, 1.f}) {
    SCOPED_TRACE(ratio);
    ASSERT_TRUE((SamplingJob{animation.get(), &context, ratio, pose}.Run()));
    const Transform s = Lane(pose, 0), expected = ReferenceSample(raw, 0, ratio);
    EXPECT_TRUE(std::isfinite(s.translation.x) && std::isfinite(s.translation.y) && std::isfinite(s.translation.z));
    EXPECT_NEAR(s.translation.x, expected.translation.x, 0.25f);
    EXPECT_NEAR(s.scale.x, expected.scale.x, 0.25f);
  }
}

// Keys so close that the reciprocal of their span overflows must not turn a key into NaN.
TEST(SamplingJob, KeysADenormalApartStayExact) {
  const float tiny = std::numeric_limits<float>::denorm_min();
  RawAnimation raw;
  raw.duration = 1.f;
  raw.tracks.resize(1);
  raw.tracks[0].translations = {{0.f, {0, 0, 0}}, {tiny, {1, 1, 1}}, {1.f, {2, 2, 2}}};
  const auto animation = AnimationBuilder::Build(raw);
  ASSERT_NE(animation, nullptr);
  SamplingContext context(4);
  SoaTransform pose[1];
  for (const auto& [ratio, x] : {std::pair{0.f, 0.f}, std::pair{tiny, 1.f}, std::pair{0.5f, 1.5f}}) {
    SCOPED_TRACE(ratio);
    ASSERT_TRUE((SamplingJob{animation.get(), &context, ratio, pose}.Run()));
    EXPECT_NEAR(Lane(pose, 0).translation.x, x, 1e-4f);
  }
}

TEST(SamplingJob, HandComputedInterpolation) {
  RawAnimation raw;
  raw.duration = 1.f;
  raw.tracks.resize(1);
  raw.tracks[0].translations = {{0.f, {0, 0, 0}}, {1.f, {4, -8, 2}}};
  raw.tracks[0].rotations = {{0.f, Quaternion::Identity()}, {1.f, Rig::QuaternionFromAxisAngle({0, 0, 1}, kPi / 2)}};
  const auto animation = AnimationBuilder::Build(raw);
  ASSERT_NE(animation, nullptr);
  SamplingContext context(4);
  SoaTransform pose[1];
  ASSERT_TRUE((SamplingJob{animation.get(), &context, 0.25f, pose}.Run()));
  const Transform quarter = Lane(pose, 0);
  EXPECT_NEAR(quarter.translation.x, 1.f, 1e-4f);
  EXPECT_NEAR(quarter.translation.y, -2.f, 1e-4f);
  EXPECT_NEAR(quarter.translation.z, 0.5f, 1e-4f);
  ASSERT_TRUE((SamplingJob{animation.get(), &context, 0.5f, pose}.Run()));
  const Quaternion half = Lane(pose, 0).rotation;  // 45 degrees about Z
  EXPECT_NEAR(half.x, 0.f, 1e-4f);
  EXPECT_NEAR(half.y, 0.f, 1e-4f);
  EXPECT_NEAR(half.z, std::sin(kPi / 8), 1e-4f);
  EXPECT_NEAR(half.w, std::cos(kPi / 8), 1e-4f);
}

RawAnimation RampClip(int tracks) {
  RawAnimation raw;
  raw.duration = 2.f;
  raw.tracks.resize(static_cast<size_t>(tracks));
  for (int i = 0; i < tracks; ++i)
    raw.tracks[static_cast<size_t>(i)].translations = {{0.f, {static_cast<float>(i), 0, 0}},
                                                       {2.f, {static_cast<float>(i), 1, 0}}};
  return raw;
}

// A lane whose channels share their key times with another channel of the same track, in a group
// whose other lanes hold no keys: each channel must still find its own interval.
TEST(SamplingJob, ChannelsSharingKeyTimesInASparseGroup) {
  const Rig::Quaternion turn = Rig::QuaternionFromAxisAngle({0, 0, 1}, 0.5f);
  struct Case { const char* name; std::vector<float> translationTimes; bool everyLane; };
  const Case cases[] = {{"same times as the rotation, one lane", {0.f, 1.f}, false},
                        {"other times, one lane", {0.f, 0.5f, 1.f}, false},
                        {"same times, every lane", {0.f, 1.f}, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig::RawAnimation raw;
    raw.duration = 1.f;
    raw.tracks.resize(4);
    for (size_t lane = c.everyLane ? 0 : 3; lane < 4; ++lane) {
      for (const float t : c.translationTimes) raw.tracks[lane].translations.push_back({t, {t, 2 * t, 3 * t}});
      raw.tracks[lane].rotations = {{0.f, Rig::Quaternion::Identity()}, {1.f, turn}};
    }
    const auto clip = Rig::AnimationBuilder::Build(raw);
    ASSERT_NE(clip, nullptr);
    Rig::SamplingContext context(clip->NumTracks());
    std::vector<Rig::SoaTransform> out(1);
    for (const float ratio : {0.5f, 0.25f, 0.75f}) {
      ASSERT_TRUE((Rig::SamplingJob{clip.get(), &context, ratio, out}.Run()));
      const Rig::Quaternion q = Rig::GetLane(out[0].rotation, 3);
      EXPECT_LT(Rig::AngleBetween(q, Rig::QuaternionFromAxisAngle({0, 0, 1}, 0.5f * ratio)), 1e-3f) << ratio;
      EXPECT_NEAR(Rig::GetLane(out[0].translation, 3).y, 2 * ratio, 1e-4f) << ratio;
    }
  }
}

TEST(SamplingJob, ClampsTheRatio) {
  const auto animation = AnimationBuilder::Build(RampClip(1));
  ASSERT_NE(animation, nullptr);
  struct Case {
    float ratio;
    float y;
  };
  const Case cases[] = {{-1.f, 0.f}, {2.f, 1.f}, {std::numeric_limits<float>::quiet_NaN(), 1.f},
                        {-std::numeric_limits<float>::infinity(), 0.f}, {std::numeric_limits<float>::infinity(), 1.f}};
  SamplingContext context(4);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ratio);
    SoaTransform pose[1];
    ASSERT_TRUE((SamplingJob{animation.get(), &context, c.ratio, pose}.Run()));
    EXPECT_NEAR(Lane(pose, 0).translation.y, c.y, 1e-5f);
  }
}

std::vector<SoaTransform> Sentinels(size_t n) {
  std::vector<SoaTransform> v(n);
  std::memset(static_cast<void*>(v.data()), 0x5A, n * sizeof(SoaTransform));
  return v;
}
bool IsSentinel(const SoaTransform& t) {
  const SoaTransform s = Sentinels(1)[0];
  return std::memcmp(&t, &s, sizeof t) == 0;
}

TEST(SamplingJob, RefusesUnusableInputAndLeavesTheOutputUntouched) {
  const auto five = AnimationBuilder::Build(RampClip(5));  // two SoA groups
  ASSERT_NE(five, nullptr);
  SamplingContext big(8), small(4);
  std::vector<SoaTransform> out = Sentinels(2);
  struct Case {
    const char* name;
    SamplingJob job;
  };
  const Case cases[] = {
      {"no animation", {nullptr, &big, 0.5f, out}},
      {"no context", {five.get(), nullptr, 0.5f, out}},
      {"empty output", {five.get(), &big, 0.5f, {}}},
      {"context too small", {five.get(), &small, 0.5f, out}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.job.Validate());
    EXPECT_FALSE(c.job.Run());
    EXPECT_TRUE(IsSentinel(out[0]) && IsSentinel(out[1]));
  }
  EXPECT_TRUE((SamplingJob{five.get(), &big, 0.5f, out}.Validate()));
}

TEST(SamplingJob, ZeroTrackAnimationSucceedsAndWritesNothing) {
  RawAnimation raw;
  raw.duration = 1.f;
  const auto empty = AnimationBuilder::Build(raw);
  ASSERT_NE(empty, nullptr);
  std::vector<SoaTransform> out = Sentinels(1);
  SamplingContext none;
  EXPECT_TRUE((SamplingJob{empty.get(), &none, 0.5f, out}.Run()));
  EXPECT_TRUE(IsSentinel(out[0]));
}

TEST(SamplingJob, WritesOnlyTheRecordsBothSidesHave) {
  const RawAnimation raw = RampClip(9);  // three SoA groups
  const auto animation = AnimationBuilder::Build(raw);
  ASSERT_NE(animation, nullptr);
  SamplingContext context(9);
  struct Case {
    size_t spanSize;
    size_t written;
  };
  for (const Case c : {Case{5, 3}, Case{2, 2}}) {
    SCOPED_TRACE(c.spanSize);
    std::vector<SoaTransform> buffer = Sentinels(5);
    ASSERT_TRUE((SamplingJob{animation.get(), &context, 0.5f, std::span(buffer).first(c.spanSize)}.Run()));
    for (size_t g = 0; g < buffer.size(); ++g) {
      SCOPED_TRACE(g);
      EXPECT_EQ(IsSentinel(buffer[g]), g >= c.written);
    }
    for (int track = 0; track < static_cast<int>(c.written) * 4 && track < 9; ++track)
      EXPECT_NEAR(Lane(buffer, track).translation.x, static_cast<float>(track), 1e-4f);
  }
}

TEST(SamplingJob, OneContextAlternatingBetweenClips) {
  const RawAnimation rawA = RandomClip(7), rawB = RandomClip(8);
  const auto a = AnimationBuilder::Build(rawA), b = AnimationBuilder::Build(rawB);
  ASSERT_TRUE(a && b);
  SamplingContext context(16);
  std::vector<SoaTransform> pose(4);
  for (int i = 0; i <= 60; ++i) {
    const float ratio = static_cast<float>(i) / 60.f;
    for (const auto& [raw, animation] : {std::pair{&rawA, a.get()}, std::pair{&rawB, b.get()}}) {
      ASSERT_TRUE((SamplingJob{animation, &context, ratio, pose}.Run()));
      for (int track = 0; track < 9; ++track) {
        const Transform expected = ReferenceSample(*raw, track, ratio);
        EXPECT_LE(MaxDifference(Lane(pose, track).translation, expected.translation), 1e-3) << track << " " << ratio;
        EXPECT_LE(AngleRad(Lane(pose, track).rotation, expected.rotation), kRotationTolerance) << track << " " << ratio;
      }
    }
  }
}

// A freed clip's successor often lands at the same address; the context must notice anyway.
TEST(SamplingJob, ContextNoticesARebuiltClip) {
  SamplingContext context(4);
  SoaTransform pose[1];
  std::unique_ptr<Animation> animation;
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    RawAnimation raw = RampClip(1);
    raw.tracks[0].translations[0].value.x = raw.tracks[0].translations[1].value.x = static_cast<float>(i);
    animation.reset();
    animation = AnimationBuilder::Build(raw);
    ASSERT_NE(animation, nullptr);
    ASSERT_TRUE((SamplingJob{animation.get(), &context, 0.5f, pose}.Run()));
    EXPECT_NEAR(Lane(pose, 0).translation.x, static_cast<float>(i), 1e-4f);
  }
}

TEST(SamplingJob, ContextCapacityIsInSoaGroups) {
  SamplingContext none, five(5);
  EXPECT_EQ(none.MaxSoaTracks(), 0);
  EXPECT_EQ(five.MaxSoaTracks(), 2);
  EXPECT_EQ(five.MaxTracks(), 8);
  EXPECT_GT(five.Size(), none.Size());
  five.Resize(1);
  EXPECT_EQ(five.MaxSoaTracks(), 1);
  const auto animation = AnimationBuilder::Build(RampClip(5));
  std::vector<SoaTransform> out(2);
  EXPECT_FALSE((SamplingJob{animation.get(), &five, 0.f, out}.Run()));
  five.Resize(8);
  EXPECT_TRUE((SamplingJob{animation.get(), &five, 0.f, out}.Run()));
}

TEST(SamplingJob, RunDoesNotAllocate) {
  const auto skeleton = Rig::SkeletonBuilder::Build(test::MakeHumanoidSkeleton(67));
  const RawAnimation raw = RandomClip(5);
  const auto clip = AnimationBuilder::Build(test::MakeBenchmarkClip(*skeleton)), other = AnimationBuilder::Build(raw);
  ASSERT_TRUE(clip && other);
  SamplingContext context(clip->NumTracks());
  std::vector<SoaTransform> pose(static_cast<size_t>(clip->NumSoaTracks()));
  test::SplitMix64 rng(3);
  test::AllocationScope scope;
  int sampled = 0;
  for (int i = 0; i < 200; ++i) {
    // Forward steps, random jumps and rebinding.
    sampled += SamplingJob{i % 50 == 0 ? other.get() : clip.get(), &context, i % 3 ? static_cast<float>(i) / 200.f : rng.NextFloat(), pose}.Run();
  }
  EXPECT_EQ(scope.Count(), 0u);
  EXPECT_EQ(sampled, 200);  // a job that refuses its input allocates nothing either
}

}  // namespace
