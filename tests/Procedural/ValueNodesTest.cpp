#include "Procedural/ValueNodes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "Animation/Generator.h"
#include "Procedural/PGraph.h"
#include "Settings/OzzSkeleton.h"
#include "support/AllocationCounter.h"

namespace {

using namespace Animation;
using namespace Animation::Procedural;

const OzzSkeleton& NoSkeleton() {
  static const OzzSkeleton skeleton;
  return skeleton;
}

template <class... V>
std::vector<PValue> Values(V... v) {
  std::vector<PValue> out;
  (out.emplace_back(v), ...);
  return out;
}

// A node made through the registry, as the loader makes it.
std::unique_ptr<PNode> Make(std::string_view type, std::vector<PValue> values = {}) {
  const PNodeTypeInfo* info = PNodeRegistry::Find(type);
  if (info == nullptr) {
    ADD_FAILURE() << "no node type " << type;
    return nullptr;
  }
  std::unique_ptr<PNode> node = info->factory();
  EXPECT_TRUE(node->SetCustomValues(values, NoSkeleton(), {}));
  return node;
}

// A hand-finalised graph: nodes in evaluation order, inputs as positions; the last node's result
// is what a test reads.
struct Chain {
  PGraph graph;
  PoseBufferPool pool;
  std::unique_ptr<PGraphInstance> instance;

  std::uint64_t Add(std::unique_ptr<PNode> node, std::vector<std::uint64_t> inputs = {}) {
    node->inputs = std::move(inputs);
    graph.nodes.push_back(std::move(node));
    return graph.nodes.size() - 1;
  }
  std::uint64_t Float(float v) { return Add(Make("fixed_val", Values(v))); }
  std::uint64_t Vec(float x, float y, float z, float w) { return Add(Make("fixed_vec", Values(x, y, z, w))); }
  PGraphInstance& Start() {
    graph.outputIndex = graph.nodes.size() - 1;
    instance = std::make_unique<PGraphInstance>(graph);
    return *instance;
  }
  const PValue& Run() {
    instance->Evaluate(pool);
    return instance->results.back();
  }
  float RunFloat() { return std::get<float>(Run()); }
  PVector RunVector() { return std::get<PVector>(Run()); }
  // Input slot 0 is a "var" named "in", so a test can change it between frames.
  Chain& Filter(std::string_view type, std::vector<PValue> values) {
    const auto in = Add(Make("var", Values(std::string("in"), 0.f)));
    Add(Make(type, std::move(values)), {in});
    Start();
    return *this;
  }
  float Step(float dt, float input) {
    instance->Advance(dt);
    instance->SetVariable("in", input);
    return RunFloat();
  }
};

char Code(PValueType type) { return "FPUSVBD"[static_cast<int>(type)]; }

std::string Signature(const PNodeTypeInfo& info) {
  std::string out;
  for (const PInputInfo& input : info.inputs) {
    out.append(input.name).append(1, ':').append(1, Code(input.type)).append(input.optional ? "? " : " ");
  }
  out.append("|");
  for (const PCustomValueInfo& value : info.customValues) {
    out.append(1, ' ').append(value.name).append(1, ':').append(1, Code(value.type));
  }
  out.append(" -> ").append(1, Code(info.outputType));
  return out;
}

TEST(ValueNodes, RegistryHasEveryTypeWithItsSlotsAndValues) {
  struct Row {
    const char* type;
    const char* signature;
  };
  const Row rows[] = {
      {"fixed_val", "| val:F -> F"},
      {"fixed_vec", "| x:F y:F z:F w:F -> V"},
      {"make_vec", "x:F y:F z:F w:F | -> V"},
      {"add_vecs", "1:V 2:V | -> V"},
      {"sub_vecs", "1:V 2:V | -> V"},
      {"mult_vecs", "1:V 2:V | -> V"},
      {"div_vecs", "1:V 2:V | -> V"},
      {"add_rot_vecs", "1:V 2:V | -> V"},
      {"sub_rot_vecs", "1:V 2:V | -> V"},
      {"transform_range", "input:F | oldMin:F oldMax:F newMin:F newMax:F -> F"},
      {"smooth_val", "input:F | percent:F -> F"},
      {"limit_roc", "input:F | roc:F -> F"},
      {"smooth_rand",
       "| dur_min:F dur_max:F diff_min:F diff_max:F delay_min:F delay_max:F edge:F syncId:U -> F"},
      {"var", "| name:S defVal:F -> F"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.type);
    const PNodeTypeInfo* info = PNodeRegistry::Find(row.type);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->typeName, row.type);
    EXPECT_EQ(Signature(*info), row.signature);
    EXPECT_EQ(info->factory()->GetTypeInfo(), info);
  }
  EXPECT_EQ(PNodeRegistry::Find("Fixed_Val"), nullptr);  // names are case-sensitive
}

