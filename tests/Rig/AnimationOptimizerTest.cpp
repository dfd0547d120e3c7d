#include "Rig/AnimationOptimizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <vector>

#include "Rig/RawSkeleton.h"
#include "Rig/SkeletonBuilder.h"
#include "Rig/Transform.h"
#include "support/Workload.h"

namespace {

using Rig::AnimationOptimizer;
using Rig::Float3;
using Rig::Float4x4;
using Rig::Quaternion;
using Rig::RawAnimation;
using Rig::Transform;

// ---------------------------------------------------------------------------------------------
// A straightforward sampler: binary search, lerp / nlerp, end keys held, no keys = identity.

template <typename Key, typename Value, typename Interpolate>
Value SampleChannel(const std::vector<Key>& keys, float time, Value identity, Interpolate interpolate) {
  if (keys.empty()) return identity;
  if (time <= keys.front().time) return keys.front().value;
  if (time >= keys.back().time) return keys.back().value;
  const auto next = std::upper_bound(keys.begin(), keys.end(), time, [](float t, const Key& k) { return t < k.time; });
  const auto prev = next - 1;
  return interpolate(prev->value, next->value, (time - prev->time) / (next->time - prev->time));
}

Transform SampleTrack(const RawAnimation::JointTrack& track, float time) {
  Transform t;
  t.translation = SampleChannel(track.translations, time, Float3::Zero(), Rig::Lerp);
  t.rotation = Rig::Normalize(SampleChannel(track.rotations, time, Quaternion::Identity(), Rig::NLerp));
  t.scale = SampleChannel(track.scales, time, Float3::One(), Rig::Lerp);
  return t;
}

Float4x4 Local(const Transform& t) { return Float4x4::FromAffine(t.translation, t.rotation, t.scale); }

std::vector<Float4x4> ModelMatrices(const Rig::Skeleton& skeleton, const std::vector<Transform>& locals) {
  std::vector<Float4x4> model(locals.size());
  for (size_t j = 0; j < locals.size(); ++j) {
    const int parent = skeleton.JointParents()[j];
    model[j] = parent < 0 ? Local(locals[j]) : model[static_cast<size_t>(parent)] * Local(locals[j]);
  }
  return model;
}

// Largest distance between the joint origins and the points at `distance` along each local axis.
float PointError(const Float4x4& a, const Float4x4& b, float distance) {
  float worst = Rig::Length(Rig::TransformPoint(a, {}) - Rig::TransformPoint(b, {}));
  for (Float3 axis : {Float3{1, 0, 0}, Float3{0, 1, 0}, Float3{0, 0, 1}})
    worst = std::max(worst, Rig::Length(Rig::TransformPoint(a, axis * distance) - Rig::TransformPoint(b, axis * distance)));
  return worst;
}

// One pose per time, every track sampled.
std::vector<std::vector<Transform>> SamplePoses(const RawAnimation& clip, const std::vector<float>& times) {
  std::vector<std::vector<Transform>> poses;
  for (float t : times) {
    std::vector<Transform>& pose = poses.emplace_back();
    for (const RawAnimation::JointTrack& track : clip.tracks) pose.push_back(SampleTrack(track, t));
  }
  return poses;
}

size_t CountKeys(const RawAnimation& clip, int channel) {
  size_t n = 0;
  for (const RawAnimation::JointTrack& t : clip.tracks)
    n += channel == 0 ? t.translations.size() : channel == 1 ? t.rotations.size() : t.scales.size();
  return n;
}

// Every output key must be an unchanged copy of the input key at the same time.
template <typename Key>
bool KeysAreCopies(const std::vector<Key>& out, const std::vector<Key>& in) {
  for (const Key& k : out) {
    const auto it = std::find_if(in.begin(), in.end(), [&](const Key& i) { return i.time == k.time; });
    if (it == in.end() || !(it->value == k.value)) return false;
  }
  return true;
}

template <typename Key>
bool SameKeys(const std::vector<Key>& a, const std::vector<Key>& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](const Key& x, const Key& y) {
           return x.time == y.time && x.value == y.value;
         });
}

