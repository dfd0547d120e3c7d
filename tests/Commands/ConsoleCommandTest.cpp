/*
 * Types "vyr" command lines into the simulated console and checks three results: the printed
 * lines, whether the command was silenced, and the state left in graphs, sequencers or files. Most
 * sub-commands go through one table, where each row starts from an empty graph manager, selects a
 * reference, runs its preparatory lines and then the line under test. Two tables check how form
 * IDs and numbers are read, without a world. A second fixture gives the race a four-joint skeleton
 * and compares the files that "optimize" writes with exports made directly at the expected level.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "Commands/CommandFixture.h"
#include "Rig/RawAnimation.h"
#include "Serialization/GLTFExport.h"
#include "Serialization/GLTFImport.h"
#include "Serialization/Streams.h"
#include "support/Workload.h"

namespace {

namespace fs = std::filesystem;
using Animation::FileID;
using Animation::Graph;
using Animation::Sequencer;
using Lines = std::vector<std::string>;

// Compared as a whole vector, so wording, spacing and order all count. The table further down
// copies it during static initialization, which follows definition order within a source file, so
// this has to stay above that table.
const Lines kUsage = {
    "Usage:",
    "vyr play <file_path> <optional: actor_form_id>",
    "vyr playk <file_path> <optional: actor_form_id>",
    "vyr stop <optional: actor_form_id>",
    "vyr sync <actor_form_id> <actor_form_id> <any # more...>",
    "vyr stopsync <optional: actor_form_id>",
    "vyr optimize <file_path> <optional: actor_form_id>",
};

// A flat copy of one sequencer phase, so whole lists can be compared with ==. The file is written
// as path, bar, id; a file typed without an id therefore reads "a.glb|".
struct Phase {
  std::string file;
  std::int32_t loops;
  float seconds;
  // Compares seconds exactly. That works because the expected times, such as 0.5, 0.25 and 2, have
  // exact float values.
  friend bool operator==(const Phase&, const Phase&) = default;
};

// Each helper starts from a value meaning "nothing found" and overwrites it inside the visitor, so
// an actor without a graph gives that value instead of a crash.
class ConsoleCommandTest : public test::CommandTest {
 public:
  // The phases of the actor's sequencer; nullopt without a sequencer.
  std::optional<std::vector<Phase>> Phases(RE::Actor* actor) {
    std::optional<std::vector<Phase>> phases;
    Manager().VisitGraph(
        actor,
        [&](Graph* g) {
          if (!g->sequencer) return true;
          // Filled in before the loop so that a sequencer with no phases yields an empty list,
          // which stays distinct from nullopt.
          phases.emplace();
          for (const Sequencer::PhaseData& p : g->sequencer->phases)
            phases->push_back({p.file.file + "|" + p.file.id, p.loopCount, p.transitionTime});
          return true;
        },
        false);
    return phases;
  }
  std::uint8_t SequencerFlags(RE::Actor* actor) {
    // Stays 0xFF when there is no graph or no sequencer. With all bits set, a row that expects a
    // flag to be clear fails instead of passing by accident.
    std::uint8_t flags = 0xFF;
    Manager().VisitGraph(
        actor,
        [&](Graph* g) {
          if (g->sequencer) flags = g->sequencer->flags;
          return true;
        },
        false);
    return flags;
  }
  // Three answers: locked, not locked, or nullopt without a graph. A row expecting false is
  // therefore not satisfied by an actor that has no graph.
  std::optional<bool> ControlsPosition(RE::Actor* actor) {
    std::optional<bool> controls;
    Manager().VisitGraph(
        actor,
        [&](Graph* g) {
          controls = g->HasFlag(Graph::ControlsPosition);
          return true;
        },
        false);
    return controls;
  }
  // The address serves only as an identity: actors in one group give the same pointer. No graph
  // and no group both give null, so rows check for non-null before comparing two actors.
  const void* SyncGroup(RE::Actor* actor) {
    const void* group = nullptr;
    Manager().VisitGraph(
        actor,
        [&](Graph* g) {
          group = g->syncInstance.get();
          return true;
        },
        false);
    return group;
  }
};

// Rows fill these members by position, so their order is part of the table's format. The last two
// have defaults and can be left off.
struct CommandCase {
  const char* line;
  std::uint32_t selection;  // 0: nothing selected
  // They run after the selection is made, and the console must still accept them, since Run()
  // expects each line to execute.
  Lines before;             // run first; their lines are not checked
  Lines output;
  // Independent of the output: "vyr s play" counts as silenced and still prints the usage.
  bool silenced = false;
  // What the command did to the graphs; null: no graph exists afterwards.
  std::function<void(ConsoleCommandTest&)> effect;
};

using T = ConsoleCommandTest;
// Rows mask the flags with these bits, so any other flag the sequencer carries does not disturb
// the comparison.
const Sequencer::SequencerFlags kAdvance = Sequencer::AdvanceRequested;
const Sequencer::SequencerFlags kAtLoopEnd = Sequencer::WaitForLoopEnd;
// Gives actor 14 a sequencer for the advance rows to act on: one phase, -1 loops, one second. The
// x fills the word between the actor and the first triple; without the actor, x itself is taken as
// the form ID and refused.
const char* const kEndless = "vyr startseq 14 x a.glb -1 1";

// A row without an effect also claims that no graph exists afterwards, so a row whose preparatory
// lines create one needs an effect of its own.
const CommandCase kCases[] = {
    // Usage: no word, an unknown or mis-cased sub-command, a play without a file (also silently).
    {"vyr", 0x14, {}, kUsage},
    {"vyr Play idle.glb 14", 0x14, {}, kUsage},
    {"vyr dance", 0x14, {}, kUsage},
    {"vyr play", 0x14, {}, kUsage},
    {"vyr s play", 0x14, {}, kUsage, true},
    // The silent form runs only its six sub-commands, and an empty one does nothing.
    {"vyr s", 0x14, {}, {}, true},
    {"vyr s Play idle.glb 14", 0x14, {}, {}, true},
    {"vyr s playk idle.glb 14", 0x14, {}, {}, true},
    {"vyr s lockpos false 14", 0x14, {}, {}, true},
    {"vyr s optimize walk.glb 2 14", 0x14, {}, {}, true},
    {"vyr test play idle.glb 14", 0x14, {}, {}},

    // The actor: typed form ID (hex, with or without 0x) first, else the selection.
    {"vyr play idle.glb", 0, {}, {"No actor selected."}},
    {"vyr play idle.glb", test::kHumanRaceID, {}, {"No actor selected."}},  // a form, not a reference
    {"vyr play Idle.GLB", 0x14, {}, {"Starting animation..."}, false,
     [](T& t) {
       // The line typed Idle.GLB, so this also shows that letter case in the path does not matter.
       EXPECT_EQ(t.Pending(t.a14.get()), FileID("idle.glb", ""));
       EXPECT_FALSE(t.HasGraph(t.a15.get()));
     }},
    {"vyr play idle.glb 1A2B", 0x14, {}, {"Starting animation..."}, false,
     [](T& t) {
       // Actor 0x14 is selected, yet the typed ID wins and the selected actor is left without a
       // graph.
       EXPECT_EQ(t.Pending(t.a1A2B.get()), FileID("idle.glb", ""));
       EXPECT_FALSE(t.HasGraph(t.a14.get()));
     }},
    {"vyr play \"my idle.glb\" 0x15", 0, {}, {"Starting animation..."}, false,
     [](T& t) { EXPECT_EQ(t.Pending(t.a15.get()), FileID("my idle.glb", "")); }},
    {"vyr play idle.glb zz", 0x14, {}, {"Provided form ID is invalid."}},
    {"vyr play idle.glb 99", 0x14, {}, {"Provided form ID is invalid."}},
    {"vyr play idle.glb 3CDA", 0x14, {}, {"Provided form ID does not point to an actor."}},
    {"vyr s play idle.glb", 0x14, {}, {}, true,
     [](T& t) { EXPECT_EQ(t.Pending(t.a14.get()), FileID("idle.glb", "")); }},
    {"vyr s play idle.glb zz", 0x14, {}, {}, true},
    {"vyr s play idle.glb", 0, {}, {}, true},

    // Stop prints whatever the graph manager did, once an actor resolved.
    {"vyr stop 14", 0, {"vyr play idle.glb 14"}, {"Stopping animation..."}, false,
     [](T& t) { EXPECT_EQ(t.Pending(t.a14.get()), std::nullopt); }},
    {"vyr stop", 0x15, {}, {"Stopping animation..."}},
    {"vyr stop", 0, {}, {"No actor selected."}},
    {"vyr s stop", 0, {"vyr play idle.glb 14"}, {}, true,
     [](T& t) { EXPECT_EQ(t.Pending(t.a14.get()), FileID("idle.glb", "")); }},
    {"vyr s stop 14", 0, {"vyr play idle.glb 14"}, {}, true,
     [](T& t) { EXPECT_EQ(t.Pending(t.a14.get()), std::nullopt); }},

    // Sync: two ids or more; ids that are not actors are skipped without a word.
    {"vyr sync 14", 0x15, {}, {}},
    {"vyr sync 14 3CDA", 0x15, {}, {}},
    {"vyr sync 14 zz 1A2B", 0x15, {}, {}, false,
     [](T& t) {
       // Checked first because two ungrouped actors would both give null and so compare equal. The
       // "zz" between the two ids is dropped, which still leaves the two actors a sync needs.
       EXPECT_NE(t.SyncGroup(t.a14.get()), nullptr);
       EXPECT_EQ(t.SyncGroup(t.a14.get()), t.SyncGroup(t.a1A2B.get()));
       EXPECT_FALSE(t.HasGraph(t.a15.get()));
     }},
    {"vyr s sync 14 1A2B", 0, {}, {}, true,
     [](T& t) {
       EXPECT_NE(t.SyncGroup(t.a14.get()), nullptr);
       EXPECT_EQ(t.SyncGroup(t.a14.get()), t.SyncGroup(t.a1A2B.get()));
     }},
    {"vyr stopsync 1A2B", 0, {"vyr sync 14 1A2B"}, {}, false,
     [](T& t) {
       // Leaving affects the named actor alone; the partner keeps its group even though it is now
       // by itself.
       EXPECT_NE(t.SyncGroup(t.a14.get()), nullptr);
       EXPECT_EQ(t.SyncGroup(t.a1A2B.get()), nullptr);
     }},
    {"vyr s stopsync", 0x1A2B, {"vyr sync 14 1A2B"}, {}, true,
     [](T& t) { EXPECT_EQ(t.SyncGroup(t.a1A2B.get()), nullptr); }},

    // Sequences: the actor must be typed; complete triples only; loops and time read leniently.
    {"vyr startseq 14 x a.glb 2 0.5 b.glb 0", 0, {}, {}, false,
     [](T& t) { EXPECT_EQ(t.Phases(t.a14.get()), (std::vector<Phase>{{"a.glb|", 2, 0.5f}})); }},
    {"vyr startseq 14 x a.glb 2", 0, {}, {}},
    {"vyr startseq 14 x A.glb 3x fast b.glb -1 .25", 0, {}, {}, false,
     [](T& t) {
       // "3x" gives its leading 3, "fast" has no number and becomes one second, and -1 and .25 are
       // taken as typed. Unreadable numbers do not drop a phase; missing words do.
       EXPECT_EQ(t.Phases(t.a14.get()), (std::vector<Phase>{{"a.glb|", 3, 1.f}, {"b.glb|", -1, 0.25f}}));
     }},
    {"vyr startseq 14 x a.glb nan inf b.glb 99999999999 1e999", 0, {}, {}, false,
     [](T& t) { EXPECT_EQ(t.Phases(t.a14.get()), (std::vector<Phase>{{"a.glb|", 0, 1.f}, {"b.glb|", 0, 1.f}})); }},
    {"vyr startseq", 0x14, {}, {}},
    {"vyr startseq x a.glb 1 1", 0x14, {}, {"Provided form ID is invalid."}},
    {"vyr startseq 3CDA x a.glb 1 1", 0x14, {}, {"Provided form ID does not point to an actor."}},
    {"vyr s startseq zz x a.glb 1 1", 0x14, {}, {}, true},
    {"vyr s startseq 14 x a.glb 1 2", 0, {}, {}, true,
     [](T& t) { EXPECT_EQ(t.Phases(t.a14.get()), (std::vector<Phase>{{"a.glb|", 1, 2.f}})); }},

    // Advance: smooth only for "true" in any case; no word does nothing.
    {"vyr advseq TRUE 14", 0, {kEndless}, {}, false,
     [](T& t) { EXPECT_EQ(t.SequencerFlags(t.a14.get()) & (kAdvance | kAtLoopEnd), kAdvance | kAtLoopEnd); }},
    {"vyr advseq now", 0x14, {kEndless}, {}, false,
     [](T& t) { EXPECT_EQ(t.SequencerFlags(t.a14.get()) & (kAdvance | kAtLoopEnd), kAdvance); }},
    {"vyr advseq", 0x14, {kEndless}, {}, false,
     [](T& t) { EXPECT_EQ(t.SequencerFlags(t.a14.get()) & kAdvance, 0); }},
    {"vyr advseq true", 0, {kEndless}, {"No actor selected."}, false,
     [](T& t) { EXPECT_EQ(t.SequencerFlags(t.a14.get()) & kAdvance, 0); }},
    {"vyr s advseq true 14", 0, {kEndless}, {}, true,
     [](T& t) { EXPECT_EQ(t.SequencerFlags(t.a14.get()) & (kAdvance | kAtLoopEnd), kAdvance | kAtLoopEnd); }},

    // Position lock: locked only for "true" in any case; a new graph starts locked.
    {"vyr lockpos false 14", 0, {"vyr play idle.glb 14"}, {}, false,
     [](T& t) { EXPECT_EQ(t.ControlsPosition(t.a14.get()), false); }},
    {"vyr lockpos True", 0x14, {"vyr play idle.glb 14", "vyr lockpos false 14"}, {}, false,
     [](T& t) { EXPECT_EQ(t.ControlsPosition(t.a14.get()), true); }},
    {"vyr lockpos yes 14", 0, {"vyr play idle.glb 14"}, {}, false,
     [](T& t) { EXPECT_EQ(t.ControlsPosition(t.a14.get()), false); }},
    {"vyr lockpos", 0x14, {"vyr play idle.glb 14", "vyr lockpos false 14"}, {}, false,
     [](T& t) { EXPECT_EQ(t.ControlsPosition(t.a14.get()), false); }},

    // Optimize needs a file and a level before it looks at anything; an actor that does not
    // resolve has the default skeleton, so its message is followed by the skeleton's.
    {"vyr optimize walk.glb", 0x14, {}, {}},
    {"vyr optimize", 0x14, {}, {}},
    {"vyr optimize walk.glb 2", 0, {}, {"No actor selected.", "No skeleton for provided actor."}},
    {"vyr optimize walk.glb test zz", 0x14, {}, {"Provided form ID is invalid.", "No skeleton for provided actor."}},
    {"vyr optimize walk.glb 2 20", 0, {}, {"No skeleton for provided actor."}},
};

// The whole table runs inside one fixture, so nothing is rebuilt between rows and the loop has to
// restore the starting state itself.
TEST_F(ConsoleCommandTest, EachCommandLinePrintsItsLinesAndDoesItsWork) {
  for (const CommandCase& c : kCases) {
    SCOPED_TRACE(c.line);
    // Graphs left by the previous row would break the zero count expected from rows without an
    // effect.
    Manager().Reset();
    // A selection outlasts the command that uses it, so each row sets its own; 0 clears the one
    // before.
    console_.Select(c.selection);
    for (const std::string& line : c.before) Run(line);
    // Run() empties the collected lines before executing, so what the preparatory lines printed is
    // not part of this comparison.
    EXPECT_EQ(Run(c.line), c.output);
    // Describes the latest command, so it has to be read before anything else is run.
    EXPECT_EQ(console_.LastCommandSilenced(), c.silenced);
    if (c.effect)
      c.effect(*this);
    else
      EXPECT_EQ(Manager().CountGraphs(), std::make_pair(size_t{0}, size_t{0})) << "the command did nothing";
  }
}

// Both commands take the actor from the selection, so a reference kept by either would show as a
// higher count. The baseline is read after selecting, which includes whatever the selection itself
// holds.
TEST_F(ConsoleCommandTest, TheSelectionsReferenceIsReleased) {
  console_.Select(0x15);
  const std::uint32_t before = a15->GetRefCount();
  EXPECT_EQ(Run("vyr stopsync"), Lines{});
  EXPECT_EQ(Run("vyr stop"), Lines{"Stopping animation..."});
  EXPECT_EQ(a15->GetRefCount(), before);
}

// Goes through the three states in order: no library, a library without the export, and one with
// it. The silent form comes last, when opening would succeed, so its empty output is due to the
// form and not to a missing library.
TEST_F(ConsoleCommandTest, StudioOpensOnlyWhenItsLibraryHasTheExport) {
  EXPECT_EQ(Run("vyr studio"), Lines{"VYR Studio is not installed."});
  console_.InstallStudio(false);
  EXPECT_EQ(Run("vyr studio"), Lines{"Failed to open VYR Studio."});
  console_.InstallStudio(true);
  EXPECT_EQ(Run("vyr studio"), Lines{"VYR Studio opened."});
  EXPECT_EQ(Run("vyr s studio"), Lines{}) << "not available silently";
}

TEST_F(ConsoleCommandTest, RegistrationNeedsTheFrameworkAndItsExport) {
  std::string error;
  console_.Install();  // forgets "vyr"
  ConsoleCommand::RegisterWithFramework(nullptr);
  // Calls Execute directly because Run() would report a failure when the line is refused. Refusal
  // is the expected result here: with a null module nothing was registered, so the word is
  // unknown.
  EXPECT_FALSE(console_.Execute("vyr", &error));
  // Now the module is found but offers no exports, so registration has a valid handle and still
  // nothing to call.
  Host::LoadModule("CustomCommandFramework.dll", {});
  ConsoleCommand::RegisterWithFramework(Host::GetModuleHandle("CustomCommandFramework.dll"));
  EXPECT_FALSE(console_.Execute("vyr", &error));
  // Brings back the framework with its export, after which the same registration call succeeds.
  console_.Install();
  ConsoleCommand::RegisterWithFramework(Host::GetModuleHandle("CustomCommandFramework.dll"));
  EXPECT_EQ(Run("VYR"), kUsage) << "the console's command words ignore letter case";
}

// "vyr test" prints nothing of its own, so its single line is purely the echo. The last line shows
// that the silent form suppresses the echo but not the usage.
TEST_F(ConsoleCommandTest, TheConsoleEchoesATypedLineFirstUnlessTheCommandSilencesIt) {
  console_.SetEcho(true);
  console_.Select(0x14);
  EXPECT_EQ(Run("vyr play idle.glb"), (Lines{"vyr play idle.glb", "Starting animation..."}));
  EXPECT_EQ(Run("vyr test"), Lines{"vyr test"});
  EXPECT_EQ(Run("vyr s play idle.glb"), Lines{});
  EXPECT_EQ(Run("vyr s play"), kUsage);
}

// Nothing escapes the command into the game's console: a failure under it ends the command, and
// the next command runs with a fresh context.
TEST_F(ConsoleCommandTest, AFailureInsideACommandEndsItThere) {
  // The console callback throws before storing the line, so the failing line is missing from the
  // output too. Run() also expects Execute to succeed, which means the exception must be caught
  // within the command.
  throwOnLine = "Usage:";
  EXPECT_EQ(Run("vyr"), Lines{});
  // This message is printed after the animation has been requested, which is why the file is still
  // pending once printing it fails.
  throwOnLine = "Starting animation...";
  EXPECT_EQ(Run("vyr play idle.glb 14"), Lines{});
  EXPECT_EQ(Pending(a14.get()), Animation::FileID("idle.glb", ""));  // the work before the failure stands
  throwOnLine.clear();
  EXPECT_EQ(Run("vyr stop 14"), Lines{"Stopping animation..."});
  EXPECT_EQ(Run("vyr play"), kUsage);
}

// Zero can stand for "refused" in the table because 0 is itself not accepted as an ID. The limit
// of eight counts digits after the prefix: 0X00000014 passes, while the nine digits of 123456789
// do not.
TEST(ConsoleFormIDs, AreOneToEightHexDigitsWithOrWithoutThePrefixAndNotZero) {
  const struct {
    const char* text;
    std::uint32_t formID;  // 0: refused
  } cases[] = {{"14", 0x14},          {"0x1a2B", 0x1A2B}, {"0X00000014", 0x14}, {"FFFFFFFF", 0xFFFFFFFF},
               {"123456789", 0},     {"0", 0},           {"0x", 0},            {"", 0},
               {"zz", 0},            {"-14", 0},         {" 14", 0},           {"0x0x14", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Reset for each row so a refused text cannot appear to return the previous row's ID.
    std::uint32_t formID = 0;
    EXPECT_EQ(vyrsim::CommandConsole::ParseFormID(c.text, &formID), c.formID != 0);
    EXPECT_EQ(formID, c.formID);
  }
}

// ---- Numbers typed in the console

TEST(ConsoleNumbers, LoopsAreTheLeadingDecimalIntegerOrZero) {
  // Leading blanks and one sign are allowed, and reading stops at the first character that does
  // not fit: "1.9" gives 1 and "0x10" gives 0. Values out of range become 0 and are not clamped,
  // so 2147483648 gives 0 while -2147483648 still fits.
  const struct {
    const char* word;
    std::int32_t loops;
  } cases[] = {
      {"3x", 3},      {" \t12", 12},       {"+4", 4},          {"-2", -2},  {"2147483647", 2147483647},
      {"2147483648", 0}, {"-2147483648", std::numeric_limits<std::int32_t>::min()}, {"99999999999999999999", 0},
      {"x3", 0},      {"", 0},             {"nan", 0},         {"inf", 0},  {"0x10", 0},
      {"- 3", 0},     {"+-3", 0},          {"1.9", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(ConsoleCommand::ReadLoops(c.word), c.loops);
  }
}

TEST(ConsoleNumbers, SecondsAreTheLeadingDecimalNumberOrOne) {
  // The default of one second applies when no finite number can be read. "0x1p3" is not such a
  // case: decimal reading takes the 0 and stops at the x, giving 0 seconds. Negative values pass
  // through unchanged.
  const struct {
    const char* word;
    float seconds;
  } cases[] = {
      {"0.5", 0.5f}, {"fast", 1.f},  {"nan", 1.f},   {"inf", 1.f},    {"-inf", 1.f}, {"infinity", 1.f},
      {"1e999", 1.f}, {" 2.5s", 2.5f}, {".25", 0.25f}, {"-.5", -0.5f}, {"3", 3.f},    {"2e1", 20.f},
      {"1e", 1.f},   {"0x1p3", 0.f},  {"", 1.f},      {".", 1.f},      {"+2", 2.f},   {"+-2", 1.f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(ConsoleCommand::ReadSeconds(c.word), c.seconds);
  }
}

// ---- Optimize

class OptimizeCommandTest : public test::CommandTest {
 protected:
  void SetUp() override {
    // Comes first because it creates the world and the data folder that the steps below use, and
    // builds the default skeleton that the loaded one is told apart from.
    test::CommandTest::SetUp();
    // The race's skeleton: four joints of the small world's model.
    const test::TempDir skeletons("vyr-commands-skeletons");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the loader reads it. The file's stem is the race name looked up afterwards.
    std::ofstream(skeletons.Path() / "HumanRace.json") << R"({"version": 3, "nodes": ["Root", "Pelvis", "Spine", "Head"]})";
    Settings::LoadSkeletonsFrom(skeletons.Path());
    skeleton_ = Settings::GetSkeleton("HumanRace");
    // Without this check, a skeleton that failed to load could go unnoticed and the later results
    // would be measured against the wrong joints.
    ASSERT_FALSE(Settings::IsDefaultSkeleton(skeleton_));
    ASSERT_EQ(skeleton_->NumJoints(), 4);

    // The data folder is shared by the whole process, so a folder named after the running test
    // keeps the tests' files apart.
    folder_ = Util::GetDataFolder() / ("optimize-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    source_ = folder_ / "walk.glb";
    // The source is a plain, uncompressed level 0 export, kept in memory so tests can restore the
    // file or check that it was not touched.
    original_ = Serialization::GLTFExport::CreateOptimizedAsset(Clip(), *skeleton_, 0);
    ASSERT_FALSE(original_.empty());
    Write(source_, original_);
    // Lets the optimize lines leave out the actor and still find the HumanRace skeleton.
    console_.Select(0x14);
  }
  void TearDown() override {
    fs::remove_all(folder_);
    test::CommandTest::TearDown();
  }

  // The pelvis's keys tell the levels apart: each level keeps a different number of them.
  Animation::RawOzzAnimation Clip() const {
    Animation::RawOzzAnimation raw;
    raw.animation = std::make_unique<Rig::RawAnimation>(test::MakeLevelProbeClip(kPelvis, 4));
    return raw;
  }
  // Position of "Pelvis" in the node list written by SetUp, where Root is 0. The level test
  // confirms it against the loaded joint names.
  static constexpr int kPelvis = 1;
  // The pelvis translation keys of a written file, as the importer reads them back, and the
  // file's channels: level 0 keeps the padding channels (two per joint), the others drop them.
  std::pair<size_t, size_t> PelvisKeysAndChannels(const std::vector<uint8_t>& glb) const {
    // Takes uncompressed bytes. An unreadable asset or one without animations gives {0, 0}, and a
    // clip that cannot be rebuilt gives 0 keys, so bad output shows as a mismatch and not as a
    // crash.
    const auto data = Serialization::GLTFImport::LoadGltfAssetFromMemory(glb);
    if (!data || data->asset.animations.empty()) return {};
    const auto raw = Serialization::GLTFImport::BuildRawAnimation(*data, data->asset.animations.front(), *skeleton_);
    return {raw ? raw->animation->tracks[kPelvis].translations.size() : 0, data->asset.animations[0].channels.size()};
  }
  static std::pair<size_t, size_t> Expected(int level) {
    // Eight channels at level 0 are the four joints times two padding channels; at the other
    // levels a single channel remains.
    return {size_t(test::LevelProbeKeys(level)), level == 0 ? 8u : 1u};
  }
  // What a file written at `level` decompresses to: the export of the source as read back.
  std::vector<uint8_t> ExportedAt(std::uint8_t level) const {
    // Starts from the stored source bytes and not from Clip(), because the command also begins
    // with a file. Matching byte for byte requires the same import step before the export.
    const auto data = Serialization::GLTFImport::LoadGltfAssetFromMemory(original_);
    const auto raw = Serialization::GLTFImport::BuildRawAnimation(
        *data, *Serialization::GLTFImport::SelectAnimation(*data, ""), *skeleton_);
    return Serialization::GLTFExport::CreateOptimizedAsset(*raw, *skeleton_, level);
  }
  static std::vector<uint8_t> Read(const fs::path& file) {
    // A file that cannot be opened reads as empty, so a missing file fails the comparison that
    // follows. Binary mode keeps line-ending translation from altering the bytes.
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  static std::vector<uint8_t> Inflated(const fs::path& file) {
    std::vector<uint8_t> out;
    // A failed decompression is recorded without ending the test, and the caller's comparisons
    // then run on whatever was produced.
    EXPECT_TRUE(Serialization::Streams::DecompressAuto(Read(file), out)) << file;
    return out;
  }
  static void Write(const fs::path& file, const std::vector<uint8_t>& bytes) {
    // Replaces any existing content, and the temporary stream closes the file at the end of the
    // statement, so a command run next sees all of it.
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  // The command takes names relative to the data folder. These contain no spaces, so they can be
  // typed without quotes.
  std::string Relative(const fs::path& file) const { return file.lexically_relative(Util::GetDataFolder()).string(); }

  std::shared_ptr<Animation::OzzSkeleton> skeleton_;
  fs::path folder_, source_;
  std::vector<uint8_t> original_;
};

TEST_F(OptimizeCommandTest, TheLevelIsClampedAndWordsThatAreNotNumbersMeanZero) {
  ASSERT_EQ(skeleton_->data->JointNames()[kPelvis], "Pelvis");
  const struct {
    const char* level;
    // The value is limited before it is narrowed to a byte; narrowing first would turn 300 into
    // 44.
    std::uint8_t written;
  } cases[] = {{"300", 255}, {"256", 255} /* not a wrap to 0 */, {"-4", 0}, {"nan", 0}, {"2", 2}, {"3", 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    // The command overwrites its source, so each level must start again from the original;
    // otherwise it would work on keys already thinned by the previous row.
    Write(source_, original_);
    EXPECT_EQ(Run("vyr optimize " + Relative(source_) + " " + c.level), Lines{"Done."});
    const std::vector<uint8_t> written = Inflated(source_);
    EXPECT_EQ(PelvisKeysAndChannels(written), Expected(c.written));
    // The key and channel counts show which level was applied; the byte comparison then covers
    // everything else in the file.
    EXPECT_EQ(written, ExportedAt(c.written));
  }
}

