// Finalisation (depth limit, loops, pruning, flags, sort, release nodes, indices) and the per-play
// instance (buffer bound, sync pairs, variables, looped flag), on small node types of the test's
// own: finalisation looks at nodes only through the base class, their type records and the two
// engine interfaces.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/AllocationCounter.h"
#include "Procedural/EngineNodes.h"
#include "Procedural/Finalize.h"
#include "Procedural/PGraph.h"
#include "Procedural/ProceduralGenerator.h"

namespace Animation::Procedural {
namespace {

// Graphs are put together by hand as addresses, finalised, and then played through PGraphInstance
// or ProceduralGenerator. An entry in a node's inputs changes meaning on the way: before
// FinalizeGraph it is the source node's address, afterwards the source's position in graph.nodes.
// Links must therefore be set before finalising and positions looked up after it. Nodes are const
// while playing and keep their changing state in instance data, which is what lets several
// instances share one graph. The sync tests skip finalisation, since their nodes have no inputs.
constexpr const char* kDepthMessage = "One or more node chains exceed the max chain depth.";

// ---- test node types

// A pose whose first lane's translation x is `marker` (or, with inputs, the sum of its inputs'
// markers; -1000 when an input's buffer is already gone).
class TestPoseNode final : public PNode {
 public:
  // The type record is held by reference, so it has to stay alive for as long as the node is asked
  // for its type.
  explicit TestPoseNode(const PNodeTypeInfo& info, float mark = 0.f) : info_(info), marker(mark) {}
  PValue Evaluate(PNodeInstanceData*, PoseBufferPool& pool, PGraphInstance& instance) const override {
    PoseBufferHandle out = pool.Acquire();
    float value = marker;
    for (std::size_t k = 0; k < inputs.size(); ++k) {
      // Connection is asked of the instance because a stored 0 is ambiguous: before finalisation
      // it means unconnected, afterwards it is the position of the first node.
      if (!instance.IsConnected(*this, k)) continue;
      const auto pose = instance.InputPose(*this, k);
      // An empty pose means the input's buffer was released before this consumer ran. The large
      // negative term then spoils the sum, so a misplaced release node shows up as a wrong marker.
      value += pose.empty() ? -1000.f : Rig::simd::GetX(pose[0].translation.x);
    }
    out.Span()[0].translation.x = Rig::simd::Splat(value);
    // Moving the handle into the result keeps the buffer taken for as long as the result is held.
    return PValue(std::in_place_index<1>, std::move(out));
  }
  const PNodeTypeInfo* GetTypeInfo() const override { return &info_; }
  std::size_t GetSize() const override { return sizeof(*this); }

 private:
  const PNodeTypeInfo& info_;

 public:
  float marker;
};

// A clip of `duration` seconds: its instance wraps when the accumulated time reaches it.
class TestAnimNode final : public PNode, public IAnimationNode {
 public:
  struct Data : PNodeInstanceDataT<Data> {
    float time = 0.f;
    bool looped = false;
  };
  TestAnimNode(const PNodeTypeInfo& info, float seconds) : info_(info), duration(seconds) {}
  std::unique_ptr<PNodeInstanceData> CreateInstanceData() const override { return std::make_unique<Data>(); }
  PValue Evaluate(PNodeInstanceData*, PoseBufferPool& pool, PGraphInstance&) const override {
    return PValue(std::in_place_index<1>, pool.Acquire());
  }
  void AdvanceTime(PNodeInstanceData* data, float dt) const override {
    auto& d = static_cast<Data&>(*data);
    d.time += dt;
    // The flag is recomputed on each call, so it holds for just the step that wrapped. The
    // remainder is carried over: with a duration of 1, steps of 0.6 and 0.5 reach 1.1, set the
    // flag and leave 0.1. One duration at most is taken off per call.
    d.looped = d.time >= duration;
    if (d.looped) d.time -= duration;
  }
  float GetAnimationDuration() const override { return duration; }
  bool HasLooped(const PNodeInstanceData* data) const override { return static_cast<const Data*>(data)->looped; }
  const PNodeTypeInfo* GetTypeInfo() const override { return &info_; }
  std::size_t GetSize() const override { return sizeof(*this); }

