// The blend-graph loader: every refusal with its exact logged line, in the order the checks are
// made, and what a successful load builds (connections, values, pruning, duplicate ids).

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <simdjson.h>

#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Procedural/PGraph.h"
#include "Serialization/BlendGraphImport.h"
#include "Settings/Skeletons.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

namespace P = Animation::Procedural;
using Serialization::BlendGraphImport::LoadGraph;
using Serialization::BlendGraphImport::LoadGraphFromText;

// The loader takes a skeleton name with each call, so the tests pass this one name throughout and
// rely on the fallback that the fixture's BuildDefaultSkeleton call prepares.
constexpr const char* kSkeleton = "BlendGraphImportTestRace";  // unregistered: the default skeleton

// Receives one custom value of each kind; refuses the string "refuse" and throws for "throw".
// Counts living nodes, so a failed load can be seen to leave none behind.
class ValuesNode final : public P::PNodeT<ValuesNode> {
 public:
  // Raised by the constructor and lowered by the destructor, so it returns to zero once the last
  // graph holding such a node is destroyed.
  static inline int living = 0;
  // These two outlive the node: SetCustomValues copies what it was given into them, and a test can
  // read them while the graph is alive or after it has gone.
  static inline std::vector<P::PValue> received;
  static inline std::filesystem::path folder;

  ValuesNode() { ++living; }
  ~ValuesNode() override { --living; }
  // The order of the value list fixes the order of the span in SetCustomValues: f is 0, u is 1, s
  // is 2 and b is 3. Reordering it breaks the index 2 used there and the indices the value test
  // reads.
  static P::PNodeTypeInfo MakeTypeInfo() {
    return {"test_values",
            {},
            {{"f", P::PValueType::Float}, {"u", P::PValueType::UInt64}, {"s", P::PValueType::String}, {"b", P::PValueType::Bool}},
            P::PValueType::Pose,
            &P::MakeNode<ValuesNode>};
  }
  // The variant alternative is chosen by its position, 1, and holds the acquired pose. Reordering
  // the alternatives of PValue would break this line here and in SlotsNode.
  P::PValue Evaluate(P::PNodeInstanceData*, Animation::PoseBufferPool& pool, P::PGraphInstance&) const override {
    return P::PValue(std::in_place_index<1>, pool.Acquire());
  }
  bool SetCustomValues(std::span<P::PValue> values, const Animation::OzzSkeleton&,
                       const std::filesystem::path& graphFolder) override {
    // Clearing first means the list holds the values of the latest call alone, which matters when
    // one test loads two graphs in a row.
    received.clear();
    for (const P::PValue& v : values) received.push_back(CopyOf(v));
    folder = graphFolder;
    // The string decides the outcome only after values and folder have been recorded, so a refused
    // or throwing load leaves them filled too. A value of another kind at index 2 would make
    // std::get throw std::bad_variant_access instead.
    if (std::get<std::string>(values[2]) == "throw") throw std::runtime_error("node threw");
    return std::get<std::string>(values[2]) != "refuse";
  }

 private:
  // Copies a value by visiting the variant. A pose handle becomes a default-constructed PValue,
  // and the if constexpr keeps the copying branch from being instantiated for that type at all.
  static P::PValue CopyOf(const P::PValue& v) {
    return std::visit([](const auto& x) -> P::PValue {
      if constexpr (std::is_same_v<std::decay_t<decltype(x)>, Animation::PoseBufferHandle>) return {};
      else return P::PValue(x);
    }, v);
  }
};

// A pose with a required Float slot "req" and an optional one "opt", and a pose chain link "in"
// (optional, so a chain can start anywhere).
class SlotsNode final : public P::PNodeT<SlotsNode> {
 public:
  // The third member of each slot says whether it is optional. The slot order req, opt, in is also
  // the order of a node's resolved inputs, which the pruning test reads back as a three-element
  // list.
  static P::PNodeTypeInfo MakeTypeInfo() {
    return {"test_slots",
            {{"req", P::PValueType::Float, false}, {"opt", P::PValueType::Float, true}, {"in", P::PValueType::Pose, true}},
            {},
            P::PValueType::Pose,
            &P::MakeNode<SlotsNode>};
  }
  P::PValue Evaluate(P::PNodeInstanceData*, Animation::PoseBufferPool& pool, P::PGraphInstance&) const override {
    return P::PValue(std::in_place_index<1>, pool.Acquire());
  }
};

