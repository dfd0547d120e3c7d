#pragma once
// A small world driven through the host's console: actors 0x14, 0x15 and 0x1A2B of "HumanRace"
// with 3D, actor 0x20 of a race without a skeleton, the command framework installed and "vyr"
// registered by the plug-in's own registration. Every console line lands in `lines`.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Animation/GraphManager.h"
#include "Animation/Sequencer.h"
#include "Commands/BrowseFiles.h"
#include "Commands/ConsoleCommand.h"
#include "Platform/Console.h"
#include "Platform/Modules.h"
#include "Platform/SmallWorld.h"
#include "Platform/Tasks.h"
#include "Settings/Skeletons.h"
#include "Util/DataFolder.h"
#include "host/CommandConsole.h"
#include "support/TempDir.h"

namespace test {

// One game folder for the whole process: the data folder is computed once, on first use, from
// the world that lives then.
inline const std::filesystem::path& CommandGameFolder() {
  static const TempDir folder("vyr-commands");
  return folder.Path();
}

inline Game::WorldOptions CommandWorldOptions() {
  Game::WorldOptions options;
  options.gameFolder = CommandGameFolder();
  return options;
}

inline constexpr std::uint32_t kBeastRaceID = 0x3CDB;

class CommandTest : public ::testing::Test {
 public:  // the tests' case tables reach the helpers
  CommandTest()
      : console_([this](std::string_view line) {
          if (!throwOnLine.empty() && line == throwOnLine) throw std::runtime_error("the console failed");
          lines.emplace_back(line);
        }) {}

  void SetUp() override {
    Settings::BuildDefaultSkeleton();
    Manager().Reset();
    BrowseFiles::Clear();
    ASSERT_EQ(Util::GetDataFolder(), CommandGameFolder() / "Data" / "VYR");
    std::filesystem::create_directories(Util::GetDataFolder());
    a14 = w_.Spawn(0x14);
    a15 = w_.Spawn(0x15);
    a1A2B = w_.Spawn(0x1A2B);
    beastRace = w_.world.AddRace(kBeastRaceID, "BeastRace", "Actors\\Beast\\skeleton.nif");
    Game::ActorDesc beast;
    beast.formID = 0x20;
    beast.race = beastRace;
    beast.cell = w_.cell;
    beast.load3D = false;
    a20 = w_.world.SpawnActor(beast);
    ASSERT_TRUE(a14 && a15 && a1A2B && a20);
    console_.Install();
    ConsoleCommand::RegisterWithFramework(Host::GetModuleHandle("CustomCommandFramework.dll"));
  }
  void TearDown() override {
    Manager().Reset();
    Host::RunMainThreadTasks();
    BrowseFiles::Clear();
  }

  static Animation::GraphManager& Manager() { return Animation::GraphManager::GetSingleton(); }

  // The console lines of one command line.
  std::vector<std::string> Run(std::string_view line) {
    lines.clear();
    std::string error;
    EXPECT_TRUE(console_.Execute(line, &error)) << line << ": " << error;
    return lines;
  }

  // The file the actor's graph awaits, if it awaits one.
  std::optional<Animation::FileID> Pending(RE::Actor* actor) {
    std::optional<Animation::FileID> file;
    Manager().VisitGraph(
        actor,
        [&](Animation::Graph* g) {
          if (g->HasFlag(Animation::Graph::LoadPending) && g->loadedData) file = g->loadedData->pendingAnimation;
          return true;
        },
        false);
    return file;
  }

  bool HasGraph(RE::Actor* actor) { return Manager().GetGraph(actor, false) != nullptr; }

  test::SmallWorld w_{CommandWorldOptions()};
  std::vector<std::string> lines;
  std::string throwOnLine;  // printing this line throws (a console that fails under the command)
  vyrsim::CommandConsole console_;
  RE::NiPointer<RE::Actor> a14, a15, a1A2B, a20;
  RE::TESRace* beastRace = nullptr;
};

}  // namespace test
