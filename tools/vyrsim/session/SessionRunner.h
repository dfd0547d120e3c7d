#pragma once
// The runner of a session's instructions against a started game and a loaded plug-in. The
// instructions fall into families, each in its own file: the world (frames, 3D, position, cell,
// pose: WorldSteps.cpp), the player's input (keys, console, selection: InputSteps.cpp), the script
// machine (ScriptSteps.cpp) and the plug-in's doors (C interface and panel: PluginSteps.cpp).

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "API/Api.h"
#include "Platform/World.h"
#include "record/Capture.h"
#include "session/OtherThreads.h"
#include "session/Session.h"
#include "session/SessionFile.h"

namespace vyrsim {

class CommandConsole;
class PanelHost;
class PluginHost;
class ScriptHost;

// "its race has no skeleton file", or why the race's skeleton file was refused (the host reads the
// same files the plug-in does).
std::string NoSkeletonFileReason(std::string_view raceEditorID);

// The plug-in's exports the session calls, found by name as another plug-in would.
struct PluginExports {
  Plugin::Api::GetSkeletonNodesFn getSkeletonNodes = nullptr;
  Plugin::Api::ReleaseHandleFn releaseHandle = nullptr;
  Plugin::Api::PlayAnimationFromGLTFFn play = nullptr;
  Plugin::Api::DetachGeneratorFn detach = nullptr;
};

// What the game offers the plug-in besides the world: the console with its command framework, the
// script machine and the console plug-in that shows panels.
struct GameSurfaces {
  PluginHost* plugin = nullptr;
  CommandConsole* console = nullptr;
  ScriptHost* scripts = nullptr;
  PanelHost* panel = nullptr;
};

// Thread: the main thread; it owns the world while it runs.
class SessionRunner {
 public:
  SessionRunner(Game::World& world, const RunOptions& options, PluginExports exports, GameSurfaces surfaces,
                std::string fileName);

  // Plans the run: `totalFrames` frames in all, recorded when a capture or picture is asked for.
  void Plan(std::uint64_t totalFrames);
  // Checks every step against the world and the plug-in; false after printing the first bad line.
  bool Resolve(const std::vector<SessionStep>& steps);
  // False after printing the line that could not be carried out.
  bool Run(const std::vector<SessionStep>& steps);
  void RunFrames(int frames, float seconds);
  bool WriteOutputs();

 private:
  static constexpr std::uint64_t kMaxSamples = 6000;
  static constexpr std::uint64_t kProgressAbove = 600;

  bool Bad(int line, const std::string& what) const;
  RE::Actor* Actor(std::uint32_t id) const;
  RE::TESObjectCELL* Cell(const std::string& name) const;
  // The joints of the actor's skeleton, as the plug-in has them (its race's skeleton file); empty
  // when the race has none.
  std::vector<std::string> JointNames(const RE::Actor& actor);
  int JointIndex(const RE::Actor& actor, std::string_view name);

  bool RunStep(const SessionStep& step);

  // The world (WorldSteps.cpp).
  void RunFrame(float seconds);
  bool RunWorldStep(const SessionStep& step, RE::Actor* actor);
  bool Load3D(const SessionStep& step, RE::Actor& actor);
  void PrintPose(RE::Actor& actor, const std::string& only);
  // The player's input (InputSteps.cpp).
  bool RunInputStep(const SessionStep& step, RE::Actor* actor);
  void ReleaseKeys(float seconds);
  // The script machine (ScriptSteps.cpp).
  bool RunScriptStep(const SessionStep& step);
  // The plug-in's doors (PluginSteps.cpp).
  bool RunCapiStep(const SessionStep& step, RE::Actor& actor);
  bool RunPanel(const SessionStep& step);

  Game::World& world_;
  const RunOptions& options_;
  PluginExports exports_;
  GameSurfaces surfaces_;
  std::string fileName_;
  std::set<std::uint32_t> hasFace_;  // actors whose 3D had face data when the session began
  std::map<std::string, std::vector<std::string>> joints_;  // by race editor ID
  std::vector<std::uint32_t> keysPressedNext_;  // pressed for the next frame
  std::vector<std::uint32_t> pressedKeys_;      // pressed in the frame that just ran
  OtherThreads otherThreads_;
  bool waitedTooLong_ = false;
  std::unique_ptr<PoseRecorder> recorder_;
  std::uint64_t recordStride_ = 1;
  std::uint64_t totalFrames_ = 0;
  std::uint64_t framesRun_ = 0;
  double gameSeconds_ = 0.0;
};

}  // namespace vyrsim