TEST(ValueNodes, ConstantsAndVectorConstruction) {
  Chain chain;
  const auto x = chain.Float(1.5f), y = chain.Float(-2.f), z = chain.Float(0.25f), w = chain.Float(8.f);
  chain.Add(Make("make_vec"), {x, y, z, w});
  chain.Start();
  const PVector made = chain.RunVector();
  EXPECT_EQ(made.x, 1.5f);
  EXPECT_EQ(made.y, -2.f);
  EXPECT_EQ(made.z, 0.25f);
  EXPECT_EQ(made.w, 8.f);
  EXPECT_EQ(std::get<float>(chain.instance->results[x]), 1.5f);

  Chain fixed;
  fixed.Vec(3.f, 4.f, -5.f, 6.f);
  fixed.Start();
  const PVector v = fixed.RunVector();
  EXPECT_EQ(v.x, 3.f);
  EXPECT_EQ(v.y, 4.f);
  EXPECT_EQ(v.z, -5.f);
  EXPECT_EQ(v.w, 6.f);
}

TEST(ValueNodes, ComponentWiseArithmeticOnAllFourLanes) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* type;
    PVector expected;
  };
  // A = (1, 2, 3, 4), B = (2, -4, 0.5, 0).
  const Case cases[] = {
      {"add_vecs", {3.f, -2.f, 3.5f, 4.f}},
      {"sub_vecs", {-1.f, 6.f, 2.5f, 4.f}},
      {"mult_vecs", {2.f, -8.f, 1.5f, 0.f}},
      {"div_vecs", {0.5f, -0.5f, 6.f, kInf}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    Chain chain;
    const auto a = chain.Vec(1.f, 2.f, 3.f, 4.f);
    const auto b = chain.Vec(2.f, -4.f, 0.5f, 0.f);
    chain.Add(Make(c.type), {a, b});
    chain.Start();
    const PVector r = chain.RunVector();
    EXPECT_EQ(r.x, c.expected.x);
    EXPECT_EQ(r.y, c.expected.y);
    EXPECT_EQ(r.z, c.expected.z);
    EXPECT_EQ(r.w, c.expected.w);
  }
}

PVector Product(const char* type, PVector a, PVector b) {
  Chain chain;
  const auto ia = chain.Vec(a.x, a.y, a.z, a.w);
  const auto ib = chain.Vec(b.x, b.y, b.z, b.w);
  chain.Add(Make(type), {ia, ib});
  chain.Start();
  return chain.RunVector();
}

void ExpectNear(PVector actual, PVector expected, float tolerance) {
  EXPECT_NEAR(actual.x, expected.x, tolerance);
  EXPECT_NEAR(actual.y, expected.y, tolerance);
  EXPECT_NEAR(actual.z, expected.z, tolerance);
  EXPECT_NEAR(actual.w, expected.w, tolerance);
}

