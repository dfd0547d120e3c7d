#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

#include "Commands/CommandFixture.h"
#include "Commands/Input.h"
#include "Platform/Hooks.h"
#include "support/AllocationCounter.h"

namespace {

namespace fs = std::filesystem;
using Animation::FileID;
using Lines = std::vector<std::string>;
using Tasks::Input;

constexpr Input::BS_BUTTON_CODE kLeft = 37, kUp = 38, kRight = 39, kDown = 40;

// The first frame of a press of `code` on the keyboard.
RE::InputEvent Press(Input::BS_BUTTON_CODE code) { return {0, 0, code, 1.f, 0.f, nullptr}; }

class BrowseFilesTest : public test::CommandTest {
 protected:
  void SetUp() override {
    test::CommandTest::SetUp();
    BrowseFiles::RegisterKeys();
    folder_ = "browse-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(Folder());
    fs::create_directories(Folder());
  }
  void TearDown() override {
    fs::remove_all(Folder());
    test::CommandTest::TearDown();
  }
  fs::path Folder() const { return Util::GetDataFolder() / folder_; }
  std::string Rel(const std::string& name) const { return folder_ + "/" + name; }
  void Touch(std::initializer_list<const char*> names) const {
    for (const char* name : names) std::ofstream(Folder() / name) << "x";
  }
  // The console lines of one key press, as the game's input processing delivers it.
  Lines Key(Input::BS_BUTTON_CODE code) {
    lines.clear();
    const RE::InputEvent event = Press(code);
    Input::ProcessInput(nullptr, &event, nullptr);
    return lines;
  }