 private:
  const PNodeTypeInfo& info_;
  float duration;
};

class TestVarNode final : public PNode, public IVariableNode {
 public:
  struct Data : PNodeInstanceDataT<Data> {
    float value = 0.f;
  };
  // The name is handed out exactly as given, without case folding, so callers must pass it in
  // lower case for lookups to match.
  TestVarNode(const PNodeTypeInfo& info, std::string lowerName) : info_(info), name_(std::move(lowerName)) {}
  std::unique_ptr<PNodeInstanceData> CreateInstanceData() const override { return std::make_unique<Data>(); }
  PValue Evaluate(PNodeInstanceData* data, PoseBufferPool&, PGraphInstance&) const override {
    return static_cast<Data*>(data)->value;
  }
  std::string_view GetVariableName() const override { return name_; }
  float GetValue(const PNodeInstanceData* data) const override { return static_cast<const Data*>(data)->value; }
  void SetValue(PNodeInstanceData* data, float value) const override { static_cast<Data*>(data)->value = value; }
  const PNodeTypeInfo* GetTypeInfo() const override { return &info_; }
  std::size_t GetSize() const override { return sizeof(*this); }

 private:
  const PNodeTypeInfo& info_;
  std::string name_;
};

// Synchronises by copying the partner's `value` into `received`.
class TestSyncNode final : public PNode {
 public:
  struct Data : PNodeInstanceDataT<Data> {
    int value = 0;
    // -1 is used by no test node as its value, so it marks an instance that was not synchronised.
    int received = -1;
  };
  // syncId belongs to the base class and is set here, while the starting value waits in the node
  // until CreateInstanceData copies it into an instance.
  TestSyncNode(const PNodeTypeInfo& info, std::uint64_t id, int value) : info_(info), initial(value) { syncId = id; }
  std::unique_ptr<PNodeInstanceData> CreateInstanceData() const override {
    auto data = std::make_unique<Data>();
    data->value = initial;
    return data;
  }
  PValue Evaluate(PNodeInstanceData*, PoseBufferPool&, PGraphInstance&) const override { return 0.f; }
  void Synchronize(PNodeInstanceData* mine, PNodeInstanceData* other, float) const override {
    static_cast<Data*>(mine)->received = static_cast<Data*>(other)->value;
  }
  const PNodeTypeInfo* GetTypeInfo() const override { return &info_; }
  std::size_t GetSize() const override { return sizeof(*this); }

 private:
  const PNodeTypeInfo& info_;
  int initial;
};

// Builds a record with a pose output and the given number of pose inputs. The slots describe the
// type; the actual links are in the node's own inputs and are added separately.
PNodeTypeInfo PoseType(std::string_view name, std::size_t poseInputs) {
  PNodeTypeInfo info{name, {}, {}, PValueType::Pose, nullptr};
  for (std::size_t k = 0; k < poseInputs; ++k) info.inputs.push_back({"in", PValueType::Pose, false});
  return info;
}

const PNodeTypeInfo kLeaf = PoseType("test_pose", 0);
const PNodeTypeInfo kChain = PoseType("test_chain", 1);
const PNodeTypeInfo kBlend = PoseType("test_blend", 2);
const PNodeTypeInfo kAnim = PoseType("anim", 0);
// This record differs from kLeaf in its name alone, and kSpringBone likewise from kChain, while
// TestPoseNode serves for them all. The graph flags checked below therefore depend on the type
// name, not on the C++ class.
const PNodeTypeInfo kBasePose = PoseType("base_pose", 0);
const PNodeTypeInfo kSpringBone = PoseType("spring_bone", 1);
const PNodeTypeInfo kVar{"var", {}, {}, PValueType::Float, nullptr};
const PNodeTypeInfo kSyncA{"test_sync_a", {}, {}, PValueType::Float, nullptr};
const PNodeTypeInfo kSyncB{"test_sync_b", {}, {}, PValueType::Float, nullptr};

// A linked node set as the loader leaves it: inputs hold source addresses, 0 = unconnected.
struct Linked {
  PGraph graph;
  // Points into graph.nodes and is cleared on success, because finalisation removes the actor
  // node. SetOutput must not be called after that.
  PNode* actor = nullptr;