TEST(ValueNodes, RotationProducts) {
  const float s = std::sqrt(0.5f);
  const PVector aboutZ{0.f, 0.f, s, s};  // 90° about z
  const PVector aboutX{s, 0.f, 0.f, s};  // 90° about x
  const PVector identity{0.f, 0.f, 0.f, 1.f};

  // A ⊗ B by hand: every component s·s = 0.5; the reverse order gives (0.5, -0.5, 0.5, 0.5).
  const PVector zx = Product("add_rot_vecs", aboutZ, aboutX);
  ExpectNear(zx, {0.5f, 0.5f, 0.5f, 0.5f}, 1e-6f);
  // Applied to a vector: B first (x leaves +x alone), then A (+x turns to +y).
  const Rig::Float3 turned = Rig::TransformVector(zx.AsQuaternion(), {1.f, 0.f, 0.f});
  EXPECT_NEAR(turned.x, 0.f, 1e-6f);
  EXPECT_NEAR(turned.y, 1.f, 1e-6f);
  EXPECT_NEAR(turned.z, 0.f, 1e-6f);

  const PVector a{0.1f, -0.7f, 0.3f, 0.9f};  // not unit: products are never normalised
  ExpectNear(Product("add_rot_vecs", a, identity), a, 0.f);
  ExpectNear(Product("add_rot_vecs", {0.f, 0.f, 0.f, 2.f}, {0.f, 0.f, 0.f, 3.f}), {0.f, 0.f, 0.f, 6.f}, 0.f);

  const Rig::Quaternion unit = Rig::Normalize(a.AsQuaternion());
  const PVector u{unit.x, unit.y, unit.z, unit.w};
  ExpectNear(Product("sub_rot_vecs", u, u), identity, 1e-6f);
  // Removing B from A ⊗ B leaves A.
  ExpectNear(Product("sub_rot_vecs", zx, aboutX), aboutZ, 1e-6f);
}

TEST(ValueNodes, TransformRangeMapsAndClampsUpperBoundLast) {
  struct Case {
    float oldMin, oldMax, newMin, newMax, input, expected;
  };
  const Case cases[] = {
      {0.f, 1.f, 10.f, 20.f, 0.5f, 15.f},
      {0.f, 1.f, 10.f, 20.f, -1.f, 10.f},
      {0.f, 1.f, 10.f, 20.f, 2.f, 20.f},
      {1.f, 0.f, 10.f, 20.f, 0.25f, 17.5f},  // reversed old range mirrors
      // newMin > newMax: 0.5 maps to 15, below newMin (→ 20) but above newMax, so newMax wins.
      {0.f, 1.f, 20.f, 10.f, 0.5f, 10.f},
      {0.f, 1.f, 20.f, 10.f, -1.f, 10.f},  // maps to 30
      {0.f, 1.f, 20.f, 10.f, 2.f, 20.f},   // maps to 0: only the lower clamp applies
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "[" << c.oldMin << "," << c.oldMax << "]->[" << c.newMin << "," << c.newMax
                                    << "] of " << c.input);
    Chain chain;
    const auto in = chain.Float(c.input);
    chain.Add(Make("transform_range", Values(c.oldMin, c.oldMax, c.newMin, c.newMax)), {in});
    chain.Start();
    EXPECT_FLOAT_EQ(chain.RunFloat(), c.expected);
  }
}

TEST(ValueNodes, SmoothValApproachesByPercentPerSecond) {
  Chain chain;
  chain.Filter("smooth_val", Values(1.f));
  EXPECT_EQ(chain.Step(0.5f, 0.f), 0.f);
  EXPECT_EQ(chain.Step(0.5f, 10.f), 5.f);
  EXPECT_EQ(chain.Step(0.5f, 10.f), 7.5f);
  EXPECT_EQ(chain.Step(1.5f, 7.5f), 7.5f);  // dt·percent past 1 overshoots, but there is no distance left
  EXPECT_EQ(chain.Step(1.5f, 9.5f), 10.5f);

  // The first evaluation passes the input through; percent is clamped into [0, 1].
  Chain high;
  high.Filter("smooth_val", Values(3.f));
  EXPECT_EQ(high.Step(0.5f, 8.f), 8.f);
  EXPECT_EQ(high.Step(0.5f, 0.f), 4.f);
  Chain low;
  low.Filter("smooth_val", Values(-1.f));
  EXPECT_EQ(low.Step(0.5f, 8.f), 8.f);
  EXPECT_EQ(low.Step(0.5f, 0.f), 8.f);
}

