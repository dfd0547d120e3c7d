/*
 * Tests float tracks from raw keyframes to sampled values. The build test turns tables of raw keys
 * into runtime tracks and compares ratios, values and step flags with lists written by hand, or
 * expects a null track where the keys fail validation. The sampling tests read built tracks, first
 * against exact hand values, then on long random tracks against a plain scan over the same raw
 * keys. A last test pins the byte size a track reports.
 */
#include "Rig/FloatTrack.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "support/AllocationCounter.h"
#include "support/Workload.h"

namespace {

using Rig::FloatTrack;
using Rig::FloatTrackBuilder;
using Rig::RawFloatTrack;
using Rig::SampleFloatTrack;
using Rig::TrackInterpolation;

constexpr TrackInterpolation kStep = TrackInterpolation::Step;
constexpr TrackInterpolation kLinear = TrackInterpolation::Linear;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

RawFloatTrack Raw(std::vector<RawFloatTrack::Keyframe> keys) {
  RawFloatTrack raw;
  raw.keyframes = std::move(keys);
  return raw;
}

// ASSERT macros need a function that returns void, so a null track is recorded here as a non-fatal
// failure and still returned. Callers check again with ASSERT_NE before they dereference it.
std::unique_ptr<FloatTrack> BuildOrFail(const RawFloatTrack& raw) {
  std::unique_ptr<FloatTrack> track = FloatTrackBuilder::Build(raw);
  EXPECT_NE(track, nullptr);
  return track;
}

struct BuildCase {
  const char* name;
  std::vector<RawFloatTrack::Keyframe> raw;
  bool valid;
  std::vector<RawFloatTrack::Keyframe> built;  // expected runtime keys, in order
};

// A single key becomes one linear key at ratio 0, whatever its own ratio and interpolation. With
// more keys, a missing end is filled by a linear key that repeats the nearest value, so keys at
// 0.25 and 0.75 with values 1 and 2 gain a 1 at ratio 0 and a 2 at ratio 1. Ratios must rise
// strictly within [0, 1].
TEST(FloatTrackBuilder, BuildsEndKeysOrRefuses) {
  const BuildCase cases[] = {
      {"no keys", {}, true, {}},
      {"one step key mid-clip", {{kStep, 0.4f, 5.f}}, true, {{kLinear, 0.f, 5.f}}},
      {"one key at 1", {{kLinear, 1.f, -2.f}}, true, {{kLinear, 0.f, -2.f}}},
      {"both ends present", {{kStep, 0.f, 1.f}, {kLinear, 1.f, 2.f}}, true, {{kStep, 0.f, 1.f}, {kLinear, 1.f, 2.f}}},
      {"both ends missing",
       {{kStep, 0.25f, 1.f}, {kStep, 0.75f, 2.f}},
       true,
       {{kLinear, 0.f, 1.f}, {kStep, 0.25f, 1.f}, {kStep, 0.75f, 2.f}, {kLinear, 1.f, 2.f}}},
      {"start missing",
       {{kStep, 0.5f, 3.f}, {kLinear, 1.f, 4.f}},
       true,
       {{kLinear, 0.f, 3.f}, {kStep, 0.5f, 3.f}, {kLinear, 1.f, 4.f}}},
      {"end missing",
       {{kStep, 0.f, 3.f}, {kStep, 0.5f, 4.f}},
       true,
       {{kStep, 0.f, 3.f}, {kStep, 0.5f, 4.f}, {kLinear, 1.f, 4.f}}},
      {"ratio below 0", {{kLinear, -0.1f, 0.f}, {kLinear, 1.f, 0.f}}, false, {}},
      {"ratio above 1", {{kLinear, 0.f, 0.f}, {kLinear, 1.1f, 0.f}}, false, {}},
      {"single key out of range", {{kLinear, 2.f, 0.f}}, false, {}},
      {"decreasing", {{kLinear, 0.6f, 0.f}, {kLinear, 0.3f, 0.f}}, false, {}},
      {"equal ratios", {{kLinear, 0.3f, 0.f}, {kLinear, 0.3f, 1.f}}, false, {}},
      {"NaN ratio", {{kLinear, 0.f, 0.f}, {kLinear, kNaN, 0.f}, {kLinear, 1.f, 0.f}}, false, {}},
      {"infinite ratio", {{kLinear, kInf, 0.f}}, false, {}},
      {"NaN value is not checked", {{kLinear, 0.5f, kNaN}}, true, {{kLinear, 0.f, kNaN}}},
  };
  for (const BuildCase& c : cases) {
    SCOPED_TRACE(c.name);
    const RawFloatTrack raw = Raw(c.raw);
    EXPECT_EQ(raw.Validate(), c.valid);
    const std::unique_ptr<FloatTrack> track = FloatTrackBuilder::Build(raw);
    if (!c.valid) {
      EXPECT_EQ(track, nullptr);
      continue;
    }
    // These are ASSERTs because the loop below indexes both arrays up to built.size() and would
    // read past the end of a shorter one.
    ASSERT_NE(track, nullptr);
    ASSERT_EQ(track->NumKeys(), c.built.size());
    ASSERT_EQ(track->Ratios().size(), c.built.size());
    ASSERT_EQ(track->Values().size(), c.built.size());
    for (size_t i = 0; i < c.built.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(track->Ratios()[i], c.built[i].ratio);
      // NaN differs from itself under ==, so an expected NaN needs its own test.
      if (std::isnan(c.built[i].value))
        EXPECT_TRUE(std::isnan(track->Values()[i]));
      else
        EXPECT_EQ(track->Values()[i], c.built[i].value);
      EXPECT_EQ(track->IsStep(i), c.built[i].interpolation == kStep);
    }
  }
}

struct SampleCase {
  const char* name;
  std::vector<RawFloatTrack::Keyframe> raw;
  std::vector<std::pair<float, float>> samples;  // ratio, expected value (exact)
};

// Ratios outside the keys clamp to the nearer end, a NaN ratio takes the last key's value and an
// empty track gives 0. Between linear keys at 0 and 0.25 with values 1 and 2, ratio 0.125 gives
// 1.5. A step key holds its value right up to the next key's ratio.
TEST(FloatTrackSampling, MatchesHandValues) {
  const SampleCase cases[] = {
      {"empty track", {}, {{-1.f, 0.f}, {0.f, 0.f}, {0.5f, 0.f}, {1.f, 0.f}, {kNaN, 0.f}}},
      {"single key everywhere",
       {{kLinear, 0.6f, 7.f}},
       {{-1.f, 7.f}, {0.f, 7.f}, {0.3f, 7.f}, {0.6f, 7.f}, {1.f, 7.f}, {2.f, 7.f}, {kNaN, 7.f}, {kInf, 7.f}}},
      {"linear halfway and quarters",
       {{kLinear, 0.f, 0.f}, {kLinear, 1.f, 10.f}},
       {{0.25f, 2.5f}, {0.5f, 5.f}, {0.75f, 7.5f}}},
      {"clamps and NaN",
       {{kLinear, 0.2f, 3.f}, {kLinear, 0.8f, 9.f}},
       {{-kInf, 3.f}, {-1.f, 3.f}, {0.f, 3.f}, {0.1f, 3.f}, {0.9f, 9.f}, {1.f, 9.f}, {5.f, 9.f}, {kInf, 9.f}, {kNaN, 9.f}}},
      {"step holds then jumps",
       {{kLinear, 0.f, 1.f}, {kStep, 0.25f, 2.f}, {kLinear, 0.5f, 4.f}, {kLinear, 1.f, 8.f}},
       {{0.125f, 1.5f}, {0.25f, 2.f}, {0.3f, 2.f}, {0.49999f, 2.f}, {0.5f, 4.f}, {0.75f, 6.f}}},
      {"first key is a step key",
       {{kStep, 0.f, 2.f}, {kLinear, 0.6f, 6.f}},
       {{0.f, 2.f}, {0.3f, 2.f}, {0.59999f, 2.f}, {0.6f, 6.f}, {0.8f, 6.f}, {1.f, 6.f}}},
      {"step key before the added end key holds",
       {{kLinear, 0.f, 1.f}, {kStep, 0.5f, 3.f}},
       {{0.25f, 2.f}, {0.5f, 3.f}, {0.9f, 3.f}, {1.f, 3.f}}},
      {"exact at awkward key ratios",
       {{kLinear, 0.f, 0.1f}, {kLinear, 1.f / 3.f, 0.7f}, {kLinear, 0.4f, -1.3f}, {kStep, 0.7f, 1e-7f}, {kLinear, 1.f, 3.3f}},
       {{1.f / 3.f, 0.7f}, {0.4f, -1.3f}, {0.7f, 1e-7f}, {0.85f, 1e-7f}}},
  };
  for (const SampleCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::unique_ptr<FloatTrack> track = BuildOrFail(Raw(c.raw));
    ASSERT_NE(track, nullptr);
    for (const auto& [ratio, expected] : c.samples) {
      SCOPED_TRACE(ratio);
      // Exact equality demands that a sample on a key returns the stored value without rounding,
      // even at ratios such as 1/3.
      EXPECT_EQ(SampleFloatTrack(*track, ratio), expected);
    }
  }
}

// A linear scan over the raw keys, with the end keys held, checks the search on long tracks of
// uneven spacing (keys crowded at either end put the key far from an even-spread guess) and mixed
// interpolation.
float ScanRaw(const RawFloatTrack& raw, float ratio) {
  const auto& k = raw.keyframes;
  if (!(ratio > k.front().ratio)) return k.front().value;
  if (!(ratio < k.back().ratio)) return k.back().value;
  // The returns above leave a ratio strictly between the first and last keys, so the scan stops
  // before k[i + 1] runs off the end. The <= lets a ratio that falls on a key start that key's
  // interval.
  size_t i = 0;
  while (k[i + 1].ratio <= ratio) ++i;
  if (k[i].interpolation == kStep) return k[i].value;
  const double t = (double(ratio) - k[i].ratio) / (double(k[i + 1].ratio) - k[i].ratio);
  return static_cast<float>(k[i].value + (double(k[i + 1].value) - k[i].value) * t);
}

TEST(FloatTrackSampling, LongTracksMatchLinearScanWithoutAllocating) {
  enum class Spacing { Even, CrowdedAtStart, CrowdedAtEnd, FirstHalfOnly, SecondHalfOnly };
  test::SplitMix64 rng(77);
  for (Spacing spacing :
       {Spacing::Even, Spacing::CrowdedAtStart, Spacing::CrowdedAtEnd, Spacing::FirstHalfOnly, Spacing::SecondHalfOnly}) {
    for (int count : {2, 3, 4, 5, 7, 64, 299, 300}) {
      SCOPED_TRACE(testing::Message() << "spacing " << static_cast<int>(spacing) << ", " << count << " keys");
      RawFloatTrack raw;
      // With two keys, the first lands between 0.05 and 0.45 and the second between 0.55 and 0.95
      // before reshaping. No raw key sits at 0 or 1, so the builder has to supply both ends.
      for (int i = 0; i < count; ++i) {
        // Jitter below half a slot keeps the ratios strictly increasing and inside (0, 1); the
        // reshaping keeps them so.
        const float even = (static_cast<float>(i) + 0.5f + rng.Uniform(-0.4f, 0.4f)) / static_cast<float>(count);
        float ratio = even;
        // Squaring sends 0.1 to 0.01 and 0.9 to 0.81; the mirrored form below sends them to 0.19
        // and 0.99.
        if (spacing == Spacing::CrowdedAtStart) ratio = even * even;
        if (spacing == Spacing::CrowdedAtEnd) ratio = 1.f - (1.f - even) * (1.f - even);
        if (spacing == Spacing::FirstHalfOnly) ratio = 0.5f * even;  // a long last interval
        if (spacing == Spacing::SecondHalfOnly) ratio = 0.5f + 0.5f * even;
        raw.keyframes.push_back({rng.NextFloat() < 0.2f ? kStep : kLinear, ratio, rng.Uniform(-5.f, 5.f)});
      }
      const std::unique_ptr<FloatTrack> track = BuildOrFail(raw);
      ASSERT_NE(track, nullptr);

      std::vector<float> ratios;
      for (int i = 0; i < 2000; ++i) ratios.push_back(rng.Uniform(-0.05f, 1.05f));
      // Random draws would rarely hit a key exactly, so the key ratios are added to test which
      // interval owns a boundary.
      for (const auto& k : raw.keyframes) ratios.push_back(k.ratio);
      // Sized before the counting scope opens, so this buffer does not show up in the count.
      std::vector<float> sampled(ratios.size());
      {
        test::AllocationScope scope;
        for (size_t i = 0; i < ratios.size(); ++i) sampled[i] = SampleFloatTrack(*track, ratios[i]);
        EXPECT_EQ(scope.Count(), 0u);
      }
      for (size_t i = 0; i < ratios.size(); ++i) {
        SCOPED_TRACE(ratios[i]);
        EXPECT_NEAR(sampled[i], ScanRaw(raw, ratios[i]), 1e-5f);
      }
    }
  }
}

TEST(FloatTrack, SizeCountsObjectKeysAndOneBitPerKey) {
  struct SizeCase {
    int rawKeys;  // spread over [0, 1] inclusive, so the builder adds none beyond one key
    size_t keys;
  };
  for (const SizeCase c : {SizeCase{0, 0}, SizeCase{1, 1}, SizeCase{8, 8}, SizeCase{9, 9}, SizeCase{17, 17}}) {
    SCOPED_TRACE(c.rawKeys);
    RawFloatTrack raw;
    // A lone key is placed at 0 because i / (rawKeys - 1) would be 0 / 0, a NaN ratio that the
    // builder refuses.
    for (int i = 0; i < c.rawKeys; ++i)
      raw.keyframes.push_back({kLinear, c.rawKeys == 1 ? 0.f : static_cast<float>(i) / (c.rawKeys - 1), 1.f});
    const std::unique_ptr<FloatTrack> track = BuildOrFail(raw);
    ASSERT_NE(track, nullptr);
    ASSERT_EQ(track->NumKeys(), c.keys);
    const size_t bitBytes = (c.keys + 7) / 8;  // 0, 1, 1, 2, 3 bytes
    // Each key costs two floats, its ratio and its value, plus one bit rounded up to whole bytes.
    // Nine keys with 4-byte floats take 72 + 2 = 74 bytes beyond the object.
    EXPECT_EQ(track->Size(), sizeof(FloatTrack) + c.keys * 2 * sizeof(float) + bitBytes);
  }
}

}  // namespace
