#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "Rig/AnimationBuilder.h"
#include "Rig/SamplingJob.h"
#include "Rig/SkeletonBuilder.h"
#include "Rig/Transform.h"
#include "support/Workload.h"

namespace {

using Rig::Animation;
using Rig::AnimationBuilder;
using Rig::Float3;
using Rig::Quaternion;
using Rig::RawAnimation;
using Rig::Transform;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kPi = 3.14159265f;

// Transform of `track` at `ratio`, through a fresh context.
Transform Sample(const Animation& animation, int track, float ratio) {
  Rig::SamplingContext context(animation.NumTracks());
  std::vector<Rig::SoaTransform> pose(static_cast<size_t>(animation.NumSoaTracks()));
  EXPECT_TRUE((Rig::SamplingJob{&animation, &context, ratio, pose}.Run()));
  const Rig::SoaTransform& soa = pose[static_cast<size_t>(track / 4)];
  return {Rig::GetLane(soa.translation, track % 4), Rig::GetLane(soa.rotation, track % 4),
          Rig::GetLane(soa.scale, track % 4)};
}

void ExpectNear(Float3 actual, Float3 expected, float tolerance) {
  EXPECT_NEAR(actual.x, expected.x, tolerance);
  EXPECT_NEAR(actual.y, expected.y, tolerance);
  EXPECT_NEAR(actual.z, expected.z, tolerance);
}
// Component-wise, so that a sign flip of the whole quaternion counts as a difference.
void ExpectNear(Quaternion actual, Quaternion expected, float tolerance) {
  EXPECT_NEAR(actual.x, expected.x, tolerance);
  EXPECT_NEAR(actual.y, expected.y, tolerance);
  EXPECT_NEAR(actual.z, expected.z, tolerance);
  EXPECT_NEAR(actual.w, expected.w, tolerance);
}

// Angle in radians between two orientations, accurate near zero (unlike an acos of the dot).
double AngleRad(Quaternion a, Quaternion b) {
  const Quaternion d = Rig::Conjugate(a) * b;
  const double v = std::sqrt(double{d.x} * d.x + double{d.y} * d.y + double{d.z} * d.z);
  return 2.0 * std::atan2(v, std::fabs(double{d.w}));
}

Quaternion AboutZ(float degrees) { return Rig::QuaternionFromAxisAngle({0, 0, 1}, degrees * kPi / 180.f); }

// One track with two keys on every channel; valid.
RawAnimation TwoKeyClip() {
  RawAnimation raw;
  raw.duration = 2.f;
  raw.tracks.resize(1);
  RawAnimation::JointTrack& t = raw.tracks[0];
  t.translations = {{0.f, {0, 0, 0}}, {2.f, {1, 2, 3}}};
  t.rotations = {{0.f, Quaternion::Identity()}, {2.f, AboutZ(90.f)}};
  t.scales = {{0.f, {1, 1, 1}}, {2.f, {2, 2, 2}}};
  return raw;
}

// A host that exits while its file loader builds a clip: the statics go while the build runs on,
// and it must not touch what they freed (it did: a shelf of kept buffers was among them, and the
// process crashed on its way out). Each child exits in the middle of builds.
TEST(AnimationBuilder, BuildsRunOnSafelyWhileTheProcessExits) {
  const auto skeleton = Rig::SkeletonBuilder::Build(test::MakeHumanoidSkeleton(32));
  ASSERT_NE(skeleton, nullptr);
  const Rig::RawAnimation raw = test::MakeBenchmarkClip(*skeleton);
  for (int run = 0; run < 6; ++run) {
    SCOPED_TRACE(run);
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      if (!Rig::AnimationBuilder::Build(raw)) _exit(3);
      for (int t = 0; t < 2; ++t)
        std::thread([&raw] {
          for (;;) Rig::AnimationBuilder::Build(raw);
        }).detach();
      std::this_thread::sleep_for(std::chrono::milliseconds(5 + run));
      std::exit(0);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << (WIFSIGNALED(status) ? "signal " : "status ") << (WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
  }
}

TEST(AnimationBuilder, RefusesWhatRawValidationRefuses) {
  struct Case {
    const char* name;
    std::function<void(RawAnimation&)> spoil;
  };
  const Case cases[] = {
      {"duration 0", [](RawAnimation& r) { r.duration = 0.f; }},
      {"negative duration", [](RawAnimation& r) { r.duration = -1.f; }},
      {"NaN duration", [](RawAnimation& r) { r.duration = kNaN; }},
      {"infinite duration", [](RawAnimation& r) { r.duration = kInf; }},
      {"NaN key time", [](RawAnimation& r) { r.tracks[0].rotations[1].time = kNaN; }},
      {"key time below 0", [](RawAnimation& r) { r.tracks[0].translations[0].time = -0.01f; }},
      {"key time past the duration", [](RawAnimation& r) { r.tracks[0].scales[1].time = 2.01f; }},
      {"equal key times", [](RawAnimation& r) { r.tracks[0].translations[1].time = 0.f; }},
      {"decreasing key times",
       [](RawAnimation& r) { r.tracks[0].scales.push_back({1.f, {1, 1, 1}}); }},
      {"1025 tracks", [](RawAnimation& r) { r.tracks.resize(1025); }},
  };
  ASSERT_NE(AnimationBuilder::Build(TwoKeyClip()), nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawAnimation raw = TwoKeyClip();
    c.spoil(raw);
    EXPECT_EQ(AnimationBuilder::Build(raw), nullptr);
  }
}

TEST(AnimationBuilder, AcceptsTrackCountsUpToTheLimitAndEmptyChannels) {
  struct Case {
    int tracks;
    int soaTracks;
  };
  for (const Case c : {Case{1024, 256}, Case{0, 0}, Case{5, 2}}) {
    SCOPED_TRACE(c.tracks);
    RawAnimation raw;
    raw.duration = 1.f;
    raw.tracks.resize(static_cast<size_t>(c.tracks));
    raw.name = "clip";
    const auto animation = AnimationBuilder::Build(raw);
    ASSERT_NE(animation, nullptr);
    EXPECT_EQ(animation->NumTracks(), c.tracks);
    EXPECT_EQ(animation->NumSoaTracks(), c.soaTracks);
    EXPECT_EQ(animation->Duration(), 1.f);
    EXPECT_EQ(animation->Name(), "clip");
  }
}

TEST(AnimationBuilder, EmptyChannelsHoldTheIdentity) {
  RawAnimation raw;
  raw.duration = 4.f;
  raw.tracks.resize(3);
  // Track 0 animates only its translation; track 1 nothing; track 2 only its rotation.
  raw.tracks[0].translations = {{0.f, {1, 2, 3}}, {4.f, {5, 6, 7}}};
  raw.tracks[2].rotations = {{1.f, AboutZ(30.f)}, {3.f, AboutZ(60.f)}};
  const auto animation = AnimationBuilder::Build(raw);
  ASSERT_NE(animation, nullptr);
  for (float ratio : {0.f, 0.5f, 1.f}) {
    SCOPED_TRACE(ratio);
    const Transform t0 = Sample(*animation, 0, ratio), t1 = Sample(*animation, 1, ratio),
                    t2 = Sample(*animation, 2, ratio);
    ExpectNear(t0.rotation, Quaternion::Identity(), 1e-6f);
    ExpectNear(t0.scale, Float3::One(), 1e-6f);
    ExpectNear(t1.translation, Float3::Zero(), 1e-6f);
    ExpectNear(t1.rotation, Quaternion::Identity(), 1e-6f);
    ExpectNear(t1.scale, Float3::One(), 1e-6f);
    ExpectNear(t2.translation, Float3::Zero(), 1e-6f);
    ExpectNear(t2.scale, Float3::One(), 1e-6f);
  }
}

TEST(AnimationBuilder, SingleKeyIsHeldAndEndKeysExtendToTheClipEnds) {
  RawAnimation raw;
  raw.duration = 10.f;
  raw.tracks.resize(1);
  RawAnimation::JointTrack& t = raw.tracks[0];
  t.translations = {{2.f, {1, 0, 0}}, {6.f, {3, 4, -2}}};  // extends back to 0 and on to 10
  t.rotations = {{3.f, AboutZ(40.f)}};                      // one key, held everywhere
  t.scales = {{5.f, {2, 3, 4}}};
  const auto animation = AnimationBuilder::Build(raw);
  ASSERT_NE(animation, nullptr);
  struct Case {
    float ratio;
    Float3 translation;
  };
  const Case cases[] = {
      {0.f, {1, 0, 0}}, {0.1f, {1, 0, 0}}, {0.2f, {1, 0, 0}}, {0.4f, {2, 2, -1}},
      {0.6f, {3, 4, -2}}, {0.8f, {3, 4, -2}}, {1.f, {3, 4, -2}}, {0.5f, {2.5f, 3, -1.5f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ratio);
    const Transform s = Sample(*animation, 0, c.ratio);
    ExpectNear(s.translation, c.translation, 1e-4f);
    ExpectNear(s.rotation, AboutZ(40.f), 1e-4f);
    ExpectNear(s.scale, {2, 3, 4}, 1e-4f);
  }
}

TEST(AnimationBuilder, RotationKeysAreNormalisedAndSignCorrected) {
  RawAnimation raw;
  raw.duration = 1.f;
  raw.tracks.resize(4);
  raw.tracks[0].rotations = {{0.f, {0, 0, 0, 0}}};             // zero: identity
  raw.tracks[1].rotations = {{0.f, {0, 0, 2, 2}}};             // unnormalised
  raw.tracks[2].rotations = {{0.f, {0, 0, 0, -1}}};            // first key with w < 0
  raw.tracks[3].rotations = {{0.f, {0, 0, 0, 0}}, {1.f, AboutZ(90.f)}};  // zero key among others
  const auto animation = AnimationBuilder::Build(raw);
  ASSERT_NE(animation, nullptr);
  const float h = 0.70710678f;
  for (float ratio : {0.f, 0.5f, 1.f}) {
    SCOPED_TRACE(ratio);
    ExpectNear(Sample(*animation, 0, ratio).rotation, Quaternion::Identity(), 1e-4f);
    ExpectNear(Sample(*animation, 1, ratio).rotation, {0, 0, h, h}, 1e-4f);
    ExpectNear(Sample(*animation, 2, ratio).rotation, Quaternion::Identity(), 1e-4f);
  }
  ExpectNear(Sample(*animation, 3, 0.f).rotation, Quaternion::Identity(), 1e-4f);
  ExpectNear(Sample(*animation, 3, 0.5f).rotation, AboutZ(45.f), 1e-4f);
}

// Keys step 20 degrees about Z, every other one stored negated (the same orientation): the
// sampled path must advance 10 degrees per half step, never spin the long way round.
TEST(AnimationBuilder, KeysInAlternatingHemispheresSampleWithoutSpin) {
  constexpr int kKeys = 10;
  RawAnimation raw;
  raw.duration = static_cast<float>(kKeys - 1);
  raw.tracks.resize(1);
  for (int k = 0; k < kKeys; ++k) {
    Quaternion q = AboutZ(20.f * static_cast<float>(k));
    if (k % 2) q = -q;
    raw.tracks[0].rotations.push_back({static_cast<float>(k), q});
  }
  const auto animation = AnimationBuilder::Build(raw);
  ASSERT_NE(animation, nullptr);
  for (int half = 0; half <= 2 * (kKeys - 1); ++half) {
    SCOPED_TRACE(half);
    const float ratio = static_cast<float>(half) / (2.f * static_cast<float>(kKeys - 1));
    EXPECT_LT(AngleRad(Sample(*animation, 0, ratio).rotation, AboutZ(10.f * static_cast<float>(half))), 1e-4);
  }
}

// The same for every tail of four-key blocks, with and without end keys added before the first
// key and after the last, starting in either hemisphere, on many tracks of one clip: a sign
// correction lost between blocks or at an end key shows as a spin through the far side.
TEST(AnimationBuilder, AlternatingHemispheresSampleWithoutSpinAtEveryKeyCountAndEnd) {
  constexpr float kDuration = 4.f;
  struct Case {
    int keys;
    float first, last;
    int parity;  // 1: the first key has w < 0
  };
  std::vector<Case> cases;
  for (const int keys : {1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 13, 16, 17})
    for (int ends = 0; ends < 4; ++ends)
      for (int parity = 0; parity < 2; ++parity)
        cases.push_back({keys, ends & 1 ? 0.5f : 0.f, ends & 2 ? 3.f : kDuration, parity});
  RawAnimation raw;
  raw.duration = kDuration;
  const auto timeAt = [](const Case& c, float k) {
    return c.keys == 1 ? c.first : c.first + (c.last - c.first) * k / static_cast<float>(c.keys - 1);
  };
  for (const Case& c : cases) {
    RawAnimation::JointTrack& t = raw.tracks.emplace_back();
    for (int k = 0; k < c.keys; ++k) {
      Quaternion q = AboutZ(20.f * static_cast<float>(k));
      if ((k + c.parity) % 2) q = -q;
      t.rotations.push_back({timeAt(c, static_cast<float>(k)), q});
    }
  }
  const auto animation = AnimationBuilder::Build(raw);
  ASSERT_NE(animation, nullptr);
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(testing::Message() << c.keys << " keys from " << c.first << " to " << c.last << ", parity "
                                    << c.parity);
    const int track = static_cast<int>(i);
    const float lastAngle = 20.f * static_cast<float>(c.keys - 1);
    EXPECT_LT(AngleRad(Sample(*animation, track, 0.f).rotation, AboutZ(0.f)), 1e-4);
    EXPECT_LT(AngleRad(Sample(*animation, track, 1.f).rotation, AboutZ(lastAngle)), 1e-4);
    // Between an end key and the key it repeats the value holds.
    EXPECT_LT(AngleRad(Sample(*animation, track, c.first / 2.f / kDuration).rotation, AboutZ(0.f)), 1e-4);
    EXPECT_LT(AngleRad(Sample(*animation, track, (c.last + kDuration) / 2.f / kDuration).rotation, AboutZ(lastAngle)),
              1e-4);
    for (int half = 0; half <= 2 * (c.keys - 1); ++half) {
      const float ratio = timeAt(c, static_cast<float>(half) / 2.f) / kDuration;
      EXPECT_LT(AngleRad(Sample(*animation, track, ratio).rotation, AboutZ(10.f * static_cast<float>(half))), 1e-4)
          << "half-key " << half;
    }
  }
}

// Two key times can round to one ratio; then the later key stands alone, and the clip must be the
// one built without the earlier key, bit for bit. The channels with such keys take another way
// through the builder than those without, so this compares the two: rotations in both
// hemispheres, zero, huge and non-finite values, non-finite translations, 1 to 13 keys (every
// tail of four-key blocks), first keys after 0 and last keys before the end.
TEST(AnimationBuilder, KeysThatShareARatioBuildAsTheLaterKeyAlone) {
  // A duration below 1 makes ratios coarser than times: a time a few steps below a key's often
  // divides to the key's ratio.
  constexpr float kDuration = 0.3f;
  test::SplitMix64 rng(11);
  RawAnimation plain;
  plain.duration = kDuration;
  for (int keys = 1; keys <= 13; ++keys) {
    for (int ends = 0; ends < 4; ++ends) {
      const float first = ends & 1 ? 0.05f * kDuration : 0.f, last = ends & 2 ? 0.9f * kDuration : kDuration;
      RawAnimation::JointTrack& t = plain.tracks.emplace_back();
      for (int k = 0; k < keys; ++k) {
        const float time = keys == 1 ? first : first + (last - first) * static_cast<float>(k) / static_cast<float>(keys - 1);
        Quaternion q = AboutZ(rng.Uniform(-180.f, 180.f));
        if (rng.NextFloat() < 0.5f) q = -q;
        const float odd = rng.NextFloat();
        if (odd < 0.05f) q = {0, 0, 0, 0};
        else if (odd < 0.1f) q.x = kNaN;
        else if (odd < 0.15f) q = {3e38f, -3e38f, 0, 0};
        Float3 v{rng.Uniform(-1.f, 1.f), rng.Uniform(-1.f, 1.f), rng.Uniform(-1.f, 1.f)};
        if (rng.NextFloat() < 0.05f) v.y = rng.NextFloat() < 0.5f ? kInf : kNaN;
        t.translations.push_back({time, v});
        t.rotations.push_back({time, q});
        t.scales.push_back({time, {1.f + v.z, 1.f, 2.f}});
      }
    }
  }
  // The same keys, each after a key of another value whose time rounds to its ratio where one is
  // found (between it and the key before).
  RawAnimation doubled = plain;
  size_t decoys = 0;
  const auto addDecoys = [&](auto& channel, auto decoy) {
    auto keys = channel;
    channel.clear();
    for (size_t k = 0; k < keys.size(); ++k) {
      const float time = keys[k].time, ratio = time / kDuration;
      float earlier = time;
      for (int step = 0; step < 4 && earlier > 0.f; ++step) {
        earlier = std::nextafter(earlier, -kInf);
        if ((k > 0 && earlier <= keys[k - 1].time) || earlier / kDuration != ratio) continue;
        channel.push_back({earlier, decoy});
        ++decoys;
        break;
      }
      channel.push_back(keys[k]);
    }
  };
  for (RawAnimation::JointTrack& t : doubled.tracks) {
    addDecoys(t.translations, Float3{7, 8, 9});
    addDecoys(t.rotations, AboutZ(33.f));
    addDecoys(t.scales, Float3{5, 5, 5});
  }
  ASSERT_GT(decoys, plain.tracks.size());
  ASSERT_TRUE(doubled.Validate());

  const auto expected = AnimationBuilder::Build(plain);
  const auto actual = AnimationBuilder::Build(doubled);
  ASSERT_NE(expected, nullptr);
  ASSERT_NE(actual, nullptr);
  EXPECT_EQ(actual->Size(), expected->Size());
  const size_t groups = static_cast<size_t>(expected->NumSoaTracks());
  Rig::SamplingContext expectedContext(expected->NumTracks()), actualContext(actual->NumTracks());
  std::vector<Rig::SoaTransform> expectedPose(groups), actualPose(groups);
  for (int i = 0; i <= 300; ++i) {
    const float ratio = static_cast<float>(i) / 300.f;
    ASSERT_TRUE((Rig::SamplingJob{expected.get(), &expectedContext, ratio, expectedPose}.Run()));
    ASSERT_TRUE((Rig::SamplingJob{actual.get(), &actualContext, ratio, actualPose}.Run()));
    EXPECT_EQ(std::memcmp(expectedPose.data(), actualPose.data(), groups * sizeof(Rig::SoaTransform)), 0)
        << "at ratio " << ratio;
  }
}

TEST(AnimationBuilder, SerialsAreUniqueAndNeverReused) {
  std::set<uint64_t> seen;
  std::unique_ptr<Animation> animation;
  for (int i = 0; i < 50; ++i) {
    animation.reset();  // the next build may well land at the same address
    animation = AnimationBuilder::Build(TwoKeyClip());
    ASSERT_NE(animation, nullptr);
    EXPECT_NE(animation->Serial(), 0u);
    EXPECT_TRUE(seen.insert(animation->Serial()).second);
  }
}

TEST(AnimationBuilder, SizeCountsTheKeys) {
  RawAnimation small = TwoKeyClip(), large = TwoKeyClip();
  RawAnimation::JointTrack& t = large.tracks[0];
  t.translations.clear();
  t.rotations.clear();
  t.scales.clear();
  for (int k = 0; k <= 1000; ++k) {
    const float time = 2.f * static_cast<float>(k) / 1000.f;
    t.translations.push_back({time, {time, 0, 0}});
    t.rotations.push_back({time, AboutZ(time)});
    t.scales.push_back({time, {1, 1, time}});
  }
  const auto a = AnimationBuilder::Build(small), b = AnimationBuilder::Build(large);
  ASSERT_TRUE(a && b);
  EXPECT_GT(a->Size(), sizeof(Animation));
  // 999 more keys per channel; no key can take fewer than 2 bytes per component.
  EXPECT_GE(b->Size() - a->Size(), 999u * 2u * (3 + 4 + 3));
  // A long name is held too.
  RawAnimation named = TwoKeyClip();
  named.name = std::string(200, 'n');
  const auto c = AnimationBuilder::Build(named);
  ASSERT_TRUE(c);
  EXPECT_GE(c->Size(), a->Size() + 200u);
}

// The memory goal: at most 10 bytes per key on the 67-joint workload.
TEST(AnimationBuilder, BenchmarkClipTakesAtMostTenBytesPerKey) {
  const auto skeleton = Rig::SkeletonBuilder::Build(test::MakeHumanoidSkeleton(67));
  const RawAnimation raw = test::MakeBenchmarkClip(*skeleton);
  const auto animation = AnimationBuilder::Build(raw);
  ASSERT_NE(animation, nullptr);
  size_t keys = 0;
  for (const RawAnimation::JointTrack& t : raw.tracks) keys += t.translations.size() + t.rotations.size() + t.scales.size();
  EXPECT_LE(static_cast<double>(animation->Size()) / static_cast<double>(keys), 10.0);
}

}  // namespace