TEST(ValueNodes, LimitRocFollowsAtMostRocPerSecond) {
  Chain chain;
  chain.Filter("limit_roc", Values(2.f));
  EXPECT_EQ(chain.Step(0.25f, 0.f), 0.f);
  EXPECT_EQ(chain.Step(0.25f, 10.f), 0.5f);
  EXPECT_EQ(chain.Step(0.25f, 10.f), 1.f);
  EXPECT_EQ(chain.Step(0.25f, 1.2f), 1.2f);  // within the step: reached exactly
  EXPECT_FLOAT_EQ(chain.Step(0.25f, -10.f), 0.7f);

  Chain down;
  down.Filter("limit_roc", Values(2.f));
  EXPECT_EQ(down.Step(0.25f, 0.f), 0.f);
  EXPECT_EQ(down.Step(0.25f, -10.f), -0.5f);

  Chain frozen;
  frozen.Filter("limit_roc", Values(-3.f));  // a negative rate is 0
  EXPECT_EQ(frozen.Step(0.25f, 4.f), 4.f);
  EXPECT_EQ(frozen.Step(0.25f, -4.f), 4.f);
}

// Draws of the shared source, as a fresh std::mt19937 gives them.
struct ReferenceDraws {
  std::mt19937 engine{5489u};
  float Next() { return static_cast<float>(engine() >> 8) / 16777216.f; }
};

std::unique_ptr<PNode> SmoothRand(float durMin, float durMax, float diffMin, float diffMax, float delayMin,
                                  float delayMax, float edge, std::uint64_t syncId = 7) {
  return Make("smooth_rand", Values(durMin, durMax, diffMin, diffMax, delayMin, delayMax, edge, syncId));
}

TEST(ValueNodes, SmoothRandSettingsAreBoundedAndOrdered) {
  const auto node = SmoothRand(0.f, -1.f, 0.3f, 0.1f, 2.f, 1.f, 0.7f, 42);
  const auto& r = static_cast<const PSmoothedRandNode&>(*node);
  EXPECT_EQ(r.durMin, 0.1f);
  EXPECT_EQ(r.durMax, 0.1f);
  EXPECT_EQ(r.diffMin, 0.1f);
  EXPECT_EQ(r.diffMax, 0.3f);
  EXPECT_EQ(r.delayMin, 1.f);
  EXPECT_EQ(r.delayMax, 2.f);
  EXPECT_EQ(r.edge, 0.49f);
  EXPECT_EQ(node->syncId, 42u);
  EXPECT_EQ(static_cast<const PSmoothedRandNode&>(*SmoothRand(0.5f, 0.2f, 0, 0, 0, 0, 0.f)).edge, 0.01f);
  EXPECT_EQ(static_cast<const PSmoothedRandNode&>(*SmoothRand(0.5f, 0.2f, 0, 0, 0, 0, 0.f)).durMin, 0.2f);
}

