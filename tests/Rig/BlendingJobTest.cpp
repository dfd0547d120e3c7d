/*
 * Checks Rig::BlendingJob against values worked out by hand: weighted layers, the fill from the
 * rest pose, additive layers, refused input and heap use. The helpers build poses of four lanes,
 * one joint per lane; a test points a local job at them through spans, calls Run and then compares
 * the output lane by lane or byte by byte. The arrays behind the spans have to outlive Run. Some
 * tests repeat the same data with unit joint weights, because blending with and without joint
 * weights must agree. Rest poses mostly lie far from the layer values, so a wrong share of either
 * shows up in the result.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "Rig/BlendingJob.h"
#include "support/AllocationCounter.h"

namespace {

using Rig::BlendingJob;
using Rig::BlendingLayer;
using Rig::Float3;
using Rig::Quaternion;
using Rig::SoaTransform;

// Gives all four lanes the same transform, so any difference between output lanes comes from the
// job or from a lane the test changed afterwards.
SoaTransform Uniform(Float3 t, Quaternion q, Float3 s) {
  SoaTransform soa = SoaTransform::Identity();
  for (int lane = 0; lane < 4; ++lane) {
    Rig::SetLane(soa.translation, lane, t);
    Rig::SetLane(soa.rotation, lane, q);
    Rig::SetLane(soa.scale, lane, s);
  }
  return soa;
}

// Every component of translation and scale set to `v`, identity rotation.
SoaTransform Filled(float v) { return Uniform({v, v, v}, Quaternion::Identity(), {v, v, v}); }

// Converts to radians and passes the axis on as it is, so callers supply a unit axis.
Quaternion AboutAxis(Float3 axis, float degrees) {
  return Rig::QuaternionFromAxisAngle(axis, degrees * 3.14159265f / 180.f);
}

void ExpectFloat3Near(Float3 actual, Float3 expected, float tolerance) {
  EXPECT_NEAR(actual.x, expected.x, tolerance);
  EXPECT_NEAR(actual.y, expected.y, tolerance);
  EXPECT_NEAR(actual.z, expected.z, tolerance);
}

// Compares component by component, so q and -q count as different although they are the same
// rotation. Tests that accept either sign compare the absolute dot product instead.
void ExpectQuaternionNear(Quaternion actual, Quaternion expected, float tolerance) {
  EXPECT_NEAR(actual.x, expected.x, tolerance);
  EXPECT_NEAR(actual.y, expected.y, tolerance);
  EXPECT_NEAR(actual.z, expected.z, tolerance);
  EXPECT_NEAR(actual.w, expected.w, tolerance);
}

using WeightSpan = std::span<const Rig::SimdFloat4>;

// Stricter than comparing floats: there is no tolerance, and 0 and -0 differ.
bool SameBytes(const SoaTransform& a, const SoaTransform& b) { return std::memcmp(&a, &b, sizeof(a)) == 0; }

// A single contributing layer is divided by its own weight, so at or above the threshold the
// weight cancels out: 7 · input / 7 is the input again, with no share of the rest pose.
TEST(BlendingJob, OneFullLayerReproducesItsInput) {
  // Lanes differ so a lane mix-up shows; the weights sit at, above and far above the threshold.
  SoaTransform input = SoaTransform::Identity();
  for (int lane = 0; lane < 4; ++lane) {
    const float f = static_cast<float>(lane + 1);
    Rig::SetLane(input.translation, lane, {f, -2.f * f, 0.5f});
    // Lanes 0 to 2 turn by 30°, 60° and 90° about different axes; the rotation set here for lane 3
    // is replaced after the loop.
    Rig::SetLane(input.rotation, lane, AboutAxis(Rig::Normalize(Float3{f, 1.f, -1.f}), 30.f * f));
    Rig::SetLane(input.scale, lane, {f, 1.f, 2.f});
  }
  // All components negative: the sign must survive accumulation onto an empty sum, whose dot is -0.
  Rig::SetLane(input.rotation, 3, {-0.5f, -0.5f, -0.5f, -0.5f});
  // The value 10 is far from the inputs, so even a small share of the rest pose would exceed the
  // tolerances below.
  const SoaTransform rest = Filled(10.f);
  // A layer ahead of it whose joint weights are all 0 leaves the sum empty on the per-lane route.
  const SoaTransform other = Uniform({5.f, 5.f, 5.f}, AboutAxis({0.f, 1.f, 0.f}, 80.f), {3.f, 3.f, 3.f});
  const Rig::SimdFloat4 zeroWeights[1] = {Rig::simd::Zero()};
  for (const bool behindZeroLayer : {false, true}) {
    for (const float weight : {0.1f, 1.f, 7.f}) {
      SCOPED_TRACE(::testing::Message() << weight << (behindZeroLayer ? " behind a zero layer" : ""));
      const BlendingLayer layers[] = {{1.f, {&other, 1}, zeroWeights}, {weight, {&input, 1}, {}}};
      SoaTransform out;
      BlendingJob job;
      job.threshold = 0.1f;
      // Offset 1 drops the zero-weighted layer, so the first round runs the input layer alone and
      // the second runs both.
      job.layers = std::span<const BlendingLayer>{layers}.subspan(behindZeroLayer ? 0 : 1);
      job.restPose = {&rest, 1};
      job.output = {&out, 1};
      ASSERT_TRUE(job.Run());
      for (int lane = 0; lane < 4; ++lane) {
        ExpectFloat3Near(Rig::GetLane(out.translation, lane), Rig::GetLane(input.translation, lane), 1e-5f);
        // The sign is compared as well, which is what makes the all-negative rotation in lane 3 a
        // real test: a result flipped to +0.5 would fail.
        ExpectQuaternionNear(Rig::GetLane(out.rotation, lane), Rig::GetLane(input.rotation, lane), 1e-6f);
        ExpectFloat3Near(Rig::GetLane(out.scale, lane), Rig::GetLane(input.scale, lane), 1e-5f);
      }
    }
  }
}

// Uses the same value for all components of a layer, so one expected number per case covers
// translation and scale; rotations are the identity throughout.
TEST(BlendingJob, WeightsTranslationsAndScalesAndFillsWithTheRestPose) {
  // Layer values 1 and 2, rest pose 10. Expected = (w0·1 + w1·2 + max(0, t − Σw)·10) / max(Σw, t).
  struct Case {
    const char* name;
    float threshold;
    float w0, w1;
    float expected;
  };
  // Negative weights enter the formula as 0. For the faint layer, the sum 0.05 is below the
  // threshold 0.1, so the rest pose fills the other 0.05: (0.05·1 + 0.05·10) / 0.1 = 5.5. For two
  // faint layers, (0.2·1 + 0.3·2 + 0.5·10) / 1 = 5.8.
  const Case cases[] = {
      {"weights summing to one", 1.f, 0.3f, 0.7f, 1.7f},
      {"weights normalised by their sum", 0.1f, 0.15f, 0.35f, 1.7f},
      {"one faint layer fades to rest", 0.1f, 0.05f, 0.f, 5.5f},
      {"two faint layers", 1.f, 0.2f, 0.3f, 5.8f},
      {"negative layer skipped", 0.1f, -1.f, 1.f, 2.f},
      {"zero layer skipped", 0.1f, 0.f, 0.5f, 2.f},
      {"no weight leaves the rest pose", 0.1f, 0.f, -0.5f, 10.f},
  };
  const SoaTransform one = Filled(1.f), two = Filled(2.f), rest = Filled(10.f);
  const Rig::SimdFloat4 unitWeights[1] = {Rig::simd::One()};
  for (const Case& c : cases) {
    // Unit joint weights take the per-lane route to the same result.
    for (const WeightSpan jointWeights : {WeightSpan{}, WeightSpan{unitWeights}}) {
      SCOPED_TRACE(::testing::Message() << c.name << (jointWeights.empty() ? "" : ", joint weights"));
      const BlendingLayer layers[] = {{c.w0, {&one, 1}, jointWeights}, {c.w1, {&two, 1}, jointWeights}};
      SoaTransform out;
      BlendingJob job;
      job.threshold = c.threshold;
      job.layers = layers;
      job.restPose = {&rest, 1};
      job.output = {&out, 1};
      ASSERT_TRUE(job.Run());
      for (int lane = 0; lane < 4; ++lane) {
        ExpectFloat3Near(Rig::GetLane(out.translation, lane), {c.expected, c.expected, c.expected}, 1e-5f);
        ExpectFloat3Near(Rig::GetLane(out.scale, lane), {c.expected, c.expected, c.expected}, 1e-5f);
      }
    }
  }
}

TEST(BlendingJob, RotationsBlendOnTheShortestPathPerLane) {
  // 0.3 of a 60° turn about Z with 0.7 of a 120° turn, either given in either hemisphere; the
  // normalised sum turns by twice the atan2 of the weighted half-angle sines and cosines.
  const Float3 z{0.f, 0.f, 1.f};
  const Quaternion a = AboutAxis(z, 60.f), b = AboutAxis(z, 120.f);
  SoaTransform first = Uniform({1.f, 2.f, 3.f}, a, {1.f, 1.f, 1.f});
  SoaTransform second = Uniform({5.f, -1.f, 0.f}, b, {2.f, 2.f, 2.f});
  // Together the lanes cover all four sign pairs: none negated in lane 0, the second in lane 1,
  // the first in lane 2, both in lane 3. Since -q is the same rotation as q, all lanes must agree;
  // adding without a sign test would make lanes 1 and 2 partly cancel.
  Rig::SetLane(second.rotation, 1, -b);
  Rig::SetLane(first.rotation, 2, -a);
  Rig::SetLane(first.rotation, 3, -a);
  Rig::SetLane(second.rotation, 3, -b);
  // 0.5236 and 1.0472 are the half angles 30° and 60° in radians. The result is about 51.1°, a
  // turn of about 102.2°, slightly more than the 102° that averaging the angles would give.
  const float halfAngle = std::atan2(0.3f * std::sin(0.5236f) + 0.7f * std::sin(1.0472f),
                                     0.3f * std::cos(0.5236f) + 0.7f * std::cos(1.0472f));
  const Quaternion expected{0.f, 0.f, std::sin(halfAngle), std::cos(halfAngle)};
  const SoaTransform rest = Filled(10.f);
  // The rest pose takes the same test: half of a layer at 90° about X with half of the identity
  // rest given as -identity is a 45° turn.
  const SoaTransform turned = Uniform({1.f, 1.f, 1.f}, AboutAxis({1.f, 0.f, 0.f}, 90.f), {1.f, 1.f, 1.f});
  const SoaTransform negativeRest = Uniform({10.f, 10.f, 10.f}, {0.f, 0.f, 0.f, -1.f}, {10.f, 10.f, 10.f});
  const Quaternion halfTurn = AboutAxis({1.f, 0.f, 0.f}, 45.f);

  const Rig::SimdFloat4 unitWeights[1] = {Rig::simd::One()};
  for (const WeightSpan jointWeights : {WeightSpan{}, WeightSpan{unitWeights}}) {
    SCOPED_TRACE(jointWeights.empty() ? "layer weights" : "unit joint weights");
    const BlendingLayer layers[] = {{0.3f, {&first, 1}, jointWeights}, {0.7f, {&second, 1}, jointWeights}};
    SoaTransform out;
    BlendingJob job;
    job.threshold = 1.f;
    job.layers = layers;
    job.restPose = {&rest, 1};
    job.output = {&out, 1};
    ASSERT_TRUE(job.Run());
    for (int lane = 0; lane < 4; ++lane) {
      SCOPED_TRACE(lane);
      const Quaternion q = Rig::GetLane(out.rotation, lane);
      // Either sign of the result is accepted here. The dot product alone could hide a wrong
      // length, so the next line checks that too.
      EXPECT_NEAR(std::fabs(Rig::Dot(q, expected)), 1.f, 1e-5f);
      EXPECT_TRUE(Rig::IsNormalized(q));
      // Weights 0.3 and 0.7 reach the threshold of 1, so the rest pose has no real share: x =
      // 0.3·1 + 0.7·5 = 3.8, y = 0.3·2 - 0.7·1 = -0.1, z = 0.3·3 = 0.9.
      ExpectFloat3Near(Rig::GetLane(out.translation, lane), {3.8f, -0.1f, 0.9f}, 1e-5f);
      ExpectFloat3Near(Rig::GetLane(out.scale, lane), {1.7f, 1.7f, 1.7f}, 1e-5f);
    }

    // The job and its output are reused with new layers, threshold and rest pose. Layer and rest
    // each get 0.05 of 0.1, so x = (1 + 10) / 2 = 5.5. Adding -identity without flipping it would
    // give a turn of 225° instead of 45°.
    const BlendingLayer faint{0.05f, {&turned, 1}, jointWeights};
    job.threshold = 0.1f;
    job.layers = {&faint, 1};
    job.restPose = {&negativeRest, 1};
    ASSERT_TRUE(job.Run());
    for (int lane = 0; lane < 4; ++lane) {
      EXPECT_NEAR(std::fabs(Rig::Dot(Rig::GetLane(out.rotation, lane), halfTurn)), 1.f, 1e-6f);
      EXPECT_NEAR(Rig::GetLane(out.translation, lane).x, 5.5f, 1e-5f);
    }
  }
}

TEST(BlendingJob, JointWeightsScaleEachLaneAndUnreachedLanesKeepTheRestPoseExactly) {
  // Layer weight 1, threshold 0.1, value 1 against rest 10: joint weights 1, 0.02, 0, -1 give
  // 1, (0.02·1 + 0.08·10) / 0.1 = 8.2, and the rest pose itself. The second group is weighted the
  // other way round, so a job reading one weight record for all groups fails.
  const Quaternion restRotation = Rig::Normalize(Quaternion{0.1f, 0.2f, 0.3f, 0.9f});
  const SoaTransform rest = Uniform({10.f, 10.f, 10.f}, restRotation, {10.f, 10.f, 10.f});
  const SoaTransform restPose[2] = {rest, rest};
  const SoaTransform layerPose[2] = {Filled(1.f), Filled(1.f)};
  const Rig::SimdFloat4 jointWeights[2] = {Rig::simd::Load(1.f, 0.02f, 0.f, -1.f),
                                           Rig::simd::Load(-1.f, 0.f, 0.02f, 1.f)};
  const BlendingLayer layer{1.f, layerPose, jointWeights};
  SoaTransform out[2];
  BlendingJob job;
  job.threshold = 0.1f;
  job.layers = {&layer, 1};
  job.restPose = restPose;
  job.output = out;
  ASSERT_TRUE(job.Run());
  const float expected[2][4] = {{1.f, 8.2f, 10.f, 10.f}, {10.f, 10.f, 8.2f, 1.f}};
  for (int g = 0; g < 2; ++g) {
    for (int lane = 0; lane < 4; ++lane) {
      SCOPED_TRACE(::testing::Message() << "group " << g << " lane " << lane);
      const float e = expected[g][lane];
      ExpectFloat3Near(Rig::GetLane(out[g].translation, lane), {e, e, e}, 1e-5f);
      ExpectFloat3Near(Rig::GetLane(out[g].scale, lane), {e, e, e}, 1e-5f);
      // Lanes expecting 10 are those with joint weight 0 or -1. They are compared without
      // tolerance, because the rest pose must come through as it is, not scaled by the threshold,
      // divided again and renormalised.
      if (e == 10.f) {
        EXPECT_EQ(Rig::GetLane(out[g].translation, lane), Rig::GetLane(rest.translation, lane));
        EXPECT_EQ(Rig::GetLane(out[g].rotation, lane), restRotation);
        EXPECT_EQ(Rig::GetLane(out[g].scale, lane), Rig::GetLane(rest.scale, lane));
      }
    }
  }
}

TEST(BlendingJob, WithoutContributingLayersOutputsTheRestPoseBitForBit) {
  // Values whose scaling by the threshold and back is not exact in floats.
  SoaTransform rest = SoaTransform::Identity();
  for (int lane = 0; lane < 4; ++lane) {
    // Gives about 0.1, 0.4, 0.7 and 1.0 for the four lanes.
    const float f = 0.1f * static_cast<float>(3 * lane + 1);
    Rig::SetLane(rest.translation, lane, {f, 1.f / 3.f, -f});
    Rig::SetLane(rest.rotation, lane, Rig::Normalize(Quaternion{f, 0.3f, -0.7f, 0.2f}));
    Rig::SetLane(rest.scale, lane, {f + 1.f, 0.7f, 1.3f});
  }
  const SoaTransform pose = Filled(5.f);
  const Rig::SimdFloat4 negative[1] = {Rig::simd::Splat(-1.f)};
  // A negative layer weight times negative joint weights must not become a positive weight.
  const BlendingLayer ignored[] = {{0.f, {&pose, 1}, {}}, {-1.f, {&pose, 1}, {}}, {-1.f, {&pose, 1}, negative}};
  // Runs once with no layers at all and once with three that must be ignored; both have to end in
  // the same bytes.
  for (const std::span<const BlendingLayer> layers :
       {std::span<const BlendingLayer>{}, std::span<const BlendingLayer>{ignored}}) {
    SCOPED_TRACE(layers.size());
    // Filled with a value unlike the rest pose, so a Run that returns true without writing fails.
    SoaTransform out = Filled(-3.f);
    BlendingJob job;
    job.threshold = 0.3f;
    job.layers = layers;
    job.restPose = {&rest, 1};
    job.output = {&out, 1};
    ASSERT_TRUE(job.Run());
    EXPECT_TRUE(SameBytes(out, rest));
  }
}

TEST(BlendingJob, AdditiveLayersAddTurnAndScaleAgainstHandValues) {
  // Base: translation (1, 2, 3), 90° about X, scale 2. Additive input: translation (0.5, 0, -1),
  // 90° about Y given as its negative (the job must take the w ≥ 0 form), scale (3, 1, 0.5).
  // At weight 0.5 the turn is 45° about Y applied before the base rotation; the scale factor is
  // input·0.5 + 0.5 = (2, 1, 0.75).
  const Quaternion baseRotation = AboutAxis({1.f, 0.f, 0.f}, 90.f);
  // Serves as both the only layer, at full weight, and the rest pose. The blend therefore yields
  // the base itself, and any change in the output comes from the additive layer.
  const SoaTransform base = Uniform({1.f, 2.f, 3.f}, baseRotation, {2.f, 2.f, 2.f});
  // The negated quaternion has w of about -0.707. Taken as it stands, half of it would turn 135°
  // the other way rather than 45°.
  const SoaTransform delta = Uniform({0.5f, 0.f, -1.f}, -AboutAxis({0.f, 1.f, 0.f}, 90.f), {3.f, 1.f, 0.5f});
  const Quaternion halfTurn = AboutAxis({0.f, 1.f, 0.f}, 45.f);
  struct Case {
    const char* name;
    float weight;
    Float3 translation;
    Quaternion rotation;
    Float3 scale;
  };
  // A negative weight undoes what the positive one adds: the offset is subtracted, the turn is
  // conjugated and the scale is divided by the factor. At -0.5, x = 1 - 0.25 = 0.75 and the scales
  // are 2/2, 2/1 and 2/0.75.
  const Case cases[] = {
      {"positive", 0.5f, {1.25f, 2.f, 2.5f}, baseRotation * halfTurn, {4.f, 2.f, 1.5f}},
      {"negative", -0.5f, {0.75f, 2.f, 3.5f}, baseRotation * Rig::Conjugate(halfTurn), {1.f, 2.f, 2.f / 0.75f}},
      {"full", 1.f, {1.5f, 2.f, 2.f}, baseRotation * AboutAxis({0.f, 1.f, 0.f}, 90.f), {6.f, 2.f, 1.f}},
      {"zero", 0.f, {1.f, 2.f, 3.f}, baseRotation, {2.f, 2.f, 2.f}},
      // A NaN weight adds nothing, like zero, instead of turning the whole pose to NaN.
      {"NaN", std::numeric_limits<float>::quiet_NaN(), {1.f, 2.f, 3.f}, baseRotation, {2.f, 2.f, 2.f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BlendingLayer layer{1.f, {&base, 1}, {}};
    const BlendingLayer additive{c.weight, {&delta, 1}, {}};
    SoaTransform out;
    BlendingJob job;
    job.threshold = 0.1f;
    job.layers = {&layer, 1};
    job.additiveLayers = {&additive, 1};
    job.restPose = {&base, 1};
    job.output = {&out, 1};
    ASSERT_TRUE(job.Run());
    for (int lane = 0; lane < 4; ++lane) {
      ExpectFloat3Near(Rig::GetLane(out.translation, lane), c.translation, 1e-5f);
      // No absolute value here: the result must match the expected quaternion in sign as well as
      // in rotation.
      EXPECT_NEAR(Rig::Dot(Rig::GetLane(out.rotation, lane), c.rotation), 1.f, 1e-5f);
      ExpectFloat3Near(Rig::GetLane(out.scale, lane), c.scale, 1e-5f);
    }
  }
}

TEST(BlendingJob, AdditiveJointWeightsScaleEachLane) {
  // Additive weight 1 with joint weights 1, 0.5, 0, -1: the translation offset 2 is added in full,
  // half, and not at all; the scale factor 3 becomes 3, 2, 1, 1; the 90° turn 90°, 45°, none.
  const SoaTransform base = Filled(1.f);
  const SoaTransform delta = Uniform({2.f, 0.f, 0.f}, AboutAxis({0.f, 0.f, 1.f}, 90.f), {3.f, 1.f, 1.f});
  const Rig::SimdFloat4 jointWeights[1] = {Rig::simd::Load(1.f, 0.5f, 0.f, -1.f)};
  const BlendingLayer layer{1.f, {&base, 1}, {}};
  for (const float weight : {1.f, -1.f}) {
    SCOPED_TRACE(weight);
    const BlendingLayer additive{weight, {&delta, 1}, jointWeights};
    SoaTransform out;
    BlendingJob job;
    // The threshold is left at the value a new job starts with; the layer has weight 1.
    job.layers = {&layer, 1};
    job.additiveLayers = {&additive, 1};
    job.restPose = {&base, 1};
    job.output = {&out, 1};
    ASSERT_TRUE(job.Run());
    // The joint weight -1 counts as 0 before the layer weight is applied, so with layer weight -1
    // the two negatives do not multiply into a positive amount.
    const float amount[4] = {1.f, 0.5f, 0.f, 0.f};
    for (int lane = 0; lane < 4; ++lane) {
      SCOPED_TRACE(lane);
      const float a = amount[lane] * weight;
      // The factor mixes the scale 3 with 1 by the unsigned amount: 3·0.5 + 0.5 = 2. The layer's
      // sign only decides whether to multiply or divide by it, so lane 1 expects 2 or 1/2.
      const float factor = 1.f + 2.f * amount[lane];
      // Uses the signed amount: lane 0 moves from 1 to 3 at weight 1 and to -1 at weight -1.
      EXPECT_NEAR(Rig::GetLane(out.translation, lane).x, 1.f + 2.f * a, 1e-6f);
      EXPECT_NEAR(Rig::GetLane(out.scale, lane).x, weight > 0.f ? factor : 1.f / factor, 1e-6f);
      EXPECT_NEAR(Rig::GetLane(out.scale, lane).y, 1.f, 1e-6f);
      EXPECT_NEAR(Rig::Dot(Rig::GetLane(out.rotation, lane), AboutAxis({0.f, 0.f, 1.f}, 90.f * a)), 1.f, 1e-6f);
    }
  }
}

TEST(BlendingJob, RefusesInvalidInputAndLeavesTheOutputUntouched) {
  const SoaTransform pose[2] = {Filled(1.f), Filled(1.f)};
  const Rig::SimdFloat4 weights[2] = {Rig::simd::One(), Rig::simd::One()};
  struct Case {
    const char* name;
    float threshold;
    // Element counts of the spans built below. They stay at or under 2, the length of the arrays
    // behind them; a weight count of 0 means the layer has no joint weights.
    size_t restSize, outputSize, layerSize, weightSize, additiveSize, additiveWeightSize;
    bool valid;
  };
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  // Each refused row changes one value of the first, valid row, so a failure points to a single
  // check. The rest pose sets how many records are needed; longer spans are accepted, shorter ones
  // are not.
  const Case cases[] = {
      {"valid", 0.1f, 2, 2, 2, 2, 2, 2, true},
      {"longer output and layers", 0.1f, 1, 2, 2, 2, 2, 2, true},
      {"no joint weights", 0.1f, 2, 2, 2, 0, 2, 0, true},
      {"zero threshold", 0.f, 2, 2, 2, 2, 2, 2, false},
      {"negative threshold", -1.f, 2, 2, 2, 2, 2, 2, false},
      {"NaN threshold", kNaN, 2, 2, 2, 2, 2, 2, false},
      {"empty rest pose", 0.1f, 0, 2, 2, 2, 2, 2, false},
      {"short output", 0.1f, 2, 1, 2, 2, 2, 2, false},
      {"short layer", 0.1f, 2, 2, 1, 2, 2, 2, false},
      {"short joint weights", 0.1f, 2, 2, 2, 1, 2, 2, false},
      {"short additive layer", 0.1f, 2, 2, 2, 2, 1, 2, false},
      {"short additive joint weights", 0.1f, 2, 2, 2, 2, 2, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Layers of weight 0 must be checked too: validity does not depend on the weights.
    const BlendingLayer layer{0.f, {pose, c.layerSize}, {weights, c.weightSize}};
    const BlendingLayer additive{0.f, {pose, c.additiveSize}, {weights, c.additiveWeightSize}};
    // The valid cases can only output 1, the value of the rest pose, so a record still holding -42
    // was not written.
    const SoaTransform sentinel = Filled(-42.f);
    SoaTransform out[2] = {sentinel, sentinel};
    BlendingJob job;
    job.threshold = c.threshold;
    job.layers = {&layer, 1};
    job.additiveLayers = {&additive, 1};
    job.restPose = {pose, c.restSize};
    job.output = {out, c.outputSize};
    EXPECT_EQ(job.Validate(), c.valid);
    // Run has to refuse by itself, with the same verdict as Validate, and before it writes
    // anything.
    EXPECT_EQ(job.Run(), c.valid);
    // Only rest-pose-size records are written.
    for (size_t i = 0; i < 2; ++i) EXPECT_EQ(SameBytes(out[i], sentinel), !c.valid || i >= c.restSize) << i;
  }
}

// Mixes layers with and without joint weights, and additive layers of both signs, so the count
// covers these routes over 64 records.
TEST(BlendingJob, RunDoesNotAllocate) {
  std::vector<SoaTransform> a(64, Filled(1.f)), b(64, Filled(2.f)), rest(64, Filled(3.f)), out(64);
  const std::vector<Rig::SimdFloat4> weights(64, Rig::simd::Splat(0.5f));
  const BlendingLayer layers[] = {{0.3f, a, {}}, {0.7f, b, weights}};
  const BlendingLayer additive[] = {{0.5f, a, {}}, {-0.5f, b, weights}};
  BlendingJob job;
  job.layers = layers;
  job.additiveLayers = additive;
  job.restPose = rest;
  job.output = out;
  // Created after the vectors and the job are set up, so their own allocations stay out of the
  // count.
  test::AllocationScope scope;
  EXPECT_TRUE(job.Run());
  EXPECT_EQ(scope.Count(), 0u);
}

}  // namespace