  Linked() {
    auto node = std::make_unique<PActorNode>();
    node->inputs = {0};
    actor = node.get();
    graph.nodes.push_back(std::move(node));
  }
  template <class Node>
  Node* Add(std::unique_ptr<Node> node, std::vector<const PNode*> sources = {}) {
    // A null source becomes 0, an unconnected slot. Tests use this to reserve slots for nodes that
    // are created later.
    for (const PNode* source : sources) node->inputs.push_back(reinterpret_cast<std::uintptr_t>(source));
    // The raw pointer stays good when the vector grows, since only the owning pointers move. It
    // ends with the node, so a node that finalisation prunes must not be dereferenced afterwards.
    Node* raw = node.get();
    graph.nodes.push_back(std::move(node));
    return raw;
  }
  PNode* Pose(const PNodeTypeInfo& type, std::vector<const PNode*> sources = {}, float marker = 0.f) {
    return Add(std::make_unique<TestPoseNode>(type, marker), std::move(sources));
  }
  void SetOutput(const PNode* node) { actor->inputs[0] = reinterpret_cast<std::uintptr_t>(node); }
  // Finalises; the failure message, or "" on success.
  std::string Finalize() {
    // Just GraphLoadError is turned into text; another exception type would escape and fail the
    // test.
    try {
      FinalizeGraph(graph, *actor);
      actor = nullptr;
      return "";
    } catch (const GraphLoadError& error) {
      return error.what();
    }
  }
  std::size_t IndexOf(const PNode* node) const {
    // Sorting and release nodes shift positions, so an index taken before Finalize says nothing
    // about the finished graph. A node that was pruned gives kNone.
    for (std::size_t i = 0; i < graph.nodes.size(); ++i)
      if (graph.nodes[i].get() == node) return i;
    return PGraph::kNone;
  }
};

// Release nodes carry no type record, whereas the test nodes return one, which tells them apart in
// a finalised graph.
bool IsRelease(const PNode& node) { return node.GetTypeInfo() == nullptr; }

// ---- finalisation

TEST(Finalize, ChainsOfUpTo101NodesLoad) {
  struct Case {
    int chainNodes;
    bool loads;
  };
  // 101 and 102 sit on either side of the limit: 101 nodes have 100 links between them, and one
  // more link is refused.
  for (const Case c : {Case{1, true}, Case{100, true}, Case{101, true}, Case{102, false}, Case{500, false}}) {
    SCOPED_TRACE(c.chainNodes);
    Linked g;
    PNode* last = g.Pose(kLeaf);
    for (int i = 1; i < c.chainNodes; ++i) last = g.Pose(kChain, {last});
    g.SetOutput(last);
    EXPECT_EQ(g.Finalize(), c.loads ? "" : kDepthMessage);
    // With 3 nodes the result is leaf, chain, release of leaf, output, release of chain: 2 * 3 - 1
    // = 5 entries with the output at 3. A single node has nothing to release and stays at 0.
    if (c.loads) {
      // Every chain node but the output is released right after its consumer.
      EXPECT_EQ(g.graph.nodes.size(), static_cast<std::size_t>(2 * c.chainNodes - 1));
      // ... except after the output, which the last release follows.
      EXPECT_EQ(g.graph.outputIndex, c.chainNodes == 1 ? 0u : static_cast<std::size_t>(2 * c.chainNodes - 3));
    }
  }
}

TEST(Finalize, ReachableLoopFailsTheDepthWalkUnreachableLoopIsPruned) {
  {
    Linked g;
    PNode* a = g.Pose(kChain, {nullptr});
    PNode* b = g.Pose(kChain, {a});
    // The first node had to be made with an empty slot because its source did not exist yet.
    // Filling it now closes the loop, and following inputs from the output then has no end, so the
    // depth limit is what stops it.
    a->inputs[0] = reinterpret_cast<std::uintptr_t>(b);
    g.SetOutput(a);
    EXPECT_EQ(g.Finalize(), kDepthMessage);
  }
  {
    Linked g;
    PNode* self = g.Pose(kChain, {nullptr});
    self->inputs[0] = reinterpret_cast<std::uintptr_t>(self);
    g.SetOutput(self);
    EXPECT_EQ(g.Finalize(), kDepthMessage);
  }
  {
    Linked g;
    PNode* a = g.Pose(kChain, {nullptr});
    PNode* b = g.Pose(kChain, {a});
    a->inputs[0] = reinterpret_cast<std::uintptr_t>(b);
    PNode* out = g.Pose(kLeaf);
    g.SetOutput(out);
    EXPECT_EQ(g.Finalize(), "");
    // Neither looping node is reachable from the output, so both are dropped and their pointers
    // are dead from here on.
    ASSERT_EQ(g.graph.nodes.size(), 1u);
    EXPECT_EQ(g.graph.nodes[0].get(), out);
  }
}

// Each level blends the previous level with itself: 2^40 paths, 41 distinct nodes.
TEST(Finalize, NodeReusedAlongManyPathsIsWalkedOnce) {
  // 40 levels must load and 101 must be refused, and both have to finish quickly. A walk that
  // followed each path separately would not end in practice in either case.
  for (const int levels : {40, 101}) {
    SCOPED_TRACE(levels);
    Linked g;
    PNode* last = g.Pose(kLeaf);
    for (int i = 0; i < levels; ++i) last = g.Pose(kBlend, {last, last});
    g.SetOutput(last);
    // 41 nodes deep loads; 102 nodes deep does not.
    EXPECT_EQ(g.Finalize(), levels <= 100 ? "" : kDepthMessage);
    if (levels <= 100) {
      // 41 nodes and 40 releases make 81. A node that fills both slots of its consumer is still
      // released once.
      EXPECT_EQ(g.graph.nodes.size(), static_cast<std::size_t>(2 * levels + 1));
    }
  }
}

TEST(Finalize, PrunesWhatTheOutputDoesNotNeedKeepingOrderAndSetsFlags) {
  Linked g;
  PNode* orphanVar = g.Add(std::make_unique<TestVarNode>(kVar, "orphan"));
  PNode* orphanBase = g.Pose(kBasePose);
  PNode* orphanSpring = g.Pose(kSpringBone, {orphanBase});
  PNode* a = g.Pose(kLeaf);
  PNode* deadEnd = g.Pose(kChain, {a});  // consumes a but feeds nothing
  PNode* b = g.Pose(kLeaf);
  // The inputs are listed as b, a, against file order. A sort that simply followed the inputs
  // would put b first and fail the order check below.
  PNode* out = g.Pose(kBlend, {b, a});
  g.SetOutput(out);
  (void)orphanVar, (void)orphanSpring, (void)deadEnd;
  ASSERT_EQ(g.Finalize(), "");
  // Survivors keep their file order where no input forces otherwise.
  std::vector<const PNode*> order;
  for (const auto& node : g.graph.nodes)
    if (!IsRelease(*node)) order.push_back(node.get());
  EXPECT_EQ(order, (std::vector<const PNode*>{a, b, out}));
  // Three survivors plus one release each for a and b. The output gets none.
  EXPECT_EQ(g.graph.nodes.size(), 5u);
  // The flags describe the surviving nodes: a base_pose and a spring_bone were in the file, but
  // nothing the output needs reads them.
  EXPECT_FALSE(g.graph.usesBasePose);
  EXPECT_FALSE(g.graph.hasSpringBones);
  EXPECT_EQ(g.graph.longestAnimationIndex, PGraph::kNone);

  PGraphInstance instance(g.graph);
  EXPECT_FALSE(instance.SetVariable("orphan", 1.f));

  // The counterpart: the same two types, now feeding the output, must set both flags.
  Linked h;
  PNode* base = h.Pose(kBasePose);
  h.SetOutput(h.Pose(kSpringBone, {base}));
  ASSERT_EQ(h.Finalize(), "");
  EXPECT_TRUE(h.graph.usesBasePose);
  EXPECT_TRUE(h.graph.hasSpringBones);
}

// File order: actor, B2(X, B1), B1(P, Q), X, P, Q. Sorted: X P Q B1 B2; P and Q are last used by
// B1 (position 3), X and B1 by B2 (position 4).
TEST(Finalize, ReleasesFollowTheLastConsumerAndInputsBecomePositions) {
  Linked g;
  // Both blends precede their inputs in the file and start with empty slots, so leaving the file
  // order unchanged would evaluate them too early.
  auto* b2 = static_cast<TestPoseNode*>(g.Pose(kBlend, {nullptr, nullptr}));
  PNode* b1 = g.Pose(kBlend, {nullptr, nullptr});
  PNode* x = g.Pose(kLeaf);
  PNode* p = g.Pose(kLeaf);
  PNode* q = g.Pose(kLeaf);
  b2->inputs = {reinterpret_cast<std::uintptr_t>(x), reinterpret_cast<std::uintptr_t>(b1)};
  b1->inputs = {reinterpret_cast<std::uintptr_t>(p), reinterpret_cast<std::uintptr_t>(q)};
  g.SetOutput(b2);
  ASSERT_EQ(g.Finalize(), "");
  const auto& nodes = g.graph.nodes;
  // The finished layout is X P Q B1, two releases, B2, two releases. The releases after B1 push B2
  // from 4 to 6, while X, P, Q and B1 keep the positions 0 to 3 that the inputs refer to.
  ASSERT_EQ(nodes.size(), 9u);
  EXPECT_EQ(std::vector<const PNode*>({nodes[0].get(), nodes[1].get(), nodes[2].get(), nodes[3].get(), nodes[6].get()}),
            std::vector<const PNode*>({x, p, q, b1, b2}));
  for (const std::size_t release : {4u, 5u, 7u, 8u}) ASSERT_TRUE(IsRelease(*nodes[release])) << release;
  // Releases after one consumer may come in any order.
  const auto releasedAt = [&](std::size_t first, std::size_t second) {
    // A release node's single input is the position of the node whose result it gives up. Sorting
    // the pair makes the comparison independent of their order.
    std::vector<std::uint64_t> released{nodes[first]->inputs.at(0), nodes[second]->inputs.at(0)};
    std::sort(released.begin(), released.end());
    return released;
  };
  EXPECT_EQ(releasedAt(4, 5), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(releasedAt(7, 8), (std::vector<std::uint64_t>{0, 3}));
  EXPECT_EQ(b1->inputs, (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(b2->inputs, (std::vector<std::uint64_t>{0, 3}));
  EXPECT_EQ(g.graph.outputIndex, 6u);
}

TEST(Finalize, OutputAloneNeedsNoRelease) {
  Linked g;
  PNode* only = g.Pose(kLeaf);
  g.SetOutput(only);
  // A release follows a last consumer, and the output has none once the actor is gone. Its pose
  // has to survive for the caller.
  ASSERT_EQ(g.Finalize(), "");
  ASSERT_EQ(g.graph.nodes.size(), 1u);
  EXPECT_EQ(g.graph.nodes[0].get(), only);
  EXPECT_EQ(g.graph.outputIndex, 0u);
}

TEST(Finalize, LongestAnimationIsTheFirstOfTheLongest) {
  Linked g;
  PNode* shortClip = g.Add(std::make_unique<TestAnimNode>(kAnim, 1.f));
  PNode* longClip = g.Add(std::make_unique<TestAnimNode>(kAnim, 3.f));
  // Of equal length to longClip but later in the file, this clip is the output's first input. It
  // would win if ties went to the last one found or if the search followed the inputs from the
  // output.
  PNode* sameLength = g.Add(std::make_unique<TestAnimNode>(kAnim, 3.f));
  PNode* mix = g.Pose(kBlend, {shortClip, longClip});
  g.SetOutput(g.Pose(kBlend, {sameLength, mix}));
  ASSERT_EQ(g.Finalize(), "");
  ASSERT_NE(g.graph.longestAnimationIndex, PGraph::kNone);
  EXPECT_EQ(g.graph.nodes[g.graph.longestAnimationIndex].get(), longClip);

  // The graph loops when the 3 s clip wraps, not when the 1 s one does.
  PGraphInstance instance(g.graph);
  // The long clip's time goes 1.5, 2.5, then 3.1, which wraps to 0.1, then 0.2. The short clip
  // already wraps in the first step, at 1.5, and that must not be reported.
  EXPECT_FALSE(instance.Advance(1.5f));
  EXPECT_FALSE(instance.Advance(1.f));
  EXPECT_TRUE(instance.Advance(0.6f));
  EXPECT_FALSE(instance.Advance(0.1f));
}

// ---- the instance

TEST(GraphInstance, FromTheSecondFrameHoldsAtMostFourBuffers) {
  Linked g;
  PNode* a = g.Pose(kLeaf, {}, 1.f);
  PNode* b = g.Pose(kLeaf, {}, 2.f);
  g.SetOutput(g.Pose(kBlend, {a, b}, 0.5f));
  ASSERT_EQ(g.Finalize(), "");
  PoseBufferPool pool;  // outlives the instance, whose results hold its buffers
  pool.Reset(2, 8);
  PGraphInstance instance(g.graph);
  EXPECT_FALSE(instance.Advance(0.1f));  // no "anim" node

  for (int frame = 0; frame < 6; ++frame) {
    SCOPED_TRACE(frame);
    test::AllocationScope allocations;
    const auto pose = instance.Evaluate(pool);
    // The count is read before the assertions, which may allocate on their own account.
    const std::size_t allocated = allocations.Count();
    // Frames 0 and 1 still create buffers, so the check for no allocation starts at frame 2.
    if (frame >= 2) {
      EXPECT_EQ(allocated, 0u);
    }
    ASSERT_EQ(pose.size(), 2u);
    // The blend saw both inputs alive: 0.5 + 1 + 2.
    EXPECT_FLOAT_EQ(Rig::simd::GetX(pose[0].translation.x), 3.5f);
    // Frame 0 needs three buffers: a, b and the blend. In frame 1 the previous blend result is
    // still held while three new poses are made, which takes a fourth. From then on the released
    // buffers go round.
    EXPECT_EQ(pool.BufferCount(), frame == 0 ? 3u : 4u);
  }
}

TEST(GraphInstance, SyncPairsMatchSyncIdAndTypeAndFollowThePartner) {
  // Takes over the nodes as they are, so a node's index here is also its index in instanceData.
  const auto makeGraph = [](std::vector<std::unique_ptr<PNode>> nodes) {
    auto graph = std::make_unique<PGraph>();
    graph->nodes = std::move(nodes);
    return graph;
  };
  std::vector<std::unique_ptr<PNode>> own;
  own.push_back(std::make_unique<TestSyncNode>(kSyncA, 7, 0));
  own.push_back(std::make_unique<TestSyncNode>(kSyncB, 7, 0));
  own.push_back(std::make_unique<TestSyncNode>(kSyncA, 9, 0));
  // The owner graph has a node of the same type that also carries kNoSync. Equal ids must not pair
  // these two.
  own.push_back(std::make_unique<TestSyncNode>(kSyncA, PNode::kNoSync, 0));
  const auto follower = makeGraph(std::move(own));

  std::vector<std::unique_ptr<PNode>> first;
  // The owner's first node has id 7 but the other type, so matching on the id alone would give
  // follower node 0 the value 11 instead of 12. The distinct values 11 to 14 show which partner
  // was chosen.
  first.push_back(std::make_unique<TestSyncNode>(kSyncB, 7, 11));
  first.push_back(std::make_unique<TestSyncNode>(kSyncA, 7, 12));
  first.push_back(std::make_unique<TestSyncNode>(kSyncA, 7, 13));
  first.push_back(std::make_unique<TestSyncNode>(kSyncA, PNode::kNoSync, 14));
  const auto ownerGraph = makeGraph(std::move(first));

  std::vector<std::unique_ptr<PNode>> second;
  second.push_back(std::make_unique<TestSyncNode>(kSyncA, 9, 21));
  const auto otherGraph = makeGraph(std::move(second));

  PGraphInstance instance(*follower);
  const auto received = [&](std::size_t i) { return static_cast<TestSyncNode::Data&>(*instance.instanceData[i]).received; };

  std::optional<PGraphInstance> owner;  // one storage, so the second owner lives where the first did
  owner.emplace(*ownerGraph);
  instance.SyncTo(*owner, *ownerGraph, 0.f);
  EXPECT_EQ(received(0), 12);  // first kSyncA node of id 7
  EXPECT_EQ(received(1), 11);
  EXPECT_EQ(received(2), -1);  // no partner with id 9
  EXPECT_EQ(received(3), -1);  // does not synchronise
  EXPECT_EQ(instance.syncPairs.size(), 2u);

  owner.reset();
  // The new owner has the old one's address but different nodes. Pairs kept on the strength of the
  // address would point at instance data that is already destroyed, so they have to be rebuilt.
  owner.emplace(*otherGraph);
  instance.SyncTo(*owner, *otherGraph, 0.f);
  EXPECT_EQ(received(2), 21);
  // The two pairs from the first owner are gone. Only the follower's node with id 9 finds a
  // partner now.
  ASSERT_EQ(instance.syncPairs.size(), 1u);
  EXPECT_EQ(instance.syncPairs[0].partner, owner->instanceData[0].get());
}

TEST(GraphInstance, VariablesAreCaseInsensitiveAndTheFirstOfANameWins) {
  Linked g;
  PNode* first = g.Add(std::make_unique<TestVarNode>(kVar, "speed"));
  PNode* second = g.Add(std::make_unique<TestVarNode>(kVar, "speed"));
  // Longer than any short-string buffer: a lookup must not copy it.
  PNode* other = g.Add(std::make_unique<TestVarNode>(kVar, "leanintothewindfactor"));
  // Float slots feeding a pose node keep the three variables alive.
  PNodeTypeInfo sink{"test_sink", {{"a", PValueType::Float}, {"b", PValueType::Float}, {"c", PValueType::Float}},
                     {}, PValueType::Pose, nullptr};
  // This node would read its inputs as poses, so the graph is finalised and instanced but not
  // evaluated.
  PNode* out = g.Add(std::make_unique<TestPoseNode>(sink), {first, second, other});
  g.SetOutput(out);
  ASSERT_EQ(g.Finalize(), "");
  PGraphInstance instance(g.graph);
  const auto valueOf = [&](const PNode* node) {
    return static_cast<TestVarNode::Data&>(*instance.instanceData[g.IndexOf(node)]).value;
  };
  // Scripts may set variables every frame: no lookup allocates, whatever the name's length.
  bool setSpeed, setLean, setUnknown, setLongUnknown;
  float gotSpeed, gotLean, gotMissing;
  std::size_t allocated;
  {
    // Results go into locals and are checked after the scope closes, so that the assertions' own
    // allocations stay out of the count.
    test::AllocationScope allocations;
    setSpeed = instance.SetVariable("Speed", 2.5f);
    gotSpeed = instance.GetVariable("SPEED");
    setLean = instance.SetVariable("lEaNIntoTheWindFACTOR", -1.f);
    gotLean = instance.GetVariable("LeanIntoTheWindFactor");
    // One letter longer than a name that exists: a comparison that stopped at the shorter length
    // would accept it.
    setUnknown = instance.SetVariable("speeds", 1.f);
    setLongUnknown = instance.SetVariable("leanintothewindfactors", 1.f);
    gotMissing = instance.GetVariable("missingvariablewithalongname");
    allocated = allocations.Count();
  }
  EXPECT_EQ(allocated, 0u);
  EXPECT_TRUE(setSpeed);
  EXPECT_FLOAT_EQ(valueOf(first), 2.5f);
  // The second node of the same name keeps its default, since a name is bound to one node.
  EXPECT_FLOAT_EQ(valueOf(second), 0.f);
  EXPECT_FLOAT_EQ(gotSpeed, 2.5f);
  EXPECT_TRUE(setLean);
  EXPECT_FLOAT_EQ(valueOf(other), -1.f);
  EXPECT_FLOAT_EQ(gotLean, -1.f);
  EXPECT_FALSE(setUnknown);
  EXPECT_FALSE(setLongUnknown);
  // Reading an unknown name gives 0 and does not throw, so the value alone cannot tell a missing
  // variable from one set to 0.
  EXPECT_FLOAT_EQ(gotMissing, 0.f);
  // Three variable nodes, two distinct names.
  EXPECT_EQ(instance.variables.size(), 2u);
}


// ---- the generator

class UserGenerator final : public Generator {
 public:
  std::span<Rig::SoaTransform> Generate(PoseBufferPool&, IAnimEventHandler*) override { return {}; }
  void OnGraphSetup(const GraphSetupInfo&) override {}
};

TEST(ProceduralGenerator, PlaysItsSharedGraphAndReportsItsSize) {
  PGraph unowned;
  // The generator shares ownership of its graph, so the graph must already belong to a shared_ptr.
  // One on the stack cannot provide that, and the call throws.
  EXPECT_THROW(unowned.CreateGenerator(), std::bad_weak_ptr);

  // blend(anim of 1 s, base_pose): five nodes once the two releases are in.
  auto graph = std::make_shared<PGraph>();
  auto actor = std::make_unique<PActorNode>();
  PActorNode* actorNode = actor.get();
  auto clip = std::make_unique<TestAnimNode>(kAnim, 1.f);
  auto base = std::make_unique<TestPoseNode>(kBasePose);
  auto blend = std::make_unique<TestPoseNode>(kBlend);
  // The addresses are taken while the local owners still hold the nodes. Moving a unique_ptr
  // leaves the node where it is, so they remain correct after the push_backs below.
  blend->inputs = {reinterpret_cast<std::uintptr_t>(clip.get()), reinterpret_cast<std::uintptr_t>(base.get())};
  actor->inputs = {reinterpret_cast<std::uintptr_t>(blend.get())};
  graph->nodes.push_back(std::move(actor));
  graph->nodes.push_back(std::move(clip));
  graph->nodes.push_back(std::move(base));
  graph->nodes.push_back(std::move(blend));
  FinalizeGraph(*graph, *actorNode);
  // Clip, base and blend remain with a release for each of the two inputs; the actor is no longer
  // counted.
  ASSERT_EQ(graph->nodes.size(), 5u);
  graph->id = AnimID("graphs/idle.bt", "", "Human");
  EXPECT_EQ(graph->GetMemoryUsage(), sizeof(PGraph) + 5 * sizeof(void*) + sizeof(TestAnimNode) +
                                         2 * sizeof(TestPoseNode) + 2 * sizeof(PInternalCacheReleaseNode));

  const std::unique_ptr<Generator> made = graph->CreateGenerator();
  auto* generator = dynamic_cast<ProceduralGenerator*>(made.get());
  ASSERT_NE(generator, nullptr);
  EXPECT_EQ(generator->graph, graph);
  EXPECT_EQ(generator->GetType(), GeneratorType::Procedural);
  EXPECT_TRUE(generator->RequiresGamePose());
  EXPECT_FALSE(generator->RequiresRootMotion());
  EXPECT_EQ(generator->GetSourceFile(), "graphs/idle.bt");
  // Only the clip keeps instance state.
  EXPECT_EQ(generator->GetMemoryUsage(), sizeof(ProceduralGenerator) + sizeof(PGraphInstance) + 24 * (5 + 5) +
                                             8 * 5 + sizeof(TestAnimNode::Data));

  // The clip advances by dt × speed, nothing while paused; localTime is not kept.
  generator->speed = 2.f;
  // At speed 2 the clip moves by 0.6 and then by 0.5, so the second call reaches 1.1 and wraps its
  // 1 s.
  generator->Advance(0.3f);
  EXPECT_FALSE(generator->looped);
  generator->Advance(0.25f);
  EXPECT_TRUE(generator->looped);
  generator->paused = true;
  // While paused the step is ignored, but looped is still cleared, so the earlier wrap is not
  // reported twice.
  generator->Advance(10.f);
  EXPECT_FALSE(generator->looped);
  EXPECT_EQ(generator->localTime, 0.f);

  // Following another generator syncs only with a procedural one.
  UserGenerator user;
  generator->SyncTo(user, 0.1f, nullptr);
  // Serial 0 means that no partner has been taken, so the call with the other kind of generator
  // left the instance untouched.
  EXPECT_EQ(generator->instance.syncPartnerSerial, 0u);
  // Made from the same graph, yet with an instance of its own. The partner is recorded by that
  // instance's serial.
  const std::unique_ptr<Generator> owner = graph->CreateGenerator();
  generator->SyncTo(*owner, 0.1f, nullptr);
  EXPECT_EQ(generator->instance.syncPartnerSerial, static_cast<ProceduralGenerator&>(*owner).instance.serial);
}

}  // namespace
}  // namespace Animation::Procedural