bool SameClip(const RawAnimation& a, const RawAnimation& b) {
  if (a.duration != b.duration || a.name != b.name || a.tracks.size() != b.tracks.size()) return false;
  for (size_t j = 0; j < a.tracks.size(); ++j)
    if (!SameKeys(a.tracks[j].translations, b.tracks[j].translations) ||
        !SameKeys(a.tracks[j].rotations, b.tracks[j].rotations) || !SameKeys(a.tracks[j].scales, b.tracks[j].scales))
      return false;
  return true;
}

class AnimationOptimizerOnBenchmarkClip : public testing::Test {
 protected:
  void SetUp() override {
    skeleton_ = Rig::SkeletonBuilder::Build(test::MakeHumanoidSkeleton(67));
    ASSERT_NE(skeleton_, nullptr);
    clip_ = test::MakeBenchmarkClip(*skeleton_, 42);
    for (const Rig::TranslationKey& k : clip_.tracks[0].translations) times_.push_back(k.time);
    ASSERT_EQ(times_.size(), 301u);
  }

  int Depth(int joint) const {
    int depth = 0;
    for (int p = skeleton_->JointParents()[static_cast<size_t>(joint)]; p >= 0; p = skeleton_->JointParents()[static_cast<size_t>(p)])
      ++depth;
    return depth;
  }
  bool InSubtree(int joint, int root) const {
    for (int p = joint; p >= 0; p = skeleton_->JointParents()[static_cast<size_t>(p)])
      if (p == root) return true;
    return false;
  }

  std::unique_ptr<Rig::Skeleton> skeleton_;
  RawAnimation clip_;
  std::vector<float> times_;
};

// Float noise of composing a dozen float matrices at about unit offsets.
constexpr float kFloatSlack = 2e-5f;

TEST_F(AnimationOptimizerOnBenchmarkClip, DefaultSettingsKeepTheModelWithinTolerance) {
  const RawAnimation before = clip_;
  AnimationOptimizer optimizer;  // 1e-3 at 0.1
  RawAnimation optimized;
  ASSERT_TRUE(optimizer.Optimize(clip_, *skeleton_, &optimized));
  EXPECT_TRUE(SameClip(clip_, before));
  EXPECT_EQ(optimized.duration, clip_.duration);
  EXPECT_EQ(optimized.name, clip_.name);
  ASSERT_EQ(optimized.NumTracks(), clip_.NumTracks());
  for (size_t j = 0; j < clip_.tracks.size(); ++j) {
    EXPECT_TRUE(KeysAreCopies(optimized.tracks[j].translations, clip_.tracks[j].translations)) << j;
    EXPECT_TRUE(KeysAreCopies(optimized.tracks[j].rotations, clip_.tracks[j].rotations)) << j;
    EXPECT_TRUE(KeysAreCopies(optimized.tracks[j].scales, clip_.tracks[j].scales)) << j;
  }

  // Rotations are the most sensitive channel (the error grows with the subtree's reach), so they
  // keep the most keys; translations and scales of a few centimetres / percent, with 1e-4 noise,
  // lose over half. Wide bands around the expected shares on this clip (about 41% / 88% / 39%).
  const double raw = 67 * 301;
  const double translations = CountKeys(optimized, 0) / raw, rotations = CountKeys(optimized, 1) / raw,
               scales = CountKeys(optimized, 2) / raw;
  EXPECT_GT(translations, 0.25);
  EXPECT_LT(translations, 0.6);
  EXPECT_GT(rotations, 0.7);
  EXPECT_LT(rotations, 0.97);
  EXPECT_GT(scales, 0.25);
  EXPECT_LT(scales, 0.6);
  EXPECT_GT(rotations, std::max(translations, scales));

  // Each joint's three channels can each err by the tolerance at every point they move, so a point
  // of a joint at depth d errs by at most 3 (d + 1) tolerances, to first order.
  const auto rawPoses = SamplePoses(clip_, times_);
  const auto optimizedPoses = SamplePoses(optimized, times_);
  float worstRatio = 0.f;
  for (size_t f = 0; f < times_.size(); ++f) {
    const std::vector<Float4x4> a = ModelMatrices(*skeleton_, rawPoses[f]);
    const std::vector<Float4x4> b = ModelMatrices(*skeleton_, optimizedPoses[f]);
    for (int j = 0; j < skeleton_->NumJoints(); ++j) {
      const float error = PointError(a[static_cast<size_t>(j)], b[static_cast<size_t>(j)], optimizer.setting.distance);
      const float bound = 3.f * static_cast<float>(Depth(j) + 1) * optimizer.setting.tolerance;
      ASSERT_LE(error, bound * 1.01f + kFloatSlack) << "joint " << j << " at " << times_[f] << " s";
      worstRatio = std::max(worstRatio, error / optimizer.setting.tolerance);
    }
  }
  // And the optimizer did remove error-bearing keys: the worst point is not exact.
  EXPECT_GT(worstRatio, 0.1f);
}