TEST(ValueNodes, SmoothRandWalksOnTheSharedSequence) {
  ResetRandomForTesting();
  ReferenceDraws draws;
  // Transitions of 0.1–0.5 s, steps of 0.1–0.3, holds of 1–2 s; edge 0.7 acts as 0.49, so at 0.5
  // either direction is equally likely.
  Chain chain;
  chain.Add(SmoothRand(0.f, 0.5f, 0.3f, 0.1f, 2.f, 1.f, 0.7f));
  PGraphInstance& first = chain.Start();
  PGraphInstance second(chain.graph);

  // A new walk holds 0.5 for 0.1 s without drawing.
  EXPECT_EQ(chain.RunFloat(), 0.5f);
  first.Advance(0.1f);
  EXPECT_EQ(chain.RunFloat(), 0.5f);

  first.Advance(0.01f);  // the hold ends: one transition's three draws
  const float r1 = draws.Next(), r2 = draws.Next(), r3 = draws.Next();
  const float duration = r1 * 0.4f + 0.1f;
  const float step = r2 * 0.2f + 0.1f;
  const float to = r3 < 0.5f ? 0.5f + step : 0.5f - step;
  EXPECT_EQ(chain.RunFloat(), 0.5f);  // elapsed restarts at 0: the overshoot is dropped

  // The other instance draws next from the same sequence.
  second.Advance(0.2f);
  const float s1 = draws.Next(), s2 = draws.Next(), s3 = draws.Next();
  const auto& other = static_cast<const PSmoothedRandNode::InstanceData&>(*second.instanceData[0]);
  EXPECT_FALSE(other.holding);
  EXPECT_FLOAT_EQ(other.duration, s1 * 0.4f + 0.1f);
  EXPECT_FLOAT_EQ(other.to, s3 < 0.5f ? 0.5f + (s2 * 0.2f + 0.1f) : 0.5f - (s2 * 0.2f + 0.1f));

  // Cubic ease in and out: 4·0.25³ = 1/16 at a quarter, exactly half way at the middle.
  first.Advance(duration * 0.25f);
  EXPECT_NEAR(chain.RunFloat(), 0.5f + (to - 0.5f) / 16.f, 1e-5f);
  first.Advance(duration * 0.25f);
  EXPECT_NEAR(chain.RunFloat(), 0.5f + (to - 0.5f) * 0.5f, 1e-5f);
  first.Advance(duration * 0.75f);  // past the end: a hold of 1–2 s at the new value
  const float hold = draws.Next() * 1.f + 1.f;
  EXPECT_FLOAT_EQ(chain.RunFloat(), to);
  const auto& mine = static_cast<const PSmoothedRandNode::InstanceData&>(*first.instanceData[0]);
  EXPECT_TRUE(mine.holding);
  EXPECT_FLOAT_EQ(mine.duration, hold);
  EXPECT_FLOAT_EQ(mine.from, to);
}

TEST(ValueNodes, SmoothRandTurnsBackAtTheEnds) {
  ResetRandomForTesting();
  struct Case {
    float start, diff, expected;
  };
  const Case cases[] = {{0.f, 0.3f, 0.3f}, {1.f, 0.3f, 0.7f}, {0.f, 1.5f, 1.f}, {1.f, 1.5f, 0.f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "from " << c.start << " by " << c.diff);
    const auto node = SmoothRand(0.1f, 0.1f, c.diff, c.diff, 0.f, 0.f, 0.2f);
    const auto data = node->CreateInstanceData();
    auto& state = static_cast<PSmoothedRandNode::InstanceData&>(*data);
    for (int trial = 0; trial < 200; ++trial) {
      state.holding = true;
      state.to = c.start;
      state.elapsed = 0.f;
      state.duration = 0.f;
      node->AdvanceTime(data.get(), 0.05f);
      ASSERT_FALSE(state.holding);
      ASSERT_FLOAT_EQ(state.to, c.expected) << "trial " << trial;
    }
  }
}

TEST(ValueNodes, SmoothRandSynchronizeTakesOverAndAdvances) {
  const auto node = SmoothRand(0.1f, 1.f, 0.1f, 0.2f, 1.f, 2.f, 0.2f);
  const auto source = node->CreateInstanceData();
  auto& from = static_cast<PSmoothedRandNode::InstanceData&>(*source);
  from.holding = false;
  from.from = 0.2f;
  from.to = 0.8f;
  from.duration = 1.f;
  from.elapsed = 0.25f;

  Chain chain;
  chain.Add(SmoothRand(0.1f, 1.f, 0.1f, 0.2f, 1.f, 2.f, 0.2f));
  PGraphInstance& instance = chain.Start();
  node->Synchronize(instance.instanceData[0].get(), source.get(), 0.f);
  EXPECT_NEAR(chain.RunFloat(), 0.2f + 0.6f / 16.f, 1e-6f);
  node->Synchronize(instance.instanceData[0].get(), source.get(), 0.25f);
  EXPECT_NEAR(chain.RunFloat(), 0.5f, 1e-6f);
  EXPECT_EQ(from.elapsed, 0.25f);  // the source is left alone
}

