#pragma once
// A small world whose file loads all yield the same tiny clip, for the tests that drive actors
// through the graph manager (hooks, scripts, panel). The fixture builds the default skeleton,
// starts from an empty manager and leaves none behind; installing hooks is the test's choice.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "Animation/FileManager.h"
#include "Animation/GraphManager.h"
#include "Animation/OzzAnimation.h"
#include "Platform/SmallWorld.h"
#include "Platform/Tasks.h"
#include "Rig/AnimationBuilder.h"
#include "Settings/Skeletons.h"

namespace test {

// Holds the file worker inside the load of any file named "*gate*" until opened. Any thread.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false, open = true;
  void Close() {
    std::lock_guard lock(mutex);
    entered = false;
    open = false;
  }
  void Open() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
  // True once a load waits at the gate; false after five seconds.
  bool WaitEntered() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(5), [this] { return entered; });
  }
  void Pass() {
    std::unique_lock lock(mutex);
    entered = true;
    changed.notify_all();
    changed.wait(lock, [this] { return open; });
  }
};
inline Gate& ClipGate() {
  static Gate gate;
  return gate;
}

// Every requested file is a one-joint, half-second clip (the actors have the default skeleton);
// a file named "*gate*" first passes ClipGate(). Runs on the file worker.
inline std::unique_ptr<Animation::IAnimationFile> LoadOneJointClip(const std::filesystem::path&,
                                                                   const Animation::AnimID& key) {
  if (key.file.find("gate") != std::string::npos) ClipGate().Pass();
  Rig::RawAnimation raw;
  raw.duration = 0.5f;
  raw.tracks.resize(1);
  raw.tracks[0].translations = {{0.f, {0, 0, 0}}, {0.5f, {0, 1, 0}}};
  auto clip = std::make_unique<Animation::OzzAnimation>();
  clip->animation = Rig::AnimationBuilder::Build(raw);
  return clip;
}

// The test's own thread only; the loader and the gate are what the file worker touches.
class ClipWorldTest : public ::testing::Test {
 protected:
  explicit ClipWorldTest(Game::WorldOptions options = {}) : w_(std::move(options)) {}
  void SetUp() override {
    Settings::BuildDefaultSkeleton();
    Animation::GraphManager::GetSingleton().Reset();
    Animation::FileManager::GetSingleton().SetLoaders(&LoadOneJointClip, {});
  }
  void TearDown() override {
    ClipGate().Open();
    Animation::GraphManager::GetSingleton().Reset();
    Animation::FileManager::GetSingleton().SetLoaders({}, {});
    // A load still running reads the game folder from the world this fixture is about to destroy.
    Animation::FileManager::GetSingleton().WaitUntilIdle();
    Host::RunMainThreadTasks();
  }

  SmallWorld w_;
};

}  // namespace test