// The sharp form of the contract: one joint's optimised channel alone, every other channel raw,
// moves no point of the joint's subtree (at each point's own distance) by more than that point's
// own tolerance. Mixed per-joint settings check that tolerances flow up and reaches grow up.
TEST_F(AnimationOptimizerOnBenchmarkClip, EachChannelAloneMovesItsSubtreeWithinEachPointsTolerance) {
  AnimationOptimizer optimizer;
  optimizer.setting = {2e-3f, 0.1f};
  optimizer.jointSettings[skeleton_->FindJoint("l_hand")] = {2e-4f, 0.1f};  // its arm and spine must tighten
  optimizer.jointSettings[skeleton_->FindJoint("r_foot")] = {1e-3f, 0.5f};  // seen from far: its leg reaches further
  optimizer.jointSettings[skeleton_->FindJoint("chain11_1")] = {5e-4f, 0.02f};
  ASSERT_EQ(optimizer.jointSettings.count(-1), 0u);
  RawAnimation optimized;
  ASSERT_TRUE(optimizer.Optimize(clip_, *skeleton_, &optimized));
  const auto setting = [&](int joint) {
    const auto it = optimizer.jointSettings.find(joint);
    return it != optimizer.jointSettings.end() ? it->second : optimizer.setting;
  };

  const auto rawPoses = SamplePoses(clip_, times_);
  const auto optimizedPoses = SamplePoses(optimized, times_);
  std::vector<std::vector<Float4x4>> rawModels;
  for (const std::vector<Transform>& pose : rawPoses) rawModels.push_back(ModelMatrices(*skeleton_, pose));
  const int joints = skeleton_->NumJoints();
  size_t removed = 0;
  for (int channel = 0; channel < 3; ++channel) {
    for (int j = 0; j < joints; ++j) {
      for (size_t f = 0; f < times_.size(); ++f) {
        std::vector<Transform> mixed = rawPoses[f];
        const Transform& o = optimizedPoses[f][static_cast<size_t>(j)];
        Transform& m = mixed[static_cast<size_t>(j)];
        if (channel == 0) m.translation = o.translation;
        if (channel == 1) m.rotation = o.rotation;
        if (channel == 2) m.scale = o.scale;
        const std::vector<Float4x4> b = ModelMatrices(*skeleton_, mixed);
        for (int k = j; k < joints && InSubtree(k, j); ++k) {
          const AnimationOptimizer::Setting s = setting(k);
          const float error = PointError(rawModels[f][static_cast<size_t>(k)], b[static_cast<size_t>(k)], s.distance);
          ASSERT_LE(error, s.tolerance * 1.001f + kFloatSlack)
              << "channel " << channel << " of joint " << j << " moves joint " << k << " at " << times_[f] << " s";
        }
      }
    }
    removed += 67 * 301 - CountKeys(optimized, channel);
  }
  EXPECT_GT(removed, 67u * 301u);  // the check is not vacuous
}

