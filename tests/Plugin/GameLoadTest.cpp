// A game load between a sequence's end and the frame that would deliver it: the end belongs to the
// save that was left, so the scripts of the save loaded since never hear it. Without a game load
// the end arrives once.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Child.h"
#include "ClipFile.h"
#include "Platform/SmallWorld.h"
#include "host/PluginHost.h"
#include "host/ScriptHost.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;

struct GameLoadCase {
  const char* name;
  bool stopFirst;  // StopAnimation (the end is posted) before the moment below
  bool gameLoad;   // a game load before the next frame
  int endsAfter;   // OnSequenceEnd lines from then on
};

class GameLoadTest : public ::testing::TestWithParam<GameLoadCase> {};

TEST_P(GameLoadTest, EndsOfTheSaveLeftAreNotDelivered) {
  const GameLoadCase c = GetParam();
  EXPECT_EQ(test::InChild([&]() -> int {
              test::TempDir game("vyr-gameload");
              CHILD_CHECK(!test::WriteGameData(game.Path(), {{"A.glb", 1.f}}).empty());
              test::SmallWorld world(game.Path());
              const RE::NiPointer<RE::Actor> actor = world.Spawn(0x20);
              vyrsim::PluginHost host;
              CHILD_CHECK(host.Load(VYR_PLUGIN_LIBRARY));
              host.SendDataLoaded();
              int ends = 0;
              {
                vyrsim::ScriptHost scripts([&](std::string_view line) { ends += line.starts_with("watcher.OnEnd("); });
                scripts.CreateMachine();
                CHILD_CHECK(scripts.AddObject("watcher", "Watcher"));
                const std::vector<std::string> registration{"watcher", "OnEnd"};
                CHILD_CHECK(scripts.Call("RegisterForSequenceEnd", registration));
                // Loops for ever: only the stop or the game load ends it.
                const std::vector<std::string> start{"20", "[{numLoops=-1,transitionTime=0,filePath=Animations/A.glb}]",
                                                     "true"};
                CHILD_CHECK(scripts.Call("StartSequence", start));
                for (int i = 0; i < 30; ++i) world.world.RunFrame(1.f / 60);
                CHILD_CHECK(ends == 0);
                if (c.stopFirst) {
                  const std::vector<std::string> stop{"20", "0"};
                  CHILD_CHECK(scripts.Call("StopAnimation", stop));
                }
                if (c.gameLoad) {
                  scripts.ResetMachine();
                  CHILD_CHECK(scripts.Call("RegisterForSequenceEnd", registration));
                }
                for (int i = 0; i < 10; ++i) world.world.RunFrame(1.f / 60);
              }
              host.Unload();
              if (ends != c.endsAfter) std::fprintf(stderr, "%s: %d end(s)\n", c.name, ends);
              CHILD_CHECK(ends == c.endsAfter);
              return 0;
            }),
            0);
}

INSTANTIATE_TEST_SUITE_P(Cases, GameLoadTest,
                         ::testing::Values(GameLoadCase{"StoppedThenFrames", true, false, 1},
                                           GameLoadCase{"StoppedThenGameLoad", true, true, 0},
                                           GameLoadCase{"PlayingAtGameLoad", false, true, 0}),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

}  // namespace
