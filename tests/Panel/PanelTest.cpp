/*
 * Draws the panel through a text-rendering console host and checks both the text and what its
 * controls do to live graphs and loaded files. A test queues input on the host (a tab, an item, a
 * slider value, committed text), calls Draw so the panel takes it in, and then cuts the text into
 * list and detail lines or reads the graph under its mutex. Graphs and files come from
 * process-wide singletons, so the tests reach the same objects the panel shows. A second kind of
 * host, made of static functions, checks that several consoles can show the panel side by side.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Animation/FileManager.h"
#include "Animation/GraphManager.h"
#include "Animation/Sequencer.h"
#include "Hooks/ClipWorld.h"
#include "Hooks/Hooks.h"
#include "Hooks/Probe.h"
#include "Panel/Panel.h"
#include "Platform/SmallWorld.h"
#include "Platform/Tasks.h"
#include "Procedural/ProceduralGenerator.h"
#include "host/PanelHost.h"
#include "support/TaskPump.h"

namespace {

using Animation::FileManager;
using Animation::Graph;
using Animation::GraphManager;
namespace Procedural = Animation::Procedural;

GraphManager& Manager() { return GraphManager::GetSingleton(); }

// A blend-graph variable node holding its value in its instance data.
struct VarData final : Procedural::PNodeInstanceDataT<VarData> {
  // Kept here and not in the node because the node's methods are const: each generator made from
  // one blend graph can then hold a value of its own.
  float value = 0.f;
};
class TestVarNode final : public Procedural::PNodeT<TestVarNode>, public Procedural::IVariableNode {
 public:
  TestVarNode() = default;
  explicit TestVarNode(std::string variableName) : name(std::move(variableName)) {}
  static Procedural::PNodeTypeInfo MakeTypeInfo() {
    // The declared Float has to agree with Evaluate, which returns the stored float.
    return {"test_var", {}, {}, Procedural::PValueType::Float, &Procedural::MakeNode<TestVarNode>};
  }
  std::unique_ptr<Procedural::PNodeInstanceData> CreateInstanceData() const override {
    return std::make_unique<VarData>();
  }
  Procedural::PValue Evaluate(Procedural::PNodeInstanceData* data, Animation::PoseBufferPool&,
                              Procedural::PGraphInstance&) const override {
    // The unchecked cast holds because CreateInstanceData makes a VarData for this node; instance
    // data of another node type here would be undefined behaviour. GetValue and SetValue rest on
    // the same pairing.
    return static_cast<VarData*>(data)->value;
  }
  std::string_view GetVariableName() const override { return name; }
  float GetValue(const Procedural::PNodeInstanceData* data) const override {
    return static_cast<const VarData*>(data)->value;
  }
  void SetValue(Procedural::PNodeInstanceData* data, float value) const override {
    static_cast<VarData*>(data)->value = value;
  }
  std::string name;
};

// A final newline adds no empty last line, while an empty line in the middle is kept: "a\n\nb\n"
// gives "a", "" and "b". Empty text gives an empty vector.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The list lines of the first pane (between the split's start and the second-pane marker).
std::vector<std::string> ListOf(const std::string& text) {
  // Each item keeps its two-character marker, "> " for the selected one and two spaces for the
  // others. From "| 0.30", "  (empty)", "|" the result is the single line "  (empty)". Text
  // without a split gives an empty list.
  std::vector<std::string> items;
  bool inList = false;
  for (const std::string& line : Lines(text)) {
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    // The trailing space tells the split's start from the bare "|" marker.
    if (line.rfind("| ", 0) == 0) {
      inList = true;
    } else if (line == "|") {
      break;
    } else if (inList) {
      items.push_back(line);
    }
  }
  return items;
}

// The second pane's lines (between "|" and "|/").
std::vector<std::string> DetailsOf(const std::string& text) {
  std::vector<std::string> details;
  bool inDetails = false;
  for (const std::string& line : Lines(text)) {
    if (line == "|/") break;
    // Collecting comes before the marker test, so the "|" that opens the pane is not itself taken
    // as a detail line. Swapping the two lines would shift every index the tests use by one.
    if (inDetails) details.push_back(line);
    if (line == "|") inDetails = true;
  }
  return details;
}

// Compares what follows the two-character marker, so a label is found whether or not it is
// selected. The first match wins and -1 means none. The index can be handed to PickItem because
// ListOf keeps the drawn order.
int IndexIn(const std::vector<std::string>& list, const std::string& label) {
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i].substr(2) == label) return static_cast<int>(i);
  return -1;
}

// Repeats the panel's wording and rounding so that whole lines can be compared: 1536 bytes give
// "Memory Usage: 1.50 KB".
std::string Kilobytes(std::size_t bytes) {
  char text[64];
  std::snprintf(text, sizeof text, "Memory Usage: %.2f KB", static_cast<double>(bytes) / 1024.0);
  return text;
}


// A second console host with drawing functions of its own (one set per N): it records the labels
// it is asked to draw and stays on the tab it was told to show.
template <int N>
struct OtherHost {
  // The table entries are plain functions with no object to work on, so the state is static. Each
  // N has its own functions and its own state, while two objects with the same N share labels, tab
  // and draw function.
  static inline std::vector<std::string> labels;
  static inline std::uint32_t wantTab = 0;
  static inline BetterConsole::DrawFn draw = nullptr;
  static void Separator() {}
  // Keeps the format string and not the expanded text, so values passed as arguments cannot be
  // looked up in labels.
  static void Text(const char* format, ...) { labels.emplace_back(format); }
  // The comma operator records the label and then answers false, so a button drawn here counts as
  // not pressed. The other controls use the same form and leave the caller's value untouched.
  static bool Button(const char* label) { return labels.emplace_back(label), false; }
  static bool Checkbox(const char* label, bool*) { return labels.emplace_back(label), false; }
  static bool Input(const char* label, char*, std::uint32_t, bool) { return labels.emplace_back(label), false; }
  static void Split(float, float) {}
  static void Plain() {}
  static void Layout(float, float) {}
  static bool LayoutEnd() { return true; }
  static bool SliderInt(const char* label, std::int32_t*, std::int32_t, std::int32_t) {
    return labels.emplace_back(label), false;
  }
  static bool SliderFloat(const char* label, float*, float, float) { return labels.emplace_back(label), false; }
  // Forces the selection to the first item on every draw, which is why the details of item 0
  // follow without any pick.
  static void List(std::uint32_t* selected, const void* userData, std::uint32_t count, BetterConsole::ItemLabelFn label) {
    *selected = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
      char buffer[128] = {};
      // The label may point into buffer, so it is copied into a string before buffer goes out of
      // scope at the end of this pass.
      labels.emplace_back("item " + std::string(label(userData, i, buffer, sizeof buffer)));
    }
  }
  // Overwrites the caller's tab with wantTab but reports no change, so the panel has to go by the
  // written value.
  static bool Tabs(const char* const*, std::uint32_t, std::uint32_t* selected) {
    *selected = wantTab;
    return false;
  }
  static std::uint32_t RegisterMod(const char*) { return 7; }
  // Accepts just the handle RegisterMod gave out. The function is stored before that check, so a
  // non-null draw shows that registration was attempted.
  static bool RegisterDraw(std::uint32_t handle, BetterConsole::DrawFn fn) {
    draw = fn;
    return handle == 7;
  }

  // Fills the slots by index and leaves the rest null. The record points at this object's own
  // arrays, so the object must stay where it is while connected; a copy's record would still point
  // at the first object's tables.
  OtherHost() {
    using namespace BetterConsole;
    drawing[kSeparator] = AsEntry(&Separator);
    drawing[kText] = AsEntry(&Text);
    drawing[kButton] = AsEntry(&Button);
    drawing[kCheckbox] = AsEntry(&Checkbox);
    drawing[kInputText] = AsEntry(&Input);
    drawing[kSplitBegin] = AsEntry(&Split);
    drawing[kSplitNext] = AsEntry(&Plain);
    drawing[kSplitEnd] = AsEntry(&Plain);
    drawing[kLayoutBegin] = AsEntry(&Layout);
    drawing[kLayoutEnd] = AsEntry(&LayoutEnd);
    drawing[kSliderInt] = AsEntry(&SliderInt);
    drawing[kSliderFloat] = AsEntry(&SliderFloat);
    drawing[kSelectionList] = AsEntry(&List);
    drawing[kTabBar] = AsEntry(&Tabs);
    callbacks[kRegisterMod] = AsEntry(&RegisterMod);
    callbacks[kRegisterDrawCallback] = AsEntry(&RegisterDraw);
    record.drawing = drawing;
    record.callbacks = callbacks;
  }
  bool Connect() { return Panel::Receive(&record); }
  // Clearing first means the result holds this draw's labels alone; without a registered draw
  // function it is empty. The labels have no lock, so one N must be drawn from one thread at a
  // time.
  std::vector<std::string> Draw() {
    labels.clear();
    if (draw != nullptr) draw(nullptr);
    return labels;
  }

  BetterConsole::TableEntry drawing[BetterConsole::kDrawTableSize] = {};
  BetterConsole::TableEntry callbacks[BetterConsole::kCallbackTableSize] = {};
  BetterConsole::ApiRecord record{};
};

// Fixture that connects a fresh console host to the panel on top of the clip world. Hooks are not
// installed here: tests that run frames and expect graphs to update call Hooks::InstallAll
// themselves.
class PanelTest : public test::ClipWorldTest {
 protected:
  void SetUp() override {
    ClipWorldTest::SetUp();
    std::string error;
    // A fatal failure in SetUp keeps the test body from running, so the bodies can rely on a
    // connected host.
    ASSERT_TRUE(host_.Connect(reinterpret_cast<void*>(&Panel::Receive), &error)) << error;
  }

  // Unlike w_.Spawn, this sets a display name, since the panel's labels are built from name and
  // form ID: 0x14 named "Human" is listed as "Human (00000014)".
  RE::NiPointer<RE::Actor> Spawn(std::uint32_t formID, const char* name, bool load3D) {
    Game::ActorDesc desc;
    desc.formID = formID;
    desc.displayName = name;
    desc.race = w_.race;
    desc.cell = w_.cell;
    desc.load3D = load3D;
    return w_.world.SpawnActor(desc);
  }
  std::string DrawTab(std::uint32_t tab) {
    host_.PickTab(tab);
    return host_.Draw();
  }
  // Draws the actors tab with `label` selected; its details.
  std::vector<std::string> DrawActor(const std::string& label) {
    // The first draw is needed to learn where the label stands in the list. The pick then takes
    // effect in a second draw, whose details are returned.
    const int index = IndexIn(ListOf(DrawTab(0)), label);
    EXPECT_GE(index, 0) << label;
    host_.PickItem(static_cast<std::uint32_t>(index));
    return DetailsOf(host_.Draw());
  }
  // Loads at once, without waiting for the worker. The returned pointer is an owner of the file: a
  // test unloads a file by resetting the last such pointer.
  static std::shared_ptr<Animation::IAnimationFile> LoadNow(const char* file) {
    return FileManager::GetSingleton().GetAnimationNow(Animation::FileID(file, ""), "HumanRace", false);
  }

  vyrsim::PanelHost host_;
};

TEST_F(PanelTest, TheReceiverRegistersTheModAndRefusesUnusableRecords) {
  EXPECT_EQ(host_.ModName(), "VyrkelSF");
  EXPECT_FALSE(Panel::Receive(nullptr));
  BetterConsole::ApiRecord empty{};
  EXPECT_FALSE(Panel::Receive(&empty));
  // A record whose drawing table lacks a used slot (the tab bar) is refused before registering.
  BetterConsole::TableEntry drawing[BetterConsole::kDrawTableSize];
  // Works on a copy so that the table of the connected host, which must go on drawing below, is
  // not changed.
  for (std::size_t i = 0; i < BetterConsole::kDrawTableSize; ++i) drawing[i] = host_.Record()->drawing[i];
  drawing[BetterConsole::kTabBar] = nullptr;
  // The callbacks are still the host's valid ones, so the missing tab bar alone can be the reason
  // for the refusal.
  BetterConsole::ApiRecord partial = *host_.Record();
  partial.drawing = drawing;
  EXPECT_FALSE(Panel::Receive(&partial));
  // The connected host still draws.
  EXPECT_EQ(DrawTab(0).rfind("[Managed Actors] Loaded Animations\n", 0), 0u);

  // The host side: no receiver, a receiver that refuses, a second console at once.
  vyrsim::PanelHost other;
  std::string error;
  EXPECT_FALSE(other.Connect(nullptr, &error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(other.Connect(reinterpret_cast<void*>(&Panel::Receive), &error));
  EXPECT_FALSE(other.IsConnected());
  // A host that failed to connect has nothing to draw and yields empty text.
  EXPECT_EQ(other.Draw(), "");
}

TEST_F(PanelTest, WithNoAnimatedActorsTheActorsTabShowsAnEmptyListAndNoDetails) {
  // The brackets mark the open tab, "| 0.30" starts the split, "|" begins the second pane and "|/"
  // ends it. ListOf and DetailsOf depend on exactly these markers.
  EXPECT_EQ(DrawTab(0), "[Managed Actors] Loaded Animations\n{\n| 0.30\n  (empty)\n|\n|/\n}\n");
  EXPECT_TRUE(host_.LastResult());  // the layout end's answer
  // Any other tab draws the bar alone and answers what the bar answered (here: "changed", then not).
  EXPECT_EQ(DrawTab(2), "Managed Actors Loaded Animations\n");
  EXPECT_TRUE(host_.LastResult());
  EXPECT_EQ(host_.Draw(), "Managed Actors Loaded Animations\n");
  EXPECT_FALSE(host_.LastResult());
}

TEST_F(PanelTest, AnActorWithout3DShowsItsFileInputAndSequenceButNoGenerator) {
  auto actor = Spawn(0x14, "Human", false);
  // Without 3D nothing can play yet, so the graph keeps the file as its savedAnimation. The path
  // is stored in lower case, as the expected text shows.
  ASSERT_TRUE(Manager().LoadAndStartAnimation(actor.get(), "Anims/Walk.glb", "", 0.f));
  const auto graph = Manager().GetGraph(actor.get(), false);
  ASSERT_TRUE(graph);
  const std::size_t nodes = graph->nodes.size();

  const std::string text = DrawTab(0);
  // The memory line adds up the graph, one pointer for each node and one FileID for the saved
  // file. There is no generator section, since that belongs to graphs with 3D.
  const std::string expected = "[Managed Actors] Loaded Animations\n{\n| 0.30\n> Human (00000014)\n|\n"
                               "Actor: Human (00000014)\n[button] Stop Animation\n----\nLoaded: False\n" +
                               Kilobytes(sizeof(Graph) + nodes * sizeof(void*) + sizeof(Animation::FileID)) +
                               "\nAnimation File: anims/walk.glb\n----\nSequence\n----\nHas Sequence: False\n|/\n}\n";
  EXPECT_EQ(text, expected);

  // A committed input becomes the file the graph starts when the 3D returns; the input then shows it.
  host_.CommitText("Animation File", "Anims/Run.glb");
  // This draw carries the commit into the graph; the new path is looked for in the draw after it.
  host_.Draw();
  {
    // The inner block releases the graph's mutex before the next Draw, which has to get at the
    // same graph from this thread.
    std::lock_guard lock(graph->mutex);
    ASSERT_TRUE(graph->savedAnimation);
    EXPECT_EQ(*graph->savedAnimation, Animation::FileID("anims/run.glb", ""));
  }
  const auto details = DetailsOf(host_.Draw());
  EXPECT_NE(std::find(details.begin(), details.end(), "Animation File: anims/run.glb"), details.end());
}

TEST_F(PanelTest, ALongFilePathIsCutTo239CharactersInTheInput) {
  auto actor = Spawn(0x14, "Human", false);
  std::string path(296, 'p');
  // 296 letters and the four of ".glb" make 300. The cut at 239 therefore shows letters alone,
  // without the extension.
  path += ".glb";
  ASSERT_EQ(path.size(), 300u);
  ASSERT_TRUE(Manager().LoadAndStartAnimation(actor.get(), path, "", 0.f));
  const auto details = DrawActor("Human (00000014)");
  // Detail lines without 3D stand in a fixed order: actor, stop button, separator, loaded, memory,
  // file input. Index 5 is thus the input, and the size check guards the access.
  ASSERT_GE(details.size(), 6u);
  EXPECT_EQ(details[5], "Animation File: " + path.substr(0, 239));

  // What is committed is the buffer: at most 239 characters.
  host_.CommitText("Animation File", std::string(300, 'q'));
  host_.Draw();
  const auto graph = Manager().GetGraph(actor.get(), false);
  std::lock_guard lock(graph->mutex);
  ASSERT_TRUE(graph->savedAnimation);
  // The commit replaces the whole file name with the buffer: 300 typed letters leave 239, and no
  // extension is added.
  EXPECT_EQ(graph->savedAnimation->file, std::string(239, 'q'));
}

TEST_F(PanelTest, AGraphWithoutSavedFileShowsAnEmptyInputAndGetsOneOnCommit) {
  auto saved = Spawn(0x14, "Human", false), bare = Spawn(0x15, "Bare", false);
  ASSERT_TRUE(Manager().LoadAndStartAnimation(saved.get(), "anims/walk.glb", "", 0.f));
  // Passing true creates the graph if the actor has none, which gives a graph that was never asked
  // to play a file.
  const auto graph = Manager().GetGraph(bare.get(), true);
  ASSERT_TRUE(graph && !graph->savedAnimation);

  // The order matters: with the other actor drawn first, a path left over in the input would show
  // up under "Bare".
  ASSERT_GE(DrawActor("Human (00000014)").size(), 6u);  // fills the input from the saved file
  const auto details = DrawActor("Bare (00000015)");
  ASSERT_GE(details.size(), 6u);
  // No FileID is counted here, because there is no saved animation.
  EXPECT_EQ(details[4], Kilobytes(sizeof(Graph) + graph->nodes.size() * sizeof(void*)));
  EXPECT_EQ(details[5], "Animation File: ");

  host_.CommitText("Animation File", "idle.glb");
  host_.Draw();
  std::lock_guard lock(graph->mutex);
  ASSERT_TRUE(graph->savedAnimation);
  EXPECT_EQ(*graph->savedAnimation, Animation::FileID("idle.glb", ""));
}

TEST_F(PanelTest, AnActorWith3DShowsItsGeneratorAndTheControlsActOnTheLiveGraph) {
  auto actor = Spawn(0x14, "Human", true);
  auto counts = std::make_shared<test::ProbeCounts>();
  ASSERT_TRUE(Manager().AttachGenerator(actor.get(), test::Probe(counts), 0.f));
  const auto graph = Manager().GetGraph(actor.get(), false);
  ASSERT_TRUE(graph && graph->loadedData);

  auto details = DrawActor("Human (00000014)");
  std::size_t expectedBytes;
  {
    // The sum reads fields that the game's frames may change, so it is taken under the graph's
    // lock.
    std::lock_guard lock(graph->mutex);
    const Animation::LoadedData& d = *graph->loadedData;
    // The pool counts by capacity and not by size, since reserved storage takes memory too.
    // kMaxJoints / 8 is one bit for each joint, and the eye nodes count only if the graph has
    // them.
    expectedBytes = sizeof(Graph) + graph->nodes.size() * sizeof(void*) + graph->generator->GetMemoryUsage() +
                    sizeof(Animation::LoadedData) + Rig::Skeleton::kMaxJoints / 8 +
                    d.pool.storage.capacity() * sizeof(Rig::SoaTransform) +
                    d.events.size() * sizeof(d.events[0]) + d.localMatrices.size() * sizeof(Rig::Float4x4) +
                    (d.eyes ? sizeof(Animation::Face::EyeTargetNodes) : 0);
  }
  // Fifteen lines in all. With 3D the file input gives way to the generator section, so the pause
  // box is at index 9 and the time slider at index 10.
  const std::vector<std::string> expected = {
      "Actor: Human (00000014)", "[button] Stop Animation", "----", "Loaded: True", Kilobytes(expectedBytes),
      "----", "Generator", "----", "Has Generator: True", "[ ] Paused", "Current Time Ratio: 0.000 [0..1]",
      "----", "Sequence", "----", "Has Sequence: False"};
  EXPECT_EQ(details, expected);

  host_.Toggle("Paused");
  host_.SetSlider("Current Time Ratio", 0.25);
  // Both inputs are taken in by this one draw, and its own text already shows the new values.
  details = DetailsOf(host_.Draw());
  ASSERT_EQ(details.size(), expected.size());
  EXPECT_EQ(details[9], "[x] Paused");
  EXPECT_EQ(details[10], "Current Time Ratio: 0.250 [0..1]");
  {
    std::lock_guard lock(graph->mutex);
    EXPECT_TRUE(graph->generator->paused);
    EXPECT_FLOAT_EQ(graph->generator->localTime, 0.25f);
  }

  // Stop returns the actor to the game's animation over one second.
  host_.Press("Stop Animation");
  host_.Draw();
  // No frame has run since the press, so the blend is still at its start and the generator has not
  // been dropped.
  std::lock_guard lock(graph->mutex);
  EXPECT_TRUE(graph->HasFlag(Graph::InTransition));
  EXPECT_FLOAT_EQ(graph->loadedData->transitionDuration, 1.f);
  EXPECT_EQ(graph->loadedData->incomingLayer, -1);
}

TEST_F(PanelTest, ABlendGraphShowsItsVariablesAsSlidersInTableOrder) {
  auto actor = Spawn(0x14, "Human", true);
  auto blendGraph = std::make_shared<Procedural::PGraph>();
  // The name "speed" is given twice on purpose: the panel must show one slider for each name,
  // placed where the name first appears.
  for (const char* name : {"speed", "lean", "speed"}) blendGraph->nodes.push_back(std::make_unique<TestVarNode>(name));
  ASSERT_TRUE(Manager().AttachGenerator(actor.get(), blendGraph->CreateGenerator(), 0.f));
  const auto graph = Manager().GetGraph(actor.get(), false);
  ASSERT_TRUE(graph);

  const auto details = DrawActor("Human (00000014)");
  // Drops the 8 lines up to the separator under "Generator" and the 4 lines of the empty sequence
  // section, leaving the generator's own lines. For a blend graph these hold variable sliders and
  // no time slider.
  const std::vector<std::string> generatorLines(details.begin() + 8, details.end() - 4);
  const std::vector<std::string> expected = {"Has Generator: True", "[ ] Paused", "Blend Graph Variables:",
                                             "speed: 0.000 [-10000..10000]", "lean: 0.000 [-10000..10000]"};
  EXPECT_EQ(generatorLines, expected);

  host_.SetSlider("lean", 2.5);
  host_.SetSlider("speed", 25000.0);  // the slider's own range holds it
  host_.Draw();
  std::lock_guard lock(graph->mutex);
  // The variables are read by name through the concrete generator type; a null result means the
  // graph holds some other generator.
  auto* procedural = dynamic_cast<Animation::ProceduralGenerator*>(graph->generator.get());
  ASSERT_NE(procedural, nullptr);
  EXPECT_FLOAT_EQ(procedural->GetVariable("lean"), 2.5f);
  EXPECT_FLOAT_EQ(procedural->GetVariable("speed"), 10000.f);
}

TEST_F(PanelTest, TheSequenceSectionShowsThePhaseAndItsSlidersJumpAndSetLoops) {
  auto actor = Spawn(0x14, "Human", true);
  // Must be closed before the sequence starts, or the worker could finish gate.glb and "Preloading
  // Next Animation" would no longer be true when drawn.
  test::ClipGate().Close();
  Manager().StartSequence(actor.get(), {{Animation::FileID("a.glb", ""), 2, 0.5f},
                                        {Animation::FileID("gate.glb", ""), 0, 0.25f},
                                        {Animation::FileID("c.glb", ""), -1, 1.f}});
  const auto graph = Manager().GetGraph(actor.get(), false);
  ASSERT_TRUE(graph);
  // The first phase's file starts; the next one's preload is held in the worker.
  ASSERT_TRUE(test::TasksUntil([&] {
    // The flag is set while tasks run, so each check takes the graph's lock. No frames run here,
    // so no loop is used up and the first phase still has its 2 loops when drawn.
    std::lock_guard lock(graph->mutex);
    return graph->HasFlag(Graph::HasGenerator);
  }));

  auto details = DrawActor("Human (00000014)");
  // The sequence section is the last one and has 13 lines while a sequence exists. Three phases
  // give the phase slider the range 0 to 2.
  const std::vector<std::string> sequenceLines(details.end() - 13, details.end());
  const std::vector<std::string> expected = {
      "----", "Sequence", "----", "Has Sequence: True", "Loops Remaining in Phase: 2 [-1..50]",
      "Current Phase: 0 [0..2]", "Preloading Next Animation: True", "----", "Current Phase Data", "----",
      "File Path: a.glb", "Total Loops: 2", "Transition Time: 0.50"};
  EXPECT_EQ(sequenceLines, expected);

  // -1 is the lower end of the slider's range, so it must arrive in the sequencer as it is.
  host_.SetSlider("Loops Remaining in Phase", -1);
  host_.Draw();
  {
    std::lock_guard lock(graph->mutex);
    ASSERT_TRUE(graph->sequencer);
    EXPECT_EQ(graph->sequencer->loopsRemaining, -1);
  }

  // Jumps straight from phase 0 to phase 2, passing over phase 1, whose file is still held at the
  // gate.
  host_.SetSlider("Current Phase", 2);
  host_.Draw();
  EXPECT_EQ(Manager().GetSequencePhase(actor.get()), 2u);
  // Drawn again after the jump, so that the phase data is that of the new phase.
  details = DetailsOf(host_.Draw());
  ASSERT_GE(details.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(details.end() - 3, details.end()),
            (std::vector<std::string>{"File Path: c.glb", "Total Loops: -1", "Transition Time: 1.00"}));
}

// 3D lost before the first phase's file arrived: once the 3D is back the phase's file is asked for
// again and the panel shows the phase playing, not a sequence without anything to play.
TEST_F(PanelTest, ASequenceWhoseActorLostIts3DShowsItsPhasePlayingOnceThe3DIsBack) {
  auto busy = Spawn(0x20, "Busy", true), actor = Spawn(0x14, "Human", true);
  test::ClipGate().Close();
  Manager().LoadAndStartAnimation(busy.get(), "held/gate.glb", "", 0.f);
  // Once the worker is known to be inside the gate, a.glb can only queue behind it. The 3D is then
  // sure to go before that file arrives, whatever the timing.
  ASSERT_TRUE(test::ClipGate().WaitEntered());
  Manager().StartSequence(actor.get(), {{Animation::FileID("a.glb", ""), -1, 0.5f}});
  ASSERT_TRUE(w_.world.Set3D(actor.get(), nullptr));
  ASSERT_TRUE(w_.world.Load3D(actor.get()));
  // Opened only after the 3D is back, so no file can arrive in the time between losing and
  // regaining it.
  test::ClipGate().Open();
  const auto graph = Manager().GetGraph(actor.get(), false);
  ASSERT_TRUE(graph);
  ASSERT_TRUE(test::TasksUntil([&] {
    std::lock_guard lock(graph->mutex);
    return graph->HasFlag(Graph::HasGenerator);
  }));
  const auto details = DrawActor("Human (00000014)");
  for (const char* line : {"Loaded: True", "Has Generator: True", "Has Sequence: True", "Current Phase: 0 [0..0]",
                           "File Path: a.glb"})
    EXPECT_NE(std::find(details.begin(), details.end(), line), details.end()) << line;
  EXPECT_EQ(Manager().GetSequencePhase(actor.get()), 0u);
}

TEST_F(PanelTest, AGraphThatVanishesBeforeItsDetailsShowsOnlyItsFirstLines) {
  auto actor = Spawn(0x14, "Human", false);
  ASSERT_TRUE(Manager().LoadAndStartAnimation(actor.get(), "anims/walk.glb", "", 0.f));
  // Ten lines are the full details of an actor without 3D; this shows they were complete before
  // the stop.
  ASSERT_EQ(DrawActor("Human (00000014)").size(), 10u);
  // Stop on an actor without 3D removes its graph before the details are read.
  host_.Press("Stop Animation");
  // The list was built earlier in this draw, so the title and button still appear. The graph is
  // looked up again for the rest and is gone by then; the next draw lists nothing.
  EXPECT_EQ(DetailsOf(host_.Draw()), (std::vector<std::string>{"Actor: Human (00000014)", "[button] Stop Animation"}));
  EXPECT_EQ(Manager().GetGraph(actor.get(), false), nullptr);
  EXPECT_EQ(ListOf(host_.Draw()), std::vector<std::string>{"  (empty)"});
}

TEST_F(PanelTest, TheFileListFollowsItsSelectionAcrossUnloads) {
  auto a = LoadNow("a.glb"), b = LoadNow("b.glb"), c = LoadNow("c.glb");
  ASSERT_TRUE(a && b && c);
  // The panel's file list is brought up to date by main-thread tasks, so loads and unloads show
  // only after these have run.
  Host::RunMainThreadTasks();

  host_.PickTab(1);
  host_.PickItem(1);
  std::string text = host_.Draw();
  EXPECT_EQ(Lines(text)[0], "Managed Actors [Loaded Animations]");
  EXPECT_EQ(Lines(text)[2], "| 0.50");
  EXPECT_EQ(ListOf(text), (std::vector<std::string>{"  a.glb (HumanRace)", "> b.glb (HumanRace)", "  c.glb (HumanRace)"}));
  char size[64], load[64];
  // Size and load time are read from the file itself, since they differ from run to run. The use
  // count of 1 is the pointer b held here.
  std::snprintf(size, sizeof size, "In-Memory Size: %.2f KB", static_cast<double>(b->GetMemoryUsage()) / 1024.0);
  std::snprintf(load, sizeof load, "Time-to-Load: %.3f ms", static_cast<double>(b->loadTime));
  EXPECT_EQ(DetailsOf(text), (std::vector<std::string>{"Animation: b.glb (HumanRace)", size, load,
                                                       "Has Face Animation: False", "Use Count: 1"}));

  // An entry before the selection goes: the selection stays on b.
  a.reset();
  Host::RunMainThreadTasks();
  text = host_.Draw();
  // The selected index moves from 1 to 0 along with b; an index left at 1 would have jumped to c.
  EXPECT_EQ(ListOf(text), (std::vector<std::string>{"> b.glb (HumanRace)", "  c.glb (HumanRace)"}));

  // The selected file goes before the list learns of it: only its first line.
  host_.PickItem(1);
  host_.Draw();
  // The tasks are deliberately not run here: the entry is still listed while the file behind it is
  // already gone.
  c.reset();
  EXPECT_EQ(DetailsOf(host_.Draw()), std::vector<std::string>{"Animation: c.glb (HumanRace)"});
  // Once the list drops it, the index stays where it was and draws nothing...
  Host::RunMainThreadTasks();
  text = host_.Draw();
  EXPECT_EQ(ListOf(text), std::vector<std::string>{"  b.glb (HumanRace)"});
  // With one entry left, index 1 is past the end, so no item is marked and the second pane stays
  // empty.
  EXPECT_TRUE(DetailsOf(text).empty());
  // ...until an entry reaches it again.
  auto d = LoadNow("d.glb");
  Host::RunMainThreadTasks();
  // The index is 1 again for d, although the file first picked there was c: after its file is
  // gone, the selection is a mere position.
  EXPECT_EQ(ListOf(host_.Draw()), (std::vector<std::string>{"  b.glb (HumanRace)", "> d.glb (HumanRace)"}));
}

TEST_F(PanelTest, UseCountReadsTheFilesOwnersBesidesThePanel) {
  auto actor = Spawn(0x14, "Human", true);
  ASSERT_TRUE(Manager().LoadAndStartAnimation(actor.get(), "walk.glb", "", 0.f));
  const auto graph = Manager().GetGraph(actor.get(), false);
  ASSERT_TRUE(test::TasksUntil([&] {
    std::lock_guard lock(graph->mutex);
    return graph->HasFlag(Graph::HasGenerator);
  }));
  // Files are listed per skeleton, so the name is taken from the graph that asked for the load.
  const std::string label = "walk.glb (" + graph->skeleton->name + ")";

  host_.PickTab(1);
  const int index = IndexIn(ListOf(host_.Draw()), label);
  ASSERT_GE(index, 0);
  host_.PickItem(static_cast<std::uint32_t>(index));
  auto details = DetailsOf(host_.Draw());
  ASSERT_EQ(details.size(), 5u);
  EXPECT_EQ(details[4], "Use Count: 1");  // the actor's generator

  // The pointer is kept for the rest of the test, which makes it the second owner beside the
  // generator: the count goes from 1 to 2, and the panel's own reference is not counted.
  const auto held = FileManager::GetSingleton().FindLoaded(Animation::AnimID("walk.glb", "", graph->skeleton->name));
  ASSERT_TRUE(held);
  details = DetailsOf(host_.Draw());
  ASSERT_EQ(details.size(), 5u);
  EXPECT_EQ(details[4], "Use Count: 2");
}

TEST_F(PanelTest, DrawingRunsBesideTheGamesFramesAndActsUnderTheGraphLock) {
  // Without the hooks a frame would not advance the graph, and the count of advances at the end
  // could not match the frames.
  ASSERT_TRUE(Hooks::InstallAll());
  auto actor = Spawn(0x14, "Human", true);
  auto counts = std::make_shared<test::ProbeCounts>();
  ASSERT_TRUE(Manager().AttachGenerator(actor.get(), test::Probe(counts), 0.f));
  ASSERT_EQ(DrawActor("Human (00000014)").size(), 15u);

  std::atomic<bool> stop{false};
  std::atomic<int> draws{0};
  // A plain int will do: the console thread alone writes it, and it is read here only after the
  // join. draws is atomic because the frame loop reads it meanwhile.
  int complete = 0;
  std::thread console([&] {
    while (!stop.load()) {
      host_.SetSlider("Current Time Ratio", 0.5);  // written while the frames advance the same field
      const auto details = DetailsOf(host_.Draw());
      // Adds 1 when the draw is whole and 0 otherwise. A draw that found the graph half updated or
      // missing would leave complete behind draws.
      complete += details.size() == 15u && details[3] == "Loaded: True";
      ++draws;
    }
  });
  // Frames until the console has drawn a good number of times beside them. The limit is far
  // beyond any slow machine: reaching it means the draws or the frames hang.
  int frames = 0;
  const auto hangLimit = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (frames < 50 || draws.load() < 50) {
    // Leaves the loop instead of asserting, since returning with the thread still joinable would
    // end the whole process. The checks therefore wait until after the join.
    if (std::chrono::steady_clock::now() > hangLimit) break;
    w_.world.RunFrame(1.f / 60.f);
    ++frames;
  }
  stop = true;
  console.join();
  ASSERT_GE(draws.load(), 50) << "hang: the console drew " << draws.load() << " times in " << frames << " frames";
  EXPECT_GE(frames, 50);
  EXPECT_EQ(complete, draws.load());
  // One advance for each frame: moving the time slider sets the time but does not count as an
  // update.
  EXPECT_EQ(counts->advances, frames);
}

TEST_F(PanelTest, SeveralHostsShowThePanelAtOnceEachWithItsOwnTabsAndSelections) {
  ASSERT_TRUE(Hooks::InstallAll());
  auto actor = Spawn(0x14, "Human", true);
  auto counts = std::make_shared<test::ProbeCounts>();
  ASSERT_TRUE(Manager().AttachGenerator(actor.get(), test::Probe(counts), 0.f));
  // Held to the end of the test so that the file stays loaded and listed.
  const auto walk = LoadNow("Anims/Walk.glb");
  ASSERT_TRUE(walk);

  OtherHost<1> other;
  ASSERT_TRUE(other.Connect());
  ASSERT_NE(OtherHost<1>::draw, nullptr);
  // The console shows the files, the other host the actors: neither moves the other's tab.
  DrawTab(1);
  OtherHost<1>::wantTab = 0;
  // This host selects item 0 by itself, and the sole actor is that item, so its stop button is
  // among the labels.
  const std::vector<std::string> actors = other.Draw();
  EXPECT_NE(std::find(actors.begin(), actors.end(), "item Human (00000014)"), actors.end());
  EXPECT_NE(std::find(actors.begin(), actors.end(), "Stop Animation"), actors.end());
  EXPECT_NE(host_.Draw().find("[Loaded Animations]"), std::string::npos);
  OtherHost<1>::wantTab = 1;
  const std::vector<std::string> files = other.Draw();
  EXPECT_NE(std::find(files.begin(), files.end(), "item anims/walk.glb (HumanRace)"), files.end()) << testing::PrintToString(files);
  host_.PickTab(0);
  EXPECT_NE(host_.Draw().find("> Human (00000014)"), std::string::npos);

  // The same host made again (a new table elsewhere) keeps its place; new hosts fill the free
  // places, and one more than the panel can serve is refused.
  auto again = std::make_unique<OtherHost<1>>();
  EXPECT_TRUE(again->Connect());
  OtherHost<2> second;
  OtherHost<3> third;
  OtherHost<4> fourth;
  EXPECT_TRUE(second.Connect());
  EXPECT_TRUE(third.Connect());
  // The console and hosts 1, 2 and 3 take four places, so this fifth host is turned away. Its draw
  // function stays null, so the refusal comes before anything is registered.
  EXPECT_FALSE(fourth.Connect());
  EXPECT_EQ(OtherHost<4>::draw, nullptr);
  EXPECT_NE(OtherHost<1>::draw, OtherHost<2>::draw);

  // Two hosts drawing on their own threads beside the frames.
  std::atomic<bool> stop{false};
  std::atomic<int> draws{0};
  // Each host is drawn by one thread only, as their own state has no lock; what the threads share
  // is the panel and the graphs behind it.
  std::thread console([&] {
    while (!stop.load()) {
      host_.SetSlider("Current Time Ratio", 0.25);
      host_.Draw();
      ++draws;
    }
  });
  std::thread tool([&] {
    OtherHost<2>::wantTab = 0;
    while (!stop.load()) {
      second.Draw();
      ++draws;
    }
  });
  // The time limit merely ends the loop, so both threads are joined before the count is checked.
  // The 100 draws are those of both threads together.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (draws.load() < 100 && std::chrono::steady_clock::now() < deadline) w_.world.RunFrame(1.f / 60.f);
  stop = true;
  console.join();
  tool.join();
  EXPECT_GE(draws.load(), 100);
}

}  // namespace