TEST_F(AnimationOptimizerOnBenchmarkClip, ZeroToleranceRemovesAlmostNothing) {
  for (float tolerance : {0.f, 1e-7f, 1e-6f, 1e-5f}) {
    SCOPED_TRACE(tolerance);
    AnimationOptimizer optimizer;
    optimizer.setting = {tolerance, 1.f};
    RawAnimation optimized;
    ASSERT_TRUE(optimizer.Optimize(clip_, *skeleton_, &optimized));
    // The clip's noise (1e-4 on translations and scales, 1e-3 rad on rotations) is far above these
    // tolerances, so almost every key carries information.
    for (int channel = 0; channel < 3; ++channel) EXPECT_GE(CountKeys(optimized, channel), 67u * 301u * 99u / 100u) << channel;
  }
}

// ---------------------------------------------------------------------------------------------
// Single-track cases: what remains of constant, identity and straight channels.

std::unique_ptr<Rig::Skeleton> SingleJoint() {
  Rig::RawSkeleton raw;
  raw.roots.push_back({"only", {}, {}});
  return Rig::SkeletonBuilder::Build(raw);
}

template <typename Key, typename Value>
std::vector<Key> Keys(std::initializer_list<Value> values) {
  std::vector<Key> keys;
  float t = 0.f;
  for (const Value& v : values) keys.push_back({t++, v});
  return keys;
}

// The 1 rad turn about x, then turned about y so that a point 0.1 out moves by `chord`.
Quaternion OffPath(float chord) {
  const float angle = 2.f * std::asin(0.5f * chord / 0.1f);
  return Rig::QuaternionFromAxisAngle({1, 0, 0}, 1.f) * Rig::QuaternionFromAxisAngle({0, 1, 0}, angle);
}

