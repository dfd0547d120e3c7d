/*
 * Checks how an OzzAnimation clip samples body poses and face weights, and how it reports its size
 * and duration. Small raw clips and face tracks go through the Rig builders, are sampled at a
 * ratio of the clip's length, and the result is compared with values worked by hand or with a
 * plain reference sampler. Body sampling needs a context created beforehand, which carries state
 * from one call to the next, so several tests reuse one context across ratios and clips. Face
 * sampling needs just the face data and an output span. Buffers are prefilled with marker values
 * so that a missing or stray write shows up.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Animation/Generator.h"
#include "Animation/OzzAnimation.h"
#include "Rig/AnimationBuilder.h"
#include "support/AllocationCounter.h"
#include "support/Workload.h"

namespace {

using Animation::FaceAnimationData;
using Animation::kFaceMorphCount;
using Animation::OzzAnimation;
using Rig::Float3;
using Rig::Quaternion;
using Rig::SoaTransform;

constexpr float kHalfPi = 1.57079632679f;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// The runtime format quantises keys; these bounds sit well above its steps.
constexpr float kPositionTolerance = 1e-4f;
constexpr float kAngleTolerance = 1e-4f;

// The check is an EXPECT because gtest's ASSERT macros cannot be used in a function that returns a
// value. After a failed build the caller still gets a clip, with a null animation.
std::shared_ptr<OzzAnimation> MakeClip(const Rig::RawAnimation& raw) {
  auto clip = std::make_shared<OzzAnimation>();
  clip->animation = Rig::AnimationBuilder::Build(raw);
  EXPECT_NE(clip->animation, nullptr);
  return clip;
}

// 2 s, five tracks: 0 moves (0,0,0) → (4,-2,8); 1 turns from identity to 90° about z; 4 scales
// 1 → 3; 2 and 3 hold the identity.
Rig::RawAnimation FiveTrackClip() {
  Rig::RawAnimation raw;
  raw.duration = 2.f;
  // Five tracks are one more than a SoA record holds, so track 4 lands in the second record and
  // the clip needs two of them.
  raw.tracks.resize(5);
  raw.tracks[0].translations = {{0.f, {0, 0, 0}}, {2.f, {4, -2, 8}}};
  raw.tracks[1].rotations = {{0.f, Quaternion::Identity()},
                             {2.f, Rig::QuaternionFromAxisAngle({0, 0, 1}, kHalfPi)}};
  raw.tracks[4].scales = {{0.f, {1, 1, 1}}, {2.f, {3, 3, 3}}};
  return raw;
}

// `tracks` tracks, track 0 moving linearly from `from` to `to` over 1 s.
Rig::RawAnimation MovingClip(int tracks, Float3 from, Float3 to) {
  Rig::RawAnimation raw;
  raw.duration = 1.f;
  raw.tracks.resize(static_cast<size_t>(tracks));
  raw.tracks[0].translations = {{0.f, from}, {1.f, to}};
  return raw;
}

// A pose record holds four joints side by side, so the joint number splits into a record and a
// lane: joint 2 is record 0, lane 2, and joint 4 is record 1, lane 0.
Float3 TranslationOf(std::span<const SoaTransform> pose, int joint) {
  return Rig::GetLane(pose[static_cast<size_t>(joint / 4)].translation, joint % 4);
}
Quaternion RotationOf(std::span<const SoaTransform> pose, int joint) {
  return Rig::GetLane(pose[static_cast<size_t>(joint / 4)].rotation, joint % 4);
}
Float3 ScaleOf(std::span<const SoaTransform> pose, int joint) {
  return Rig::GetLane(pose[static_cast<size_t>(joint / 4)].scale, joint % 4);
}

void ExpectNear(Float3 actual, Float3 expected, float tolerance) {
  EXPECT_NEAR(actual.x, expected.x, tolerance);
  EXPECT_NEAR(actual.y, expected.y, tolerance);
  EXPECT_NEAR(actual.z, expected.z, tolerance);
}

// Fills each record with a fixed byte pattern that IsSentinel later compares byte for byte, so a
// partial write to a record is noticed as well as a full one.
std::vector<SoaTransform> SentinelPose(size_t records) {
  SoaTransform sentinel;
  std::memset(&sentinel, 0x5A, sizeof(sentinel));
  return std::vector<SoaTransform>(records, sentinel);
}
bool IsSentinel(const SoaTransform& record) {
  const SoaTransform sentinel = SentinelPose(1)[0];
  return std::memcmp(&record, &sentinel, sizeof(record)) == 0;
}

TEST(OzzAnimation, SamplesTheClipAtTheClampedRatio) {
  const auto clip = MakeClip(FiveTrackClip());
  auto context = clip->CreateContext();
  ASSERT_NE(context, nullptr);

  const Quaternion quarterTurn = Rig::QuaternionFromAxisAngle({0, 0, 1}, kHalfPi);
  // Normalised lerp between the keys: at 0.25, (0.75·identity + 0.25·quarterTurn) normalised.
  const float s = std::sin(kHalfPi / 2), c = std::cos(kHalfPi / 2);
  // The sine and cosine of 45° are both about 0.7071, so the blend before scaling has z = 0.1768
  // and w = 0.9268, with length 0.9435. Normalised, that is a turn of about 21.6°, not the 22.5°
  // of a constant-speed slerp, and the angle tolerance is tight enough to tell the two apart. At
  // ratio 0.5 both methods give 45°.
  const float len = std::sqrt(0.0625f * s * s + (0.75f + 0.25f * c) * (0.75f + 0.25f * c));
  const Quaternion at25{0, 0, 0.25f * s / len, (0.75f + 0.25f * c) / len};
  struct Case {
    float ratio;
    Float3 translation;
    Quaternion rotation;
    float scale;
  };
  // Ratios scale the 2 s duration: 0.25 is 0.5 s, a quarter of the way, giving translation (1,
  // -0.5, 2) and scale 1 + 0.25 · 2 = 1.5. Ratios outside 0 to 1 take the nearer end, and NaN
  // takes the last frame. One context serves the cases in this order, so its state must also cope
  // with jumps back in time.
  const Case cases[] = {
      {0.25f, {1, -0.5f, 2}, at25, 1.5f},
      {0.5f, {2, -1, 4}, Rig::QuaternionFromAxisAngle({0, 0, 1}, kHalfPi / 2), 2.f},
      {0.f, {0, 0, 0}, Quaternion::Identity(), 1.f},
      {1.f, {4, -2, 8}, quarterTurn, 3.f},
      {-0.5f, {0, 0, 0}, Quaternion::Identity(), 1.f},
      {1.7f, {4, -2, 8}, quarterTurn, 3.f},
      {kNaN, {4, -2, 8}, quarterTurn, 3.f},
      {0.25f, {1, -0.5f, 2}, at25, 1.5f},  // backwards again
  };
  std::vector<SoaTransform> pose = SentinelPose(2);
  for (const Case& k : cases) {
    SCOPED_TRACE("ratio " + std::to_string(k.ratio));
    clip->SampleAnimation(k.ratio, pose, context.get());
    ExpectNear(TranslationOf(pose, 0), k.translation, kPositionTolerance);
    EXPECT_LT(Rig::AngleBetween(RotationOf(pose, 1), k.rotation), kAngleTolerance);
    ExpectNear(ScaleOf(pose, 4), {k.scale, k.scale, k.scale}, kPositionTolerance);
    // Tracks without keys must give exact identity translation and scale, hence the zero
    // tolerance. Rotation keeps a small allowance.
    for (int joint : {2, 3}) {
      ExpectNear(TranslationOf(pose, joint), {0, 0, 0}, 0.f);
      EXPECT_LT(Rig::AngleBetween(RotationOf(pose, joint), Quaternion::Identity()), kAngleTolerance);
      ExpectNear(ScaleOf(pose, joint), {1, 1, 1}, 0.f);
    }
  }
}

// Implements the context interface without being the type that CreateContext returns, so sampling
// has to recognise that it cannot use it.
class ForeignContext : public Animation::IBasicAnimationContext {
 public:
  uint64_t GetMemoryUsage() const override { return 0; }
};

TEST(OzzAnimation, UnusableArgumentsLeaveTheOutputUntouched) {
  const auto clip = MakeClip(FiveTrackClip());              // two SoA groups
  const auto small = MakeClip(MovingClip(1, {}, {1, 1, 1}));  // one group
  Rig::RawAnimation noTracks;
  const auto empty = MakeClip(noTracks);
  const auto bare = std::make_shared<OzzAnimation>();
  // Without a skeletal animation there is nothing to size a context for, so callers must expect
  // null here.
  EXPECT_EQ(bare->CreateContext(), nullptr);
  const auto context = clip->CreateContext();
  const auto smallContext = small->CreateContext();
  ForeignContext foreign;

  struct Case {
    const char* name;
    const OzzAnimation& clip;
    Animation::IBasicAnimationContext* context;
    size_t outputRecords;
  };
  // Each case spoils one thing and keeps the rest usable. The clip without tracks, for instance,
  // gets a context and an output larger than it needs, so neither of those can be the reason it
  // writes nothing.
  const Case cases[] = {
      {"null context", *clip, nullptr, 2},
      {"empty output", *clip, context.get(), 0},
      {"context too small", *clip, smallContext.get(), 2},
      {"no animation", *bare, context.get(), 2},
      {"no tracks", *empty, context.get(), 2},
      {"foreign context", *clip, &foreign, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<SoaTransform> pose = SentinelPose(2);
    // The span may be empty while the vector behind it still has two records, so a write past the
    // span would also be caught.
    c.clip.SampleAnimation(0.5f, std::span(pose).first(c.outputRecords), c.context);
    EXPECT_TRUE(IsSentinel(pose[0]));
    EXPECT_TRUE(IsSentinel(pose[1]));
  }
}

// An output shorter than the pose is accepted and filled as far as it goes, unlike a context that
// is too small, which stops the sampling altogether.
TEST(OzzAnimation, ShortOutputGetsOnlyItsGroups) {
  const auto clip = MakeClip(FiveTrackClip());
  const auto context = clip->CreateContext();
  std::vector<SoaTransform> pose = SentinelPose(2);
  clip->SampleAnimation(0.25f, std::span(pose).first(1), context.get());
  ExpectNear(TranslationOf(pose, 0), {1, -0.5f, 2}, kPositionTolerance);
  EXPECT_TRUE(IsSentinel(pose[1]));
}

TEST(OzzAnimation, OneContextServesClipsInTurn) {
  auto a = MakeClip(MovingClip(1, {0, 0, 0}, {4, -2, 8}));
  const auto b = MakeClip(MovingClip(3, {10, 10, 10}, {10, 20, 30}));
  // The context comes from b but also fits a: one track and three tracks both round up to a single
  // group of four.
  const auto context = b->CreateContext();
  const auto atA = [](float r) { return Float3{4 * r, -2 * r, 8 * r}; };
  const auto atB = [](float r) { return Float3{10, 10 + 10 * r, 10 + 20 * r}; };
  struct Step {
    bool onA;
    float ratio;
  };
  // Clip a is sampled at 0.25, 0.75, 0.5 and b at 0.25, 0.1, 0.9, so each moves both forwards and
  // backwards while the other clip is sampled in between. Keys left over from the other clip would
  // be off by whole units: at 0.25, a is at (1, -0.5, 2) and b at (10, 12.5, 15).
  const Step steps[] = {{true, 0.25f}, {false, 0.25f}, {true, 0.75f}, {false, 0.1f}, {true, 0.5f}, {false, 0.9f}};
  std::vector<SoaTransform> pose(1);
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.onA ? "a" : "b") + " at " + std::to_string(s.ratio));
    (s.onA ? *a : *b).SampleAnimation(s.ratio, pose, context.get());
    ExpectNear(TranslationOf(pose, 0), s.onA ? atA(s.ratio) : atB(s.ratio), kPositionTolerance);
  }
  // A new clip, possibly where the old one stood, is not mistaken for it.
  a.reset();
  const auto c = MakeClip(MovingClip(1, {-1, -1, -1}, {-3, -3, -3}));
  c->SampleAnimation(0.5f, pose, context.get());
  ExpectNear(TranslationOf(pose, 0), {-2, -2, -2}, kPositionTolerance);
}

// Face tracks with hand-computed samples; channels 5.. hold k / 1000 from a single key.
std::unique_ptr<FaceAnimationData> BuildFace(float durationSeconds) {
  using Rig::TrackInterpolation;
  // The left key of a segment decides how it runs. Channel 1 holds 0.2 up to 0.5, then falls from
  // 0.8 to 0.4, so 0.75 gives 0.6. Channel 4 rises to 5 at 0.4, holds 5 until 0.6, then stays at
  // 6.
  std::array<Rig::RawFloatTrack, kFaceMorphCount> raw;
  raw[0].keyframes = {{TrackInterpolation::Linear, 0.f, 0.7f}};
  raw[1].keyframes = {{TrackInterpolation::Step, 0.f, 0.2f},
                      {TrackInterpolation::Linear, 0.5f, 0.8f},
                      {TrackInterpolation::Linear, 1.f, 0.4f}};
  // The builder adds keys at 0 and 1 holding the end values.
  raw[2].keyframes = {{TrackInterpolation::Linear, 0.25f, 1.f}, {TrackInterpolation::Linear, 0.75f, 3.f}};
  // raw[3]: no keys.
  raw[4].keyframes = {{TrackInterpolation::Linear, 0.f, 0.f},
                      {TrackInterpolation::Step, 0.4f, 5.f},
                      {TrackInterpolation::Linear, 0.6f, 6.f}};
  // A different constant in each remaining channel reveals a weight written to the wrong index.
  for (size_t k = 5; k < kFaceMorphCount; ++k)
    raw[k].keyframes = {{TrackInterpolation::Linear, 0.f, static_cast<float>(k) / 1000.f}};
  auto face = std::make_unique<FaceAnimationData>();
  face->duration = durationSeconds;
  for (size_t k = 0; k < kFaceMorphCount; ++k) {
    auto track = Rig::FloatTrackBuilder::Build(raw[k]);
    EXPECT_NE(track, nullptr);
    // A failed EXPECT does not end the function, so the pointer is tested again before it is
    // dereferenced.
    if (track) face->faceTracks[k] = std::move(*track);
  }
  return face;
}

TEST(OzzAnimation, SamplesFaceTracksByStepAndLinearKeys) {
  // The clip has no skeletal animation and no context is made: face sampling depends on neither.
  OzzAnimation clip;
  clip.faceData = BuildFace(1.f);
  struct Case {
    float ratio;
    float expected[5];  // channels 0..4
  };
  // Channel 2 runs from 1 at 0.25 to 3 at 0.75, so 0.375 gives 1 + 2 · 0.125 / 0.5 = 1.5, and it
  // holds its end values outside that range. At 0.375 channel 4 is at 5 · 0.375 / 0.4 = 4.6875. A
  // channel without keys gives 0.
  const Case cases[] = {
      {-1.f, {0.7f, 0.2f, 1.f, 0.f, 0.f}},
      {0.f, {0.7f, 0.2f, 1.f, 0.f, 0.f}},
      {0.2f, {0.7f, 0.2f, 1.f, 0.f, 2.5f}},
      {0.375f, {0.7f, 0.2f, 1.5f, 0.f, 4.6875f}},
      {0.4999f, {0.7f, 0.2f, 1.9996f, 0.f, 5.f}},  // step key 0 still holding; channel 4 past its step key
      {0.5f, {0.7f, 0.8f, 2.f, 0.f, 5.f}},        // channel 1 jumps at the next key
      {0.75f, {0.7f, 0.6f, 3.f, 0.f, 6.f}},
      {0.9f, {0.7f, 0.48f, 3.f, 0.f, 6.f}},
      {1.f, {0.7f, 0.4f, 3.f, 0.f, 6.f}},
      {2.f, {0.7f, 0.4f, 3.f, 0.f, 6.f}},
      {kNaN, {0.7f, 0.4f, 3.f, 0.f, 6.f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("ratio " + std::to_string(c.ratio));
    // No channel ever holds -1, so a weight that was not written fails its comparison.
    std::vector<float> weights(kFaceMorphCount, -1.f);
    clip.SampleFaceAnimation(c.ratio, weights);
    for (size_t k = 0; k < 5; ++k) EXPECT_NEAR(weights[k], c.expected[k], 1e-5f) << "channel " << k;
    for (size_t k = 5; k < kFaceMorphCount; ++k) EXPECT_EQ(weights[k], static_cast<float>(k) / 1000.f);
  }

  // Short buffers get their length, long ones the 104 channels; without face data nothing.
  std::vector<float> weights(kFaceMorphCount + 6, -1.f);
  // Ten weights cover channels 0 to 9, so index 9 becomes 0.009 and index 10 keeps its marker.
  clip.SampleFaceAnimation(0.5f, std::span(weights).first(10));
  EXPECT_EQ(weights[9], 9.f / 1000.f);
  EXPECT_EQ(weights[10], -1.f);
  clip.SampleFaceAnimation(0.5f, weights);
  EXPECT_EQ(weights[kFaceMorphCount - 1], 103.f / 1000.f);
  EXPECT_EQ(weights[kFaceMorphCount], -1.f);
  std::vector<float> untouched(kFaceMorphCount, -1.f);
  OzzAnimation().SampleFaceAnimation(0.5f, untouched);
  EXPECT_EQ(untouched, std::vector<float>(kFaceMorphCount, -1.f));
}

// The face rule written out plainly, with a linear scan in place of the halving search.
float ReferenceFaceSample(const Rig::FloatTrack& track, float ratio) {
  const std::span<const float> ratios = track.Ratios(), values = track.Values();
  if (ratios.empty()) return 0.f;
  // NaN is mapped to the end before clamping, because std::clamp compares with less-than and would
  // pass NaN through unchanged.
  const float r = std::isnan(ratio) ? 1.f : std::clamp(ratio, 0.f, 1.f);
  // The scan stops at the first key strictly after the ratio, so a ratio exactly on a key belongs
  // to the segment that key starts. With keys at 0, 0.5 and 1, a ratio of 0.5 gives next = 2 and i
  // = 1.
  size_t next = 0;
  while (next < ratios.size() && !(ratios[next] > r)) ++next;
  const size_t i = next - 1;  // built tracks start at ratio 0, so next >= 1
  // The end test comes first: on the last key there is no i + 1 to interpolate towards, so its
  // value holds.
  if (next == ratios.size() || track.IsStep(i)) return values[i];
  // The results are compared for exact equality, so the order of operations matters: multiplying
  // before dividing can round differently from scaling by a precomputed fraction. A change to the
  // sampler's arithmetic has to be mirrored here.
  return values[i] + (values[i + 1] - values[i]) * (r - ratios[i]) / (ratios[i + 1] - ratios[i]);
}

TEST(OzzAnimation, FaceSamplingMatchesTheRuleExactlyOnRandomTracks) {
  // The fixed seed gives the same tracks and probes on each run, so a failure can be reproduced.
  test::SplitMix64 rng(2024);
  OzzAnimation clip;
  clip.faceData = std::make_unique<FaceAnimationData>();
  std::vector<float> probes = {-1.f, -0.f, 0.f, 1e-30f, 0.5f, 1.f, 1.5f, kNaN,
                               std::nextafter(1.f, 0.f), std::numeric_limits<float>::infinity()};
  for (size_t k = 0; k < kFaceMorphCount; ++k) {
    Rig::RawFloatTrack raw;
    // Between 0 and 40 keys, so tracks without keys can occur too.
    std::vector<float> ratios(rng.Next() % 41);
    for (float& r : ratios) r = rng.NextFloat();
    // Some tracks get their own key at 0 or 1 and others leave the ends to the builder. Sorting
    // follows because these writes ignore order, and duplicates are then dropped so the ratios
    // strictly rise.
    if (!ratios.empty() && rng.NextFloat() < 0.3f) ratios[0] = 0.f;
    if (ratios.size() > 1 && rng.NextFloat() < 0.3f) ratios[1] = 1.f;
    std::sort(ratios.begin(), ratios.end());
    ratios.erase(std::unique(ratios.begin(), ratios.end()), ratios.end());
    for (float r : ratios)
      raw.keyframes.push_back({rng.NextFloat() < 0.25f ? Rig::TrackInterpolation::Step : Rig::TrackInterpolation::Linear,
                               r, rng.Uniform(-2.f, 2.f)});
    auto track = Rig::FloatTrackBuilder::Build(raw);
    ASSERT_NE(track, nullptr);
    // ReferenceFaceSample subtracts one from the key index it finds, which is valid only if a
    // track with keys starts at ratio 0.
    if (track->NumKeys() > 0) {
      ASSERT_EQ(track->Ratios()[0], 0.f);
    }
    // Exactly at each key and one step either side, for a few channels.
    if (k < 8)
      for (float r : track->Ratios()) probes.insert(probes.end(), {r, std::nextafter(r, -1.f), std::nextafter(r, 2.f)});
    // The track is moved away last, after its ratios have been read for the probes.
    clip.faceData->faceTracks[k] = std::move(*track);
  }
  // The range reaches past both ends, so clamping is exercised along with interpolation.
  for (int i = 0; i < 256; ++i) probes.push_back(rng.Uniform(-0.1f, 1.1f));

  std::vector<float> weights(kFaceMorphCount);
  for (float ratio : probes) {
    clip.SampleFaceAnimation(ratio, weights);
    for (size_t k = 0; k < kFaceMorphCount; ++k) {
      const float expected = ReferenceFaceSample(clip.faceData->faceTracks[k], ratio);
      ASSERT_EQ(weights[k], expected) << "channel " << k << " at ratio " << ratio;
    }
  }
}

TEST(OzzAnimation, SamplingAllocatesNothing) {
  const auto clip = MakeClip(FiveTrackClip());
  clip->faceData = BuildFace(1.f);
  const auto context = clip->CreateContext();
  std::vector<SoaTransform> pose(2);
  std::vector<float> weights(kFaceMorphCount);
  // Counting starts once the clip, context and buffers exist. Nothing has been sampled yet, so an
  // allocation made lazily on the first call would count as well.
  const test::AllocationScope allocations;
  for (float ratio = 0.f; ratio <= 1.f; ratio += 0.05f) {
    clip->SampleAnimation(ratio, pose, context.get());
    clip->SampleFaceAnimation(ratio, weights);
  }
  EXPECT_EQ(allocations.Count(), 0u);
}

TEST(OzzAnimation, MemoryUsageAndDurationFollowWhatTheClipHolds) {
  const auto skeletal = MakeClip(FiveTrackClip());
  const uint64_t animationBytes = skeletal->animation->Size();
  const auto face = BuildFace(3.f);
  uint64_t faceBytes = 0;
  // The face's share is the sum of its tracks' sizes. BuildFace makes the same tracks each time,
  // so this sum also holds for the faces built below.
  for (const Rig::FloatTrack& track : face->faceTracks) faceBytes += track.Size();

  EXPECT_EQ(skeletal->GetMemoryUsage(), animationBytes);
  EXPECT_EQ(skeletal->GetDuration(), 2.f);
  EXPECT_TRUE(skeletal->HasSkeletalAnimation());
  EXPECT_FALSE(skeletal->HasFaceAnimation());

  skeletal->faceData = BuildFace(3.f);
  EXPECT_EQ(skeletal->GetMemoryUsage(), animationBytes + faceBytes);
  EXPECT_EQ(skeletal->GetDuration(), 2.f);  // the animation's duration wins
  EXPECT_TRUE(skeletal->HasFaceAnimation());

  // With no skeletal animation the face supplies the duration, and there is still no context to
  // create.
  OzzAnimation faceOnly;
  faceOnly.faceData = BuildFace(3.f);
  EXPECT_EQ(faceOnly.GetMemoryUsage(), faceBytes);
  EXPECT_EQ(faceOnly.GetDuration(), 3.f);
  EXPECT_FALSE(faceOnly.HasSkeletalAnimation());
  EXPECT_EQ(faceOnly.CreateContext(), nullptr);

  const OzzAnimation nothing;
  EXPECT_EQ(nothing.GetMemoryUsage(), 0u);
  EXPECT_EQ(nothing.GetDuration(), 0.f);
}

// A file that keys only the face imports a body that holds still for the initial 0.001 s: the clip
// plays over its face's length. At the body's, the face wrapped about 17 times a frame (a flicker
// of whatever ratios the frames hit) and every frame counted as a loop. A body that moves keeps
// its own length, longer or shorter than the face's.
TEST(OzzAnimation, AClipThatMovesOnlyItsFacePlaysOverTheFacesLength) {
  struct Case {
    float bodySeconds;
    float faceSeconds;
    float length;
  };
  // A 0.001 s body gives way to a longer face, but a 0.0005 s face does not shorten it. Every body
  // here has a single key and so holds still, yet those of 0.5 s and 2 s keep their own length: in
  // these cases the body's duration decides.
  for (const Case c : {Case{0.001f, 3.f, 3.f}, Case{0.001f, 0.0005f, 0.001f}, Case{0.5f, 3.f, 0.5f},
                       Case{2.f, 1.f, 2.f}}) {
    SCOPED_TRACE(c.bodySeconds);
    Rig::RawAnimation body;
    body.duration = c.bodySeconds;
    body.tracks.resize(2);
    body.tracks[0].translations = {{1e-4f, {0, 1, 0}}};
    const std::shared_ptr<OzzAnimation> clip = MakeClip(body);
    clip->faceData = BuildFace(c.faceSeconds);
    EXPECT_EQ(clip->GetDuration(), c.length);
  }
  // Played: the face follows its own time, frame by frame.
  Rig::RawAnimation still;
  still.duration = 0.001f;
  still.tracks.resize(1);
  const std::shared_ptr<OzzAnimation> clip = MakeClip(still);
  clip->faceData = BuildFace(3.f);
  std::unique_ptr<Animation::Generator> generator = clip->CreateGenerator();
  // Starts below any ratio so that the first frame passes the strictly-increasing check.
  float previous = -1.f;
  for (int frame = 1; frame <= 120; ++frame) {
    generator->Advance(1.f / 60.f);
    EXPECT_FALSE(generator->looped) << frame;
    EXPECT_GT(generator->localTime, previous) << frame;
    previous = generator->localTime;
  }
  // localTime is a ratio, not seconds: 120 frames of 1/60 s are 2 s of the face's 3.
  EXPECT_NEAR(generator->localTime, 2.f / 3.f, 1e-4f);

  // A body that snaps within that millisecond holds where it arrived, on its own time: at 0.3 s
  // of the face's 3 (ratio 0.1) it sampled the body's 0.1 ms and stood a fifth of the way.
  Rig::RawAnimation snap;
  snap.duration = 0.001f;
  snap.tracks.resize(1);
  snap.tracks[0].translations = {{0.f, {0, 0, 0}}, {0.0005f, {0, 1, 0}}};
  const std::shared_ptr<OzzAnimation> snapping = MakeClip(snap);
  snapping->faceData = BuildFace(3.f);
  ASSERT_EQ(snapping->GetDuration(), 3.f);
  auto context = snapping->CreateContext();
  ASSERT_NE(context, nullptr);
  std::vector<SoaTransform> pose = SentinelPose(1);
  // Even the smallest of these ratios is 0.3 s on the face's clock, far past the body's 0.001 s,
  // so the body stays at its last key. Ratio 0, sampled afterwards, must still give the first key,
  // and with the same context.
  for (const float ratio : {0.1f, 0.5f, 1.f}) {
    SCOPED_TRACE(ratio);
    snapping->SampleAnimation(ratio, pose, context.get());
    ExpectNear(TranslationOf(pose, 0), {0, 1, 0}, kPositionTolerance);
  }
  snapping->SampleAnimation(0.f, pose, context.get());
  ExpectNear(TranslationOf(pose, 0), {0, 0, 0}, kPositionTolerance);
}

TEST(OzzAnimation, ContextReportsItsFormulaSize) {
  // 464·n + 3·⌈n/8⌉ + 184 with n = ⌈tracks / 4⌉, worked by hand.
  struct Case {
    int tracks;
    uint64_t bytes;
  };
  // One track gives n = 1 and 464 + 3 + 184 = 651 bytes. The pairs 4 and 5, and 32 and 33,
  // straddle the rounding steps: 33 tracks give n = 9, so 4176 + 6 + 184 = 4366, where 32 tracks
  // need just 3 bytes in the middle term.
  const Case cases[] = {{1, 651}, {4, 651}, {5, 1115}, {32, 3899}, {33, 4366}, {67, 8081}, {1024, 119064}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.tracks) + " tracks");
    Rig::RawAnimation raw;
    // The tracks have no keys, yet they count: the size follows the number of tracks, not what
    // they hold.
    raw.tracks.resize(static_cast<size_t>(c.tracks));
    const auto clip = MakeClip(raw);
    const auto context = clip->CreateContext();
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(context->GetMemoryUsage(), c.bytes);
  }
}

}  // namespace