class BlendGraphImport : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. The two test types stay in the process-wide
  // registry afterwards, so graphs in this suite can name them like built-in ones.
  static void SetUpTestSuite() {
    Settings::BuildDefaultSkeleton();
    ASSERT_NE(P::PNodeRegistry::Find("actor"), nullptr);  // fills the registry first
    P::PNodeRegistry::Register(P::TypeInfoOf<ValuesNode>());
    P::PNodeRegistry::Register(P::TypeInfoOf<SlotsNode>());
  }

  // Loads `json`; the one warning logged (empty when none), and the graph.
  std::unique_ptr<P::PGraph> Load(const std::string& json, std::string* warning) {
    // Capturing starts before the load and ends with this call, so warnings from one load can't be
    // counted for the next.
    test::LogCapture log;
    auto graph = LoadGraphFromText(json, "graphs/sub", kSkeleton);
    const auto warnings = log.Messages('W');
    // A refusal must log exactly one line. This check doesn't stop the function, so with several
    // warnings the last one is still handed to the caller for comparison.
    EXPECT_LE(warnings.size(), 1u);
    *warning = warnings.empty() ? "" : warnings.back();
    // Ties the two results together for each caller: a null graph needs a warning and a graph
    // needs silence. Tests that look only at the text therefore cover the null result as well.
    EXPECT_EQ(graph == nullptr, !warning->empty()) << *warning;
    return graph;
  }
};

// Takes the expected text from the linked simdjson itself, so the cases name an error code and
// don't depend on the library's wording.
std::string Lib(simdjson::error_code code) { return simdjson::error_message(code); }

// The smallest graph: the actor shows the base pose.
const std::string kActor = R"({"type":"actor","id":0,"inputs":{"input":[1]}})";
// Id 1 is the one kActor's input names. A case that wants another node under the actor gives that
// node id 1 instead of adding this one.
const std::string kBase = R"({"type":"base_pose","id":1})";
// The version is pasted in as raw JSON, which lets a case pass -1 or a quoted "1" to change the
// type of the field as well as its value.
std::string Graph(const std::string& nodes, const std::string& version = "1") {
  return R"({"version":)" + version + R"(,"nodes":[)" + nodes + "]}";
}
// Builds a test_values node from raw JSON pieces. Only s gets quotes around it, and nothing is
// escaped, so a caller must pass s as it should stand inside a JSON string.
std::string Values(const std::string& id, const std::string& s, const std::string& f = "0.5",
                   const std::string& u = "7", const std::string& b = "true") {
  return R"({"type":"test_values","id":)" + id + R"(,"values":{"f":)" + f + R"(,"u":)" + u + R"(,"s":")" + s +
         R"(","b":)" + b + "}}";
}