TEST(AnimationOptimizer, ReducesConstantIdentityAndStraightChannels) {
  const Quaternion q = Rig::Normalize(Quaternion{0.3f, -0.2f, 0.1f, 0.9f});
  const Quaternion minusQ = -q;
  const Quaternion minusIdentity = -Quaternion::Identity();
  struct Case {
    const char* name;
    std::vector<Rig::TranslationKey> translations;
    std::vector<Rig::RotationKey> rotations;
    std::vector<Rig::ScaleKey> scales;
    size_t kept[3];
  };
  using T = Rig::TranslationKey;
  using R = Rig::RotationKey;
  using S = Rig::ScaleKey;
  const Float3 one = Float3::One(), zero = Float3::Zero();
  const Case cases[] = {
      {"empty channels", {}, {}, {}, {0, 0, 0}},
      {"constant values", Keys<T, Float3>({{1, 2, 3}, {1, 2, 3}, {1, 2, 3}, {1, 2, 3}}),
       Keys<R, Quaternion>({q, q, q}), Keys<S, Float3>({{2, 2, 2}, {2, 2, 2}}), {1, 1, 1}},
      {"identity values", Keys<T, Float3>({zero, zero, zero}), Keys<R, Quaternion>({{}, {}, {}, {}}),
       Keys<S, Float3>({one, one, one}), {0, 0, 0}},
      {"single identity keys", Keys<T, Float3>({zero}), Keys<R, Quaternion>({minusIdentity}), Keys<S, Float3>({one}),
       {0, 0, 0}},
      {"single non-identity keys", Keys<T, Float3>({{0, 0, 0.1f}}), Keys<R, Quaternion>({q}),
       Keys<S, Float3>({{1, 1, 0.9f}}), {1, 1, 1}},
      // Within 1e-3: translation 4e-4; rotation chord 2 sin(θ/2) × 0.1 ≈ θ / 10 for θ = 5e-3;
      // scale 4e-3 × 0.1.
      {"identity within tolerance",
       Keys<T, Float3>({zero, {4e-4f, 0, 0}, {0, -4e-4f, 0}}),
       Keys<R, Quaternion>({{}, Rig::QuaternionFromAxisAngle({0, 1, 0}, 5e-3f), {}}),
       Keys<S, Float3>({one, {1.004f, 1, 1}, {1, 0.996f, 1}}),
       {0, 0, 0}},
      {"constant rotation with alternating signs", {}, Keys<R, Quaternion>({q, minusQ, q, minusQ, q}), {}, {0, 1, 0}},
      {"constant rotation, ends of opposite sign", {}, Keys<R, Quaternion>({q, q, minusQ, minusQ}), {}, {0, 1, 0}},
      {"identity stored as its negation", {}, Keys<R, Quaternion>({minusIdentity, minusIdentity}), {}, {0, 0, 0}},
      {"straight ramps keep their ends",
       Keys<T, Float3>({{0, 0, 0}, {1, 2, 0}, {2, 4, 0}, {3, 6, 0}}),
       Keys<R, Quaternion>({Rig::QuaternionFromAxisAngle({1, 0, 0}, 0.f), Rig::QuaternionFromAxisAngle({1, 0, 0}, 0.4f),
                            Rig::QuaternionFromAxisAngle({1, 0, 0}, 0.8f)}),
       Keys<S, Float3>({{1, 1, 1}, {2, 1, 1}, {3, 1, 1}}),
       {2, 2, 2}},  // an nlerp halfway between equal steps is exact
      // RDP leaves the ends (the middle is 0.95e-3 off their line); the last is within 0.9e-3 of
      // its predecessor, but holding the predecessor would leave the middle 1.4e-3 off.
      {"trailing key standing for a farther key is kept",
       Keys<T, Float3>({zero, {1.4e-3f, 0, 0}, {0.9e-3f, 0, 0}}), {}, {}, {2, 0, 0}},
      {"straight rotation ramp with its last key negated", {},
       Keys<R, Quaternion>({Rig::QuaternionFromAxisAngle({1, 0, 0}, 0.f), Rig::QuaternionFromAxisAngle({1, 0, 0}, 0.4f),
                            -Rig::QuaternionFromAxisAngle({1, 0, 0}, 0.8f)}),
       {},
       {0, 2, 0}},
      // Halfway along a 2 rad nlerp (normalised from a quaternion of length cos 0.5), a key turned
      // off the path by a chord of 1.1e-3 / 0.9e-3 at distance 0.1.
      {"key just off a long rotation is kept", {},
       Keys<R, Quaternion>({Quaternion::Identity(), OffPath(1.1e-3f), Rig::QuaternionFromAxisAngle({1, 0, 0}, 2.f)}),
       {},
       {0, 3, 0}},
      {"key just on a long rotation is dropped", {},
       Keys<R, Quaternion>({Quaternion::Identity(), OffPath(0.9e-3f), Rig::QuaternionFromAxisAngle({1, 0, 0}, 2.f)}),
       {},
       {0, 2, 0}},
      {"step in the middle is kept", Keys<T, Float3>({zero, zero, {1, 0, 0}, {1, 0, 0}}), {}, {}, {3, 0, 0}},
  };
  const std::unique_ptr<Rig::Skeleton> skeleton = SingleJoint();
  ASSERT_NE(skeleton, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawAnimation clip;
    clip.duration = 10.f;
    clip.tracks.push_back({c.translations, c.rotations, c.scales});
    RawAnimation optimized;
    ASSERT_TRUE(AnimationOptimizer().Optimize(clip, *skeleton, &optimized));
    ASSERT_EQ(optimized.NumTracks(), 1);
    const RawAnimation::JointTrack& out = optimized.tracks[0];
    EXPECT_EQ(out.translations.size(), c.kept[0]);
    EXPECT_EQ(out.rotations.size(), c.kept[1]);
    EXPECT_EQ(out.scales.size(), c.kept[2]);
    EXPECT_TRUE(KeysAreCopies(out.translations, c.translations));
    EXPECT_TRUE(KeysAreCopies(out.rotations, c.rotations));
    EXPECT_TRUE(KeysAreCopies(out.scales, c.scales));
  }
}

// ---------------------------------------------------------------------------------------------
// A root and one child: a bump of known size on one channel, measured by hand.

enum class Channel { Translation, Rotation, Scale };

struct ChainCase {
  const char* name;
  int joint;  // carries the bump
  Channel channel;
  float bump;         // translation / scale: added to x; rotation: the chord 2 sin(θ/2) about z
  Float3 rootScale;   // the root's constant scale
  float childOffset;  // the child's constant translation, along x
  AnimationOptimizer::Setting global;
  std::optional<AnimationOptimizer::Setting> root, child;
  bool kept;
};