TEST_F(OptimizeCommandTest, TestWritesFiveVariantsBesideTheSourceThenSaysDone) {
  EXPECT_EQ(Run("vyr optimize " + Relative(source_) + " test 14"), Lines{"Done."});
  EXPECT_EQ(Read(source_), original_) << "the source stays as it was";
  for (std::uint8_t level = 0; level <= 4; ++level) {
    SCOPED_TRACE(int(level));
    // The level goes between the stem and the extension, giving walk_0.glb to walk_4.glb.
    // std::to_string promotes the byte to int, so the name gets a digit and not a control
    // character.
    const std::vector<uint8_t> written = Inflated(folder_ / ("walk_" + std::to_string(level) + ".glb"));
    EXPECT_EQ(PelvisKeysAndChannels(written), Expected(level));
    EXPECT_EQ(written, ExportedAt(level));
  }
  EXPECT_FALSE(fs::exists(folder_ / "walk_5.glb"));
}

// "Done." is printed after a failure as well, so it marks the end of the command and not its
// success; the line before it tells the two apart.
TEST_F(OptimizeCommandTest, FailuresAreReportedAndStillEndWithDone) {
  EXPECT_EQ(Run("vyr optimize " + Relative(folder_ / "missing.glb") + " 2"), (Lines{"Failed to load file.", "Done."}));
  EXPECT_FALSE(fs::exists(folder_ / "missing.glb"));
  EXPECT_EQ(Run("vyr optimize " + Relative(folder_ / "missing.glb") + " test"), (Lines{"Failed to load file.", "Done."}));
  EXPECT_FALSE(fs::exists(folder_ / "missing_0.glb")) << "the series stops at its first failure";
  EXPECT_FALSE(fs::exists(folder_ / "missing_1.glb"));
}

TEST_F(OptimizeCommandTest, NamesLeavingTheDataFolderAreNeitherReadNorRewritten) {
  // Lies in "Data", one level above the plug-in's own folder. It is a real, loadable clip, so the
  // load failure comes from where the name leads and not from the content.
  const fs::path outside = Util::GetDataFolder().parent_path() / "outside.glb";
  Write(outside, original_);
  // The same file is named once by climbing out with ".." and once by its absolute path. The
  // quotes in the command keep a path with spaces together as one word.
  for (const std::string& name : {std::string("../outside.glb"), outside.string()}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Run("vyr optimize \"" + name + "\" 2"), (Lines{"Failed to load file.", "Done."}));
    EXPECT_EQ(Read(outside), original_);
  }
  // TearDown deletes only the test's own folder, and this file lies outside it.
  fs::remove(outside);
}

}  // namespace