// Each case is a whole graph text, and several hold two faults at once: the message expected then
// shows which check comes first. An empty message means the load must succeed, which Load checks
// through the graph pointer.
TEST_F(BlendGraphImport, RefusesMalformedGraphsWithTheirMessage) {
  struct Case {
    const char* name;
    std::string json;
    std::string message;  // "" = loads
  };
  // Some cases differ in one detail. Truncation removes the last two characters, the closing "]}".
  // The largest id is 18446744073709551615, and one more is refused as a wrong type. An optional
  // slot may name an id that no node has, yet its key must still be present in "inputs". In the
  // loop case nodes 1 and 2 feed each other through "in", so following the chain would never end,
  // and the depth limit is what refuses it.
  const Case cases[] = {
      {"version 0", Graph(kActor + "," + kBase, "0"), ""},
      {"version 1", Graph(kActor + "," + kBase, "1"), ""},
      {"version 2", Graph(kActor + "," + kBase, "2"), "Blend graph uses an unsupported format version."},
      {"version missing", R"({"nodes":[)" + kActor + "," + kBase + "]}", Lib(simdjson::NO_SUCH_FIELD)},
      {"version as text", Graph(kActor + "," + kBase, "\"1\""), Lib(simdjson::INCORRECT_TYPE)},
      {"version negative", Graph(kActor + "," + kBase, "-1"), Lib(simdjson::INCORRECT_TYPE)},
      {"nodes missing", R"({"version":1})", Lib(simdjson::NO_SUCH_FIELD)},
      {"nodes not an array", R"({"version":1,"nodes":{}})", Lib(simdjson::INCORRECT_TYPE)},
      {"root not an object", "[1]", Lib(simdjson::INCORRECT_TYPE)},
      {"empty text", "  ", "Failed to parse JSON."},
      {"truncated", Graph(kActor + "," + kBase).substr(0, Graph(kActor + "," + kBase).size() - 2),
       Lib(simdjson::TAPE_ERROR)},
      {"trailing comma", Graph(kActor + "," + kBase + ","), Lib(simdjson::TAPE_ERROR)},
      {"malformed literal in an ignored key", R"({"junk":[tru],"version":1,"nodes":[)" + kActor + "," + kBase + "]}",
       Lib(simdjson::INCORRECT_TYPE)},
      {"nested too deep in an ignored key",
       R"({"junk":)" + std::string(100, '[') + std::string(100, ']') + R"(,"version":1,"nodes":[)" + kActor + "," + kBase + "]}",
       Lib(simdjson::DEPTH_ERROR)},
      {"trailing content", Graph(kActor + "," + kBase) + "{}", Lib(simdjson::TRAILING_CONTENT)},
      {"empty nodes", Graph(""), "Blend graph contains no actor node."},
      {"only a base pose", Graph(kBase), "Blend graph contains no actor node."},
      {"unknown type", Graph(kActor + R"(,{"type":"Base_Pose","id":1})"), "Unknown node type."},
      {"type not a string", Graph(kActor + R"(,{"type":3,"id":1})"), Lib(simdjson::INCORRECT_TYPE)},
      {"type missing", Graph(kActor + R"(,{"id":1})"), Lib(simdjson::NO_SUCH_FIELD)},
      // The type is looked up before the id is read, the second actor refused before its inputs.
      {"unknown type without id", Graph(R"({"type":"nope"})"), "Unknown node type."},
      {"second actor", Graph(kActor + "," + R"({"type":"actor","id":5})" + "," + kBase),
       "Blend graph contains multiple actor nodes."},
      {"second actor, first unconnected",
       Graph(R"({"type":"actor","id":0,"inputs":{"input":[9]}},{"type":"actor","id":3,"inputs":{"input":[1]}},)" + kBase),
       "Blend graph contains multiple actor nodes."},
      // "No actor" comes before linking.
      {"no actor and a broken link", Graph(R"({"type":"blend_1d","id":2,"inputs":{"1":[8],"2":[8],"val":[8]}})"),
       "Blend graph contains no actor node."},
      {"id missing", Graph(kActor + R"(,{"type":"base_pose"})"), Lib(simdjson::NO_SUCH_FIELD)},
      {"id negative", Graph(kActor + R"(,{"type":"base_pose","id":-1})"), Lib(simdjson::INCORRECT_TYPE)},
      {"id minus zero", Graph(kActor + R"(,{"type":"base_pose","id":-0})"), Lib(simdjson::INCORRECT_TYPE)},
      {"id fractional", Graph(kActor + R"(,{"type":"base_pose","id":1.5})"), Lib(simdjson::INCORRECT_TYPE)},
      {"id with exponent", Graph(kActor + R"(,{"type":"base_pose","id":1e0})"), Lib(simdjson::INCORRECT_TYPE)},
      {"id as text", Graph(kActor + R"(,{"type":"base_pose","id":"1"})"), Lib(simdjson::INCORRECT_TYPE)},
      {"id of 21 digits", Graph(kActor + R"(,{"type":"base_pose","id":100000000000000000001})"),
       Lib(simdjson::INCORRECT_TYPE)},
      {"id just above the largest", Graph(kActor + R"(,{"type":"base_pose","id":18446744073709551616})"),
       Lib(simdjson::INCORRECT_TYPE)},
      {"id the largest", Graph(R"({"type":"actor","id":0,"inputs":{"input":[18446744073709551615]}},)"
                               R"({"type":"base_pose","id":18446744073709551615})"),
       ""},
      {"inputs missing", Graph(R"({"type":"actor","id":0},)" + kBase), Lib(simdjson::NO_SUCH_FIELD)},
      {"slot missing", Graph(R"({"type":"actor","id":0,"inputs":{"Input":[1]}},)" + kBase), Lib(simdjson::NO_SUCH_FIELD)},
      {"slot not an array", Graph(R"({"type":"actor","id":0,"inputs":{"input":1}},)" + kBase), Lib(simdjson::INCORRECT_TYPE)},
      {"slot array empty", Graph(R"({"type":"actor","id":0,"inputs":{"input":[]}},)" + kBase),
       Lib(simdjson::INDEX_OUT_OF_BOUNDS)},
      {"only the first id is read", Graph(R"({"type":"actor","id":0,"inputs":{"input":[1,77]}},)" + kBase), ""},
      {"second id not even read", Graph(R"({"type":"actor","id":0,"inputs":{"input":[77,1]}},)" + kBase),
       "Blend graph refers to non-existant node ID."},
      {"required slot unknown id",
       Graph(kActor + R"(,{"type":"test_slots","id":1,"inputs":{"req":[50],"opt":[51],"in":[52]}})"),
       "Blend graph refers to non-existant node ID."},
      {"optional slots unknown id",
       Graph(kActor + R"(,{"type":"test_slots","id":1,"inputs":{"req":[2],"opt":[51],"in":[52]}},)"
                      R"({"type":"fixed_val","id":2,"values":{"val":1}})"),
       ""},
      {"optional slot present but missing", Graph(kActor + R"(,{"type":"test_slots","id":1,"inputs":{"req":[2],"in":[2]}},)"
                                                           R"({"type":"fixed_val","id":2,"values":{"val":1}})"),
       Lib(simdjson::NO_SUCH_FIELD)},
      {"float into a pose slot",
       Graph(R"({"type":"actor","id":0,"inputs":{"input":[2]}},{"type":"fixed_val","id":2,"values":{"val":1}})"),
       "Node connection has mismatched input/output types."},
      {"float into a vector slot",
       Graph(kActor + "," + kBase + R"(,{"type":"add_vecs","id":3,"inputs":{"1":[2],"2":[2]}},)"
                                    R"({"type":"fixed_val","id":2,"values":{"val":1}})"),
       "Node connection has mismatched input/output types."},
      {"vector into a float slot",
       Graph(kActor + "," + kBase + R"(,{"type":"blend_1d","id":3,"inputs":{"1":[1],"2":[1],"val":[4]}},)"
                                    R"({"type":"make_vec","id":4,"inputs":{"x":[5],"y":[5],"z":[5],"w":[5]}},)"
                                    R"({"type":"fixed_val","id":5,"values":{"val":1}})"),
       "Node connection has mismatched input/output types."},
      {"the actor feeding a pose slot",
       Graph(R"({"type":"actor","id":0,"inputs":{"input":[3]}},)" + kBase +
             R"(,{"type":"blend_1d","id":3,"inputs":{"1":[0],"2":[1],"val":[4]}},{"type":"fixed_val","id":4,"values":{"val":1}})"),
       "Node connection has mismatched input/output types."},
      {"values missing", Graph(kActor + R"(,{"type":"test_values","id":1})"), Lib(simdjson::NO_SUCH_FIELD)},
      {"one value missing", Graph(kActor + R"(,{"type":"test_values","id":1,"values":{"f":1,"u":2,"s":"x"}})"),
       Lib(simdjson::NO_SUCH_FIELD)},
      {"float as text", Graph(kActor + "," + Values("1", "x", "\"1\"")), Lib(simdjson::INCORRECT_TYPE)},
      {"uint64 fractional", Graph(kActor + "," + Values("1", "x", "1", "2.5")), Lib(simdjson::INCORRECT_TYPE)},
      {"uint64 negative", Graph(kActor + "," + Values("1", "x", "1", "-2")), Lib(simdjson::INCORRECT_TYPE)},
      {"bool as number", Graph(kActor + "," + Values("1", "x", "1", "2", "1")), Lib(simdjson::INCORRECT_TYPE)},
      {"bool as text", Graph(kActor + "," + Values("1", "x", "1", "2", "\"true\"")), Lib(simdjson::INCORRECT_TYPE)},
      {"string as number", Graph(kActor + R"(,{"type":"test_values","id":1,"values":{"f":1,"u":2,"s":3,"b":false}})"),
       Lib(simdjson::INCORRECT_TYPE)},
      {"values refused", Graph(kActor + "," + Values("1", "refuse")),
       "Failed to process custom value(s) for 'test_values' node."},
      {"node throws", Graph(kActor + "," + Values("1", "throw")), "node threw"},
      {"real type missing a value", Graph(kActor + "," + kBase + R"(,{"type":"var","id":2,"values":{"name":"v"}})"),
       Lib(simdjson::NO_SUCH_FIELD)},
      {"loop", Graph(R"({"type":"actor","id":0,"inputs":{"input":[1]}},)"
                     R"({"type":"test_slots","id":1,"inputs":{"req":[3],"opt":[9],"in":[2]}},)"
                     R"({"type":"test_slots","id":2,"inputs":{"req":[3],"opt":[9],"in":[1]}},)"
                     R"({"type":"fixed_val","id":3,"values":{"val":1}})"),
       "One or more node chains exceed the max chain depth."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string warning;
    // The returned graph is a temporary that dies at the end of this statement, so the count of
    // living nodes below must be zero after a successful load just as after a refused one.
    Load(c.json, &warning);
    EXPECT_EQ(warning, c.message);
    // Nodes created before the failing check have to be destroyed with the abandoned load. The
    // refusing and throwing cases are the sharpest test of this, as their node exists when the
    // error arises.
    EXPECT_EQ(ValuesNode::living, 0);
  }
}

// A chain of test_slots nodes, each fed by the next id, ending at one fixed value.
std::string Chain(int poseNodes) {
  // The fixed value has id 1000, out of the way of the pose nodes, which are numbered from 1. The
  // count must stay below 999, or the last "in" link would reach the float node and fail on its
  // type.
  std::string nodes = R"({"type":"fixed_val","id":1000,"values":{"val":1}},{"type":"actor","id":0,"inputs":{"input":[1]}})";
  for (int i = 1; i <= poseNodes; ++i) {
    // The last node points one id past the end. With two nodes, node 1 reads 2 and node 2 reads 3,
    // which doesn't exist; the link is optional, so the chain simply ends there.
    nodes += R"(,{"type":"test_slots","id":)" + std::to_string(i) + R"(,"inputs":{"req":[1000],"opt":[1000],"in":[)" +
             std::to_string(i + 1) + "]}}";
  }
  return Graph(nodes);
}

TEST_F(BlendGraphImport, ChainDepthCountsFromTheOutput) {
  // 100 pose nodes and the value they read: the longest chain holds 101 nodes.
  std::string warning;
  // This is the longest chain accepted. The actor is not counted, only the nodes behind it.
  const auto graph = Load(Chain(100), &warning);
  ASSERT_NE(graph, nullptr) << warning;
  // One more pose node makes 102 with the value. Load itself checks that no graph came back, so
  // the message is all that is left to compare.
  Load(Chain(101), &warning);
  EXPECT_EQ(warning, "One or more node chains exceed the max chain depth.");
}

TEST_F(BlendGraphImport, ValuesReachTheNodeInOrderAndKeysMayComeInAnyOrder) {
  const std::string ordered = Graph(kActor + "," + Values("1", R"(a\"b\u00e9)", "3", "18446744073709551615", "false"));
  // The same graph with "version" last, "type" at the end of each node, the values reversed, and
  // unknown keys added. A loader that read the keys in one fixed pass would miss some of them.
  const std::string shuffled =
      R"({"nodes":[{"inputs":{"input":[1]},"extra":{"x":[1,2]},"id":0,"type":"actor"},)"
      R"({"values":{"b":false,"s":"a\"b\u00e9","u":18446744073709551615,"f":3,"ignored":1},"id":1,"type":"test_values"}],)"
      R"("version":1})";
  for (const std::string& json : {ordered, shuffled}) {
    std::string warning;
    const auto graph = Load(json, &warning);
    ASSERT_NE(graph, nullptr) << warning;
    ASSERT_EQ(ValuesNode::received.size(), 4u);
    EXPECT_EQ(std::get<float>(ValuesNode::received[0]), 3.f);  // an integer is a Float too
    // This is 2^64 - 1. A reader going through double, with its 53 bits of precision, could not
    // return it exactly.
    EXPECT_EQ(std::get<std::uint64_t>(ValuesNode::received[1]), 18446744073709551615ull);
    EXPECT_EQ(std::get<std::string>(ValuesNode::received[2]), "a\"b\xc3\xa9");
    EXPECT_EQ(std::get<bool>(ValuesNode::received[3]), false);
    // The folder given to the loader must reach the node unchanged, relative as it was passed in.
    EXPECT_EQ(ValuesNode::folder, std::filesystem::path("graphs/sub"));
    // The actor marks the output and doesn't become a node of the finished graph, so one node
    // remains out of two.
    ASSERT_EQ(graph->nodes.size(), 1u);
    EXPECT_EQ(graph->nodes[0]->GetTypeInfo()->typeName, "test_values");
  }
}