TEST(ValueNodes, Fnv1a64MatchesPublishedVectors) {
  EXPECT_EQ(Fnv1a64(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(Fnv1a64("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(Fnv1a64("foobar"), 0x85944171f73967e8ull);
}

TEST(ValueNodes, VariablesAreCaseInsensitiveAndFirstOfANameWins) {
  Chain chain;
  chain.Add(Make("var", Values(std::string("Speed"), 1.f)));
  chain.Add(Make("var", Values(std::string("speed"), 2.f)));
  PGraphInstance& instance = chain.Start();

  EXPECT_EQ(chain.graph.nodes[0]->syncId, Fnv1a64("speed"));
  EXPECT_EQ(chain.graph.nodes[1]->syncId, Fnv1a64("speed"));
  EXPECT_EQ(instance.GetVariable("SPEED"), 1.f);  // the default of the first node
  EXPECT_TRUE(instance.SetVariable("sPeEd", 5.f));
  chain.Run();
  EXPECT_EQ(std::get<float>(instance.results[0]), 5.f);
  EXPECT_EQ(std::get<float>(instance.results[1]), 2.f);
  EXPECT_EQ(instance.GetVariable("speed"), 5.f);
  EXPECT_FALSE(instance.SetVariable("speeds", 1.f));
  EXPECT_EQ(instance.GetVariable("speeds"), 0.f);

  // A follower takes over the value of the same-named variable of the graph it follows.
  Chain other;
  other.Add(Make("var", Values(std::string("SPEED"), 0.f)));
  PGraphInstance& follower = other.Start();
  follower.SyncTo(instance, chain.graph, 0.1f);
  EXPECT_EQ(follower.GetVariable("speed"), 5.f);
}

TEST(ValueNodes, NonFiniteInputsPassThroughWithoutFaults) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  Chain chain;
  const auto in = chain.Add(Make("var", Values(std::string("in"), nan)));
  const auto v = chain.Add(Make("make_vec"), {in, in, in, in});
  std::vector<std::pair<const char*, size_t>> vectors{{"make_vec", v}};
  for (const char* type : {"add_vecs", "sub_vecs", "mult_vecs", "div_vecs", "add_rot_vecs", "sub_rot_vecs"})
    vectors.emplace_back(type, chain.Add(Make(type), {v, v}));
  const std::pair<const char*, size_t> values[] = {
      {"transform_range", chain.Add(Make("transform_range", Values(0.f, 0.f, 1.f, 2.f)), {in})},  // zero-width old range too
      {"smooth_val", chain.Add(Make("smooth_val", Values(0.5f)), {in})},
      {"limit_roc", chain.Add(Make("limit_roc", Values(1.f)), {in})},
  };
  const auto walk = chain.Add(SmoothRand(0.1f, 0.2f, 0.1f, 0.2f, 0.f, 0.1f, 0.2f));
  PGraphInstance& instance = chain.Start();
  for (int frame = 0; frame < 5; ++frame) {
    SCOPED_TRACE(frame);
    instance.Advance(frame % 2 == 0 ? nan : 0.05f);
    chain.Run();
    // A NaN step restarts the walk's phase instead of poisoning it.
    const float r = std::get<float>(instance.results[walk]);
    EXPECT_GE(r, 0.f);
    EXPECT_LE(r, 1.f);
    // Arithmetic follows IEEE rules: NaN in every component, and in every filtered value.
    for (const auto& [type, node] : vectors) {
      const PVector out = std::get<PVector>(instance.results[node]);
      EXPECT_TRUE(std::isnan(out.x) && std::isnan(out.y) && std::isnan(out.z) && std::isnan(out.w)) << type;
    }
    for (const auto& [type, node] : values) EXPECT_TRUE(std::isnan(std::get<float>(instance.results[node]))) << type;
  }
  // The range map keeps no state: with a finite input again, its infinite scale sends anything
  // above oldMin to newMax.
  instance.SetVariable("in", 0.5f);
  instance.Advance(0.05f);
  chain.Run();
  EXPECT_EQ(std::get<float>(instance.results[values[0].second]), 2.f);
}

TEST(ValueNodes, FiltersFollowAgainOnceTheirInputIsFiniteAgain) {
  // A degenerate input for a frame (a zero-width "transform_range" fed its oldMin gives NaN) must
  // not hold a filter for good: with a finite input it starts again from it, as it first did.
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* type;
    float setting, bad, after;
  };
  const Case cases[] = {
      // An infinite input moves "limit_roc" by its rate only: its value stays finite.
      {"limit_roc", 1.f, nan, 3.f},
      {"smooth_val", 0.5f, nan, 3.f},
      {"smooth_val", 0.5f, inf, -2.f},
      {"smooth_val", 0.5f, -inf, 2.f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " after " + std::to_string(c.bad));
    Chain chain;
    chain.Filter(c.type, Values(c.setting));
    EXPECT_EQ(chain.Step(0.1f, 1.f), 1.f);
    chain.Step(0.1f, c.bad);
    EXPECT_EQ(chain.Step(0.1f, c.after), c.after);
    // And it filters from there as usual.
    const float next = chain.Step(0.1f, c.after + 10.f);
    EXPECT_GT(next, c.after);
    EXPECT_LT(next, c.after + 10.f);
  }
}

TEST(ValueNodes, FiltersFollowTheirInputAlsoWhenTimeRunsBackwards) {
  // A blend graph played at a negative speed advances its nodes by negative steps: the filters
  // still approach their input, as far as they would forwards.
  struct Case {
    const char* type;
    float setting, dt;
    float expected[3];  // from 0 towards 10
  };
  const Case cases[] = {
      {"smooth_val", 1.f, 0.5f, {0.f, 5.f, 7.5f}},
      {"smooth_val", 1.f, -0.5f, {0.f, 5.f, 7.5f}},
      {"limit_roc", 2.f, 0.25f, {0.f, 0.5f, 1.f}},
      {"limit_roc", 2.f, -0.25f, {0.f, 0.5f, 1.f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " dt " + std::to_string(c.dt));
    Chain chain;
    chain.Filter(c.type, Values(c.setting));
    EXPECT_EQ(chain.Step(c.dt, 0.f), c.expected[0]);
    EXPECT_EQ(chain.Step(c.dt, 10.f), c.expected[1]);
    EXPECT_EQ(chain.Step(c.dt, 10.f), c.expected[2]);
  }
}

TEST(ValueNodes, SmoothRandEasesAlsoWhenTimeRunsBackwards) {
  // Steps of 0.2 eased over 2 s move the walk by at most 0.015 per 0.05 s frame, whichever way the
  // graph's time runs; a phase ended every frame would jump a whole step.
  for (const float dt : {0.05f, -0.05f}) {
    SCOPED_TRACE(dt);
    Chain chain;
    chain.Add(SmoothRand(2.f, 2.f, 0.2f, 0.2f, 0.f, 0.f, 0.2f));
    PGraphInstance& instance = chain.Start();
    float previous = chain.RunFloat(), largest = 0.f;
    for (int frame = 0; frame < 200; ++frame) {
      instance.Advance(dt);
      const float now = chain.RunFloat();
      largest = std::max(largest, std::fabs(now - previous));
      previous = now;
    }
    EXPECT_LT(largest, 0.02f);
  }
}

TEST(ValueNodes, FramesAllocateNothing) {
  Chain chain;
  const auto in = chain.Add(Make("var", Values(std::string("in"), 0.3f)));
  const auto a = chain.Add(Make("make_vec"), {in, in, in, in});
  const auto b = chain.Vec(0.f, 0.f, 0.f, 1.f);
  const auto q = chain.Add(Make("add_rot_vecs"), {a, b});
  chain.Add(Make("sub_rot_vecs"), {q, b});
  const auto r = chain.Add(SmoothRand(0.1f, 0.2f, 0.1f, 0.2f, 0.f, 0.1f, 0.2f));
  const auto s = chain.Add(Make("smooth_val", Values(0.5f)), {r});
  const auto t = chain.Add(Make("limit_roc", Values(1.f)), {s});
  chain.Add(Make("transform_range", Values(0.f, 1.f, -1.f, 1.f)), {t});
  PGraphInstance& instance = chain.Start();
  chain.Run();
  test::AllocationScope scope;
  for (int frame = 0; frame < 100; ++frame) {
    instance.Advance(1.f / 30.f);
    instance.SetVariable("in", static_cast<float>(frame));
    chain.Run();
  }
  EXPECT_EQ(scope.Count(), 0u);
}

}  // namespace