TEST(AnimationOptimizer, HierarchyScalesReachesAndTolerancesByHand) {
  using Setting = AnimationOptimizer::Setting;
  const Float3 one = Float3::One();
  const ChainCase cases[] = {
      // Translation error = |Δ| × the parent's accumulated scale (1 for a root).
      {"root translation 0.01 > 0.005", 0, Channel::Translation, 0.01f, one, 0.f, {0.005f, 0.1f}, {}, {}, true},
      {"root translation 0.01 < 0.02", 0, Channel::Translation, 0.01f, one, 0.f, {0.02f, 0.1f}, {}, {}, false},
      {"a root's own scale leaves its translation", 0, Channel::Translation, 0.01f, {3, 3, 3}, 0.f, {0.02f, 0.1f}, {}, {}, false},
      {"child translation × parent scale 3 = 0.03", 1, Channel::Translation, 0.01f, {3, 3, 3}, 0.f, {0.02f, 0.1f}, {}, {}, true},
      {"child translation at unit parent scale", 1, Channel::Translation, 0.01f, one, 0.f, {0.02f, 0.1f}, {}, {}, false},
      {"parent scale by its largest magnitude", 1, Channel::Translation, 0.01f, {-3, 0.5f, 1}, 0.f, {0.02f, 0.1f}, {}, {}, true},
      // Rotation error = chord × radius; the root's radius = max(0.1 × s, 2 × s + 0.1 × s).
      {"root rotation reaches the child: 0.01 × 2.1", 0, Channel::Rotation, 0.01f, one, 2.f, {0.015f, 0.1f}, {}, {}, true},
      {"root rotation without a child offset: 0.01 × 0.1", 0, Channel::Rotation, 0.01f, one, 0.f, {0.015f, 0.1f}, {}, {}, false},
      {"root rotation 0.01 × 2.1 < 0.03", 0, Channel::Rotation, 0.01f, one, 2.f, {0.03f, 0.1f}, {}, {}, false},
      {"root rotation with root scale 2: 0.01 × 4.2", 0, Channel::Rotation, 0.01f, {2, 2, 2}, 2.f, {0.03f, 0.1f}, {}, {}, true},
      {"root distance override: 0.01 × 3", 0, Channel::Rotation, 0.01f, one, 0.f, {0.015f, 0.1f}, Setting{0.015f, 3.f}, {}, true},
      {"child distance grows the root radius: 0.01 × 3", 0, Channel::Rotation, 0.01f, one, 0.f, {0.015f, 0.1f}, {}, Setting{0.015f, 3.f}, true},
      // The root's tolerance is the smallest in its subtree; a child keeps its own.
      {"child tolerance tightens the root: 0.021 > 0.01", 0, Channel::Rotation, 0.01f, one, 2.f, {0.05f, 0.1f}, {}, Setting{0.01f, 0.1f}, true},
      {"loose root tolerance does not loosen the child", 1, Channel::Translation, 0.01f, one, 0.f, {0.005f, 0.1f}, Setting{0.05f, 0.1f}, {}, true},
      {"child override loosens the child", 1, Channel::Translation, 0.01f, one, 0.f, {0.005f, 0.1f}, {}, Setting{0.02f, 0.1f}, false},
      // Scale error = |Δ| × the reach: root scale 1.01 at its peak, radius 1.01 × 2.1.
      {"root scale bump at the child's reach", 0, Channel::Scale, 0.01f, one, 2.f, {0.015f, 0.1f}, {}, {}, true},
      {"root scale bump within 0.03", 0, Channel::Scale, 0.01f, one, 2.f, {0.03f, 0.1f}, {}, {}, false},
      // A shrunk root (scale 0.5) still moves the child's far point (2.1 out, unscaled) by
      // 0.01 × 2.1 = 0.021 when its x scale grows by 0.01.
      {"scale bump on a shrunk root", 0, Channel::Scale, 0.01f, {0.5f, 0.5f, 0.5f}, 2.f, {0.015f, 0.1f}, {}, {}, true},
  };
  for (const ChainCase& c : cases) {
    SCOPED_TRACE(c.name);
    Rig::RawSkeleton rawSkeleton;
    rawSkeleton.roots.push_back({"root", {}, {{"child", {{5, 5, 5}, {}, one}, {}}}});  // rest pose unused
    const std::unique_ptr<Rig::Skeleton> skeleton = Rig::SkeletonBuilder::Build(rawSkeleton);
    ASSERT_NE(skeleton, nullptr);

    RawAnimation clip;
    clip.duration = 2.f;
    clip.tracks.resize(2);
    const Float3 translations[2] = {Float3::Zero(), {c.childOffset, 0, 0}};
    const Float3 scales[2] = {c.rootScale, one};
    for (int j = 0; j < 2; ++j) {
      RawAnimation::JointTrack& track = clip.tracks[static_cast<size_t>(j)];
      for (int k = 0; k < 3; ++k) {
        const float t = static_cast<float>(k);
        const bool bumped = j == c.joint && k == 1;
        const float angle = 2.f * std::asin(0.5f * c.bump);
        track.translations.push_back(
            {t, translations[j] + Float3{bumped && c.channel == Channel::Translation ? c.bump : 0.f, 0, 0}});
        track.rotations.push_back({t, bumped && c.channel == Channel::Rotation
                                          ? Rig::QuaternionFromAxisAngle({0, 0, 1}, angle)
                                          : Quaternion::Identity()});
        track.scales.push_back({t, scales[j] + Float3{bumped && c.channel == Channel::Scale ? c.bump : 0.f, 0, 0}});
      }
    }
    AnimationOptimizer optimizer;
    optimizer.setting = c.global;
    if (c.root) optimizer.jointSettings[0] = *c.root;
    if (c.child) optimizer.jointSettings[1] = *c.child;
    RawAnimation optimized;
    ASSERT_TRUE(optimizer.Optimize(clip, *skeleton, &optimized));
    const RawAnimation::JointTrack& out = optimized.tracks[static_cast<size_t>(c.joint)];
    const size_t keys = c.channel == Channel::Translation ? out.translations.size()
                        : c.channel == Channel::Rotation  ? out.rotations.size()
                                                          : out.scales.size();
    EXPECT_EQ(keys == 3, c.kept) << keys << " keys";
  }
}