// Follows one graph through linking, pruning and ordering. The nodes come out with each one after
// those it reads, whatever their order in the text, so the indices checked below differ from the
// ids in the JSON.
TEST_F(BlendGraphImport, LinksFinalisesAndPrunes) {
  // blend_1d(base, base, var "Speed"); the last of three nodes of id 3 replaces the others; an
  // unconnected "var" and the optional slots of test_slots stay out.
  const std::string json = Graph(
      R"({"type":"actor","id":0,"inputs":{"input":[4]}},)"
      R"({"type":"var","id":3,"values":{"name":"Hidden","defVal":0.25}},)"
      R"({"type":"var","id":3,"values":{"name":"AlsoHidden","defVal":0.25}},)"
      R"({"type":"base_pose","id":1},)"
      R"({"type":"blend_1d","id":2,"inputs":{"1":[1],"2":[1],"val":[3]}},)"
      R"({"type":"var","id":3,"values":{"name":"Speed","defVal":0.5}},)"
      R"({"type":"var","id":5,"values":{"name":"Orphan","defVal":1}},)"
      R"({"type":"test_slots","id":4,"inputs":{"req":[3],"opt":[12345],"in":[2]}})");
  std::string warning;
  std::shared_ptr<P::PGraph> graph = Load(json, &warning);
  ASSERT_NE(graph, nullptr) << warning;
  // base, var, blend, release(base), test_slots, release(blend)
  std::vector<std::string> types;
  // Release nodes are added by the loader and have no type info, so the null pointer is what
  // identifies them here.
  for (const auto& node : graph->nodes)
    types.emplace_back(node->GetTypeInfo() ? node->GetTypeInfo()->typeName : "release");
  EXPECT_EQ(types, (std::vector<std::string>{"base_pose", "var", "blend_1d", "release", "test_slots", "release"}));
  // Index 4 is the test_slots node that the actor's input names. The output is therefore not the
  // last entry, since a release node follows it.
  EXPECT_EQ(graph->outputIndex, 4u);
  // Tools show each node by the id it had in the file.
  constexpr std::uint64_t none = P::PGraph::kNone;
  // Entry by entry this matches the type list above. The two release nodes have no id of their own
  // in the text and carry kNone.
  EXPECT_EQ(graph->fileIds, (std::vector<std::uint64_t>{1, 3, 2, none, 4, none}));
  // Inputs hold indices into graph->nodes, not ids: "req" reads the var at 1, "opt" named the
  // unknown id 12345 and stays unconnected, and "in" reads the blend at 2.
  EXPECT_EQ(graph->nodes[4]->inputs, (std::vector<std::uint64_t>{1, P::PNode::kUnconnected, 2}));
  // Both pose inputs lead to index 0, so a node read twice is stored once.
  EXPECT_EQ(graph->nodes[2]->inputs, (std::vector<std::uint64_t>{0, 0, 1}));
  EXPECT_TRUE(graph->usesBasePose);
  EXPECT_FALSE(graph->hasSpringBones);

  P::PGraphInstance instance(*graph);
  // The value comes from defVal of the last node with id 3. Variable names match without regard to
  // case, as the next two lines show by setting "SPEED" and reading "Speed".
  EXPECT_FLOAT_EQ(instance.GetVariable("speed"), 0.5f);
  EXPECT_TRUE(instance.SetVariable("SPEED", 0.75f));
  EXPECT_FLOAT_EQ(instance.GetVariable("Speed"), 0.75f);
  // SetVariable returns false for a name the graph doesn't have. These three belong to two
  // replaced nodes and one that nothing reads, so none of them may leave a variable behind.
  EXPECT_FALSE(instance.SetVariable("hidden", 1.f));
  EXPECT_FALSE(instance.SetVariable("alsohidden", 1.f));
  EXPECT_FALSE(instance.SetVariable("orphan", 1.f));
}