  std::string folder_;
};

// The listing is by name ignoring letter case (changed: it used to be byte order, C.GLB before
// a.glb); only ".glb" and ".gltf" in any letter case count, not ".json", not ".glb.gz", not a
// folder named like a file.
TEST_F(BrowseFilesTest, FiveFilesWrapAtBothEndsAndStepByOneOrTen) {
  Touch({"b.glb", "C.GLB", "a.glb", "d.gltf", "e.Glb", "notes.json", "f.glb.gz"});
  fs::create_directories(Folder() / "g.glb");
  const std::vector<std::string> order = {"a.glb", "b.glb", "C.GLB", "d.gltf", "e.Glb"};  // 0..4
  const struct {
    Input::BS_BUTTON_CODE key;
    int from, to;
  } cases[] = {
      {kUp, 0, 4},   {kLeft, 0, 0},  {kRight, 0, 0}, {kDown, 0, 1}, {kDown, 4, 0},
      {kUp, 2, 1},   {kLeft, 3, 3},  {kRight, 1, 1}, {kDown, 3, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("key " + std::to_string(c.key) + " from " + order[size_t(c.from)]);
    ASSERT_EQ(Run("vyr playk " + Rel(order[size_t(c.from)]) + " 14"), Lines{"Starting animation..."});
    const std::string expected = Rel(order[size_t(c.to)]);
    EXPECT_EQ(Key(c.key), Lines{expected});
    EXPECT_EQ(Pending(a14.get()), FileID(expected, ""));
  }
  // Steps continue from the file browsing reached; releasing a key does nothing.
  Run("vyr playk " + Rel("a.glb") + " 14");
  lines.clear();
  const RE::InputEvent release{0, 0, kDown, 0.f, 0.3f, nullptr};
  Input::ProcessInput(nullptr, &release, nullptr);
  EXPECT_EQ(lines, Lines{});
  EXPECT_EQ(Key(kDown), Lines{Rel("b.glb")});
  EXPECT_EQ(Key(kDown), Lines{Rel("C.GLB")});
  EXPECT_EQ(Key(kRight), Lines{Rel("C.GLB")});
  EXPECT_EQ(Key(kDown), Lines{Rel("d.gltf")});
  EXPECT_EQ(Key(kDown), Lines{Rel("e.Glb")});
  EXPECT_EQ(Key(kDown), Lines{Rel("a.glb")});
  EXPECT_EQ(RE::ConsoleLog::GetSingleton()->GetHistory().back(), Rel("a.glb")) << "kept by the game's console";
}

// Names equal but for letter case keep byte order between them; letters compare as upper case,
// as the game's file system orders them (so "_" and "~" come after every letter, digits before).
TEST_F(BrowseFilesTest, TheListingIgnoresLetterCaseWithTiesInByteOrder) {
  Touch({"b.glb", "B.glb", "_x.glb", "a2.glb", "A10.GLB", "0.glb", "~z.gltf", "Ab.glb"});
  const std::vector<std::string> order = {"0.glb", "A10.GLB", "a2.glb", "Ab.glb", "B.glb", "b.glb", "_x.glb", "~z.gltf"};
  Run("vyr playk " + Rel(order.front()) + " 14");
  for (std::size_t i = 1; i <= order.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Key(kDown), Lines{Rel(order[i % order.size()])});
  }
}

TEST_F(BrowseFilesTest, TheCurrentFileIsFoundByIdentityNotBySpelling) {
  Touch({"a.glb", "b.glb", "c.glb"});
  // Typed in another letter case, with a redundant component: still the second file on disk.
  Run("vyr playk " + folder_ + "/./B.GLB 14");
  EXPECT_EQ(Key(kDown), Lines{Rel("c.glb")});
  // A current file outside the listing (not an animation file) makes the first one play.
  Touch({"z.glb.gz"});
  Run("vyr playk " + Rel("z.glb.gz") + " 14");
  EXPECT_EQ(Key(kUp), Lines{Rel("a.glb")});
}

TEST_F(BrowseFilesTest, AFolderWithOneAnimationFileDoesNothing) {
  Touch({"only.glb", "only.json", "only.glb.gz"});
  Run("vyr playk " + Rel("only.glb") + " 14");
  for (const Input::BS_BUTTON_CODE key : {kDown, kUp, kLeft, kRight}) EXPECT_EQ(Key(key), Lines{});
  EXPECT_EQ(Pending(a14.get()), FileID(Rel("only.glb"), ""));
}

TEST_F(BrowseFilesTest, StoppingTheBrowsingActorEndsBrowsing) {
  Touch({"a.glb", "b.glb"});
  for (const char* stop : {"vyr stop 14", "vyr s stop 14"}) {
    SCOPED_TRACE(stop);
    Run("vyr playk " + Rel("a.glb") + " 14");
    Run("vyr stop 15");  // another actor: browsing goes on
    EXPECT_EQ(Key(kDown), Lines{Rel("b.glb")});
    Run(stop);
    EXPECT_FALSE(BrowseFiles::GetState().IsActive());
    EXPECT_EQ(Key(kDown), Lines{});
    EXPECT_EQ(Pending(a14.get()), std::nullopt);
  }
}

TEST_F(BrowseFilesTest, OnlyAVerbosePlaykWithAnActorInsideTheDataFolderStartsBrowsing) {
  Touch({"a.glb", "b.glb"});
  const char* const kNotStarting[] = {"vyr s playk {} 14", "vyr s play {} 14", "vyr play {} 14", "vyr playk {}",
                                      "vyr playk {} zz"};
  for (const char* pattern : kNotStarting) {
    SCOPED_TRACE(pattern);
    std::string line = pattern;
    line.replace(line.find("{}"), 2, Rel("a.glb"));
    Run(line);
    EXPECT_FALSE(BrowseFiles::GetState().IsActive());
    EXPECT_EQ(Key(kDown), Lines{});
  }
  // A name that climbs out of the data folder plays nothing from outside and browses nothing there.
  Run("vyr playk ../" + Rel("a.glb") + " 14");
  EXPECT_FALSE(BrowseFiles::GetState().IsActive());
}

TEST_F(BrowseFilesTest, AKeyPressAfterTheActorWasDeletedDoesNothing) {
  Touch({"a.glb", "b.glb"});
  RE::Actor* const actor = a15.get();
  Run("vyr playk " + Rel("a.glb") + " 15");
  ASSERT_TRUE(BrowseFiles::GetState().IsActive());
  Manager().Reset();  // drop the graph's counted reference too
  ASSERT_TRUE(w_.world.DeleteActor(actor));
  a15.reset();  // the actor object is gone now
  EXPECT_EQ(Key(kDown), Lines{});
  EXPECT_EQ(Manager().CountGraphs(), std::make_pair(size_t{0}, size_t{0}));
}

TEST_F(BrowseFilesTest, ADeletedCurrentFileIgnoresTheKey) {
  Touch({"a.glb", "b.glb", "c.glb"});
  Run("vyr playk " + Rel("b.glb") + " 14");
  fs::remove(Folder() / "b.glb");
  EXPECT_EQ(Key(kDown), Lines{});
  EXPECT_EQ(Pending(a14.get()), FileID(Rel("b.glb"), ""));
}

TEST_F(BrowseFilesTest, TheArrowKeysAreRegisteredForBrowsing) {
  for (const Input::BS_BUTTON_CODE key : {kLeft, kUp, kRight, kDown}) EXPECT_EQ(Input::GetHandler(key), &BrowseFiles::OnKey);
  EXPECT_EQ(Input::GetHandler(41), nullptr);
}

// ---- Key dispatch

struct KeyCall {
  Input::BS_BUTTON_CODE code;
  bool pressed;
  friend bool operator==(const KeyCall&, const KeyCall&) = default;
};
std::vector<KeyCall> gCalls;
int gOriginalCalls = 0;
const RE::InputEvent* gOriginalEvents = nullptr;
RE::PlayerCamera* gOriginalCamera = nullptr;

void Record(Input::BS_BUTTON_CODE code, bool pressed) { gCalls.push_back({code, pressed}); }
void RecordOther(Input::BS_BUTTON_CODE code, bool pressed) { gCalls.push_back({code + 1000, pressed}); }
void Original(RE::PlayerCamera* camera, const RE::InputEvent* events) {
  ++gOriginalCalls;
  gOriginalCamera = camera;
  gOriginalEvents = events;
}

TEST(KeyDispatch, FirstFramePressesAndReleasesOfTheKeyboardReachTheirHandlersUntilKindTwo) {
  for (const Input::BS_BUTTON_CODE code : {1u, 2u, 3u}) Input::RegisterForKey(code, &RecordOther);
  Input::RegisterForKey(1, &Record);  // replaces
  Input::RegisterForKey(2, &Record);
  Input::RegisterForKey(3, nullptr);  // removed

  // kind, device, code, value, held
  std::vector<RE::InputEvent> chain = {
      {0, 0, 1, 1.f, 0.f},    // press
      {0, 0, 2, 1.f, 0.5f},   // still held: skipped
      {0, 1, 2, 1.f, 0.f},    // not the keyboard
      {0, 0, 3, 1.f, 0.f},    // no handler
      {0, 0, 2, 0.f, 0.8f},   // release
      {1, 0, 1, -1.f, 0.f},   // another kind, still a release
      {2, 0, 1, 1.f, 0.f},    // the walk stops here
      {0, 0, 2, 1.f, 0.f},
  };
  for (size_t i = 0; i + 1 < chain.size(); ++i) chain[i].next = &chain[i + 1];
  RE::PlayerCamera camera;
  gCalls.clear();
  gCalls.reserve(chain.size());
  gOriginalCalls = 0;
  const test::AllocationScope allocations;
  Input::ProcessInput(&camera, chain.data(), &Original);
  EXPECT_EQ(allocations.Count(), 0u) << "runs every frame";
  EXPECT_EQ(gCalls, (std::vector<KeyCall>{{1, true}, {2, false}, {1, false}}));
  EXPECT_EQ(gOriginalCalls, 1);
  EXPECT_EQ(gOriginalCamera, &camera);
  EXPECT_EQ(gOriginalEvents, chain.data());
  EXPECT_EQ(Input::GetHandler(1), &Record);
  EXPECT_EQ(Input::GetHandler(3), nullptr);
  Input::RegisterForKey(1, nullptr);
  Input::RegisterForKey(2, nullptr);
}

void Throw(Input::BS_BUTTON_CODE, bool) { throw std::runtime_error("a handler failed"); }

// A handler that throws stops there: the other events still reach theirs, and the game's own
// input processing still runs.
TEST(KeyDispatch, AHandlerThatThrowsStopsThere) {
  Input::RegisterForKey(1, &Throw);
  Input::RegisterForKey(2, &Record);
  std::vector<RE::InputEvent> chain = {{0, 0, 1, 1.f, 0.f}, {0, 0, 2, 1.f, 0.f}};
  chain[0].next = &chain[1];
  gCalls.clear();
  gOriginalCalls = 0;
  EXPECT_NO_THROW(Input::ProcessInput(nullptr, chain.data(), &Original));
  EXPECT_EQ(gCalls, (std::vector<KeyCall>{{2, true}}));
  EXPECT_EQ(gOriginalCalls, 1);
  Input::RegisterForKey(1, nullptr);
  Input::RegisterForKey(2, nullptr);
}

}  // namespace