TEST(AnimationOptimizer, RefusesMismatchedOrInvalidInputLeavingOutputUntouched) {
  Rig::RawSkeleton rawSkeleton;
  rawSkeleton.roots.push_back({"a", {}, {{"b", {}, {}}}});
  const std::unique_ptr<Rig::Skeleton> skeleton = Rig::SkeletonBuilder::Build(rawSkeleton);
  ASSERT_NE(skeleton, nullptr);

  RawAnimation valid;
  valid.duration = 1.f;
  valid.tracks.resize(2);
  valid.tracks[0].translations = {{0.f, {1, 0, 0}}, {1.f, {2, 0, 0}}};

  struct Case {
    const char* name;
    RawAnimation clip;
  };
  std::vector<Case> cases;
  cases.push_back({"one track too many", valid});
  cases.back().clip.tracks.emplace_back();
  cases.push_back({"one track too few", valid});
  cases.back().clip.tracks.pop_back();
  cases.push_back({"zero duration", valid});
  cases.back().clip.duration = 0.f;
  cases.push_back({"key after the end", valid});
  cases.back().clip.tracks[1].scales = {{1.5f, Float3::One()}};
  cases.push_back({"keys out of order", valid});
  cases.back().clip.tracks[0].translations = {{0.5f, {}}, {0.25f, {}}};

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawAnimation output;
    output.name = "untouched";
    output.duration = 7.f;
    output.tracks.resize(5);
    output.tracks[3].rotations = {{0.25f, Rig::QuaternionFromAxisAngle({0, 1, 0}, 1.f)}};
    const RawAnimation before = output;
    EXPECT_FALSE(AnimationOptimizer().Optimize(c.clip, *skeleton, &output));
    EXPECT_TRUE(SameClip(output, before));
  }
  RawAnimation output;
  EXPECT_TRUE(AnimationOptimizer().Optimize(valid, *skeleton, &output));
  EXPECT_FALSE(AnimationOptimizer().Optimize(valid, *skeleton, nullptr));
}

}  // namespace