// Goes through the entry point that takes a path, for readable files first and then for paths that
// can't be read as one.
TEST_F(BlendGraphImport, ReadsFilesAndReportsOnesThatCannotBeRead) {
  test::TempDir dir;
  const std::string json = Graph(kActor + "," + kBase);
  const auto file = dir.Write("idle.bt", std::vector<std::uint8_t>(json.begin(), json.end()));
  {
    test::LogCapture log;
    EXPECT_NE(LoadGraph(file, "", kSkeleton), nullptr);
    EXPECT_TRUE(log.Messages('W').empty());
  }
  // What a Windows editor saves: a byte-order mark first.
  const std::string bom = "\xEF\xBB\xBF" + json;
  const auto bomFile = dir.Write("bom.bt", std::vector<std::uint8_t>(bom.begin(), bom.end()));
  {
    test::LogCapture log;
    EXPECT_NE(LoadGraph(bomFile, "", kSkeleton), nullptr);
    // The mark has to be skipped for text passed in directly as well as for text read from disk.
    EXPECT_NE(LoadGraphFromText(bom, "", kSkeleton), nullptr);
    EXPECT_TRUE(log.Messages('W').empty());
  }
  // Not regular files: refused before anything waits on them.
  ASSERT_EQ(::mkfifo((dir.Path() / "fifo.bt").c_str(), 0600), 0);
  // Reached through a link, the FIFO must be recognised by what the link points at and not by the
  // link itself.
  std::filesystem::create_symlink(dir.Path() / "fifo.bt", dir.Path() / "link.bt");
  std::filesystem::create_directories(dir.Path() / "folder.bt");
  for (const char* name : {"absent.bt", "fifo.bt", "link.bt", "folder.bt"}) {
    SCOPED_TRACE(name);
    test::LogCapture log;
    EXPECT_EQ(LoadGraph(dir.Path() / name, "", kSkeleton), nullptr);
    // All four paths give the same single line, so the log tells that reading failed but not which
    // kind of path it was.
    EXPECT_EQ(log.Messages('W'), std::vector<std::string>{Lib(simdjson::IO_ERROR)});
  }
}

}  // namespace
