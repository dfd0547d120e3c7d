/*
 * Carries out parsed session steps against the world and the plug-in's exports, then writes the
 * recorded poses. Run in Session.cpp calls Plan first, then Resolve, which checks all the steps
 * before Run carries out the first, and WriteOutputs last. Later code leans on that order: it
 * dereferences actors that Resolve has found. The recorder exists only if Plan saw an output path,
 * and joint names are fetched once per race and cached. Failed checks go through Bad, which prints
 * the session line and returns false.
 */
#include "session/SessionRunner.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>
#include <optional>
#include <utility>

#include "Settings/Skeletons.h"
#include "Util/Ascii.h"
#include "record/Render.h"

namespace vyrsim {

// Tells a refused skeleton file from an absent one, so that the user knows whether to mend a file
// or to add one. Session.cpp uses it as well, for idle clips that do not load.
std::string NoSkeletonFileReason(std::string_view raceEditorID) {
  if (const std::optional<std::string> why = Settings::GetSkeletonFileRefusal(raceEditorID))
    return fmt::format("its race's skeleton file Skeletons/{}.json was refused: {}", raceEditorID, *why);
  return "its race has no skeleton file";
}

SessionRunner::SessionRunner(Game::World& world, const RunOptions& options, PluginExports exports,
                             GameSurfaces surfaces, std::string fileName)
    : world_(world), options_(options), exports_(exports), surfaces_(surfaces), fileName_(std::move(fileName)) {
  for (const RE::NiPointer<RE::Actor>& actor : world_.GetActors()) {
    const RE::NiPointer<RE::NiAVObject> root = actor->Get3D();
    // The set is filled once, from the 3D the actors have at construction; an actor without 3D at
    // that moment is not entered.
    if (root && RE::GetFaceAnimationData(root.get())) hasFace_.insert(actor->GetFormID());
  }
}

void SessionRunner::Plan(std::uint64_t totalFrames) {
  totalFrames_ = totalFrames;
  if (options_.capturePath || options_.renderPath) {
    recorder_ = std::make_unique<PoseRecorder>(world_);
    // Division rounded up, so that the planned frames fit in kMaxSamples. If the limit were 100,
    // 250 frames would give (250 + 99) / 100 = 3, one sample every third frame. With no frames
    // planned the division gives 0, which max raises to 1.
    recordStride_ = std::max<std::uint64_t>(1, (totalFrames + kMaxSamples - 1) / kMaxSamples);
  }
}

// Runs no step, so a mistake on the last line is found before the first line has changed anything.
bool SessionRunner::Resolve(const std::vector<SessionStep>& steps) {
  for (const SessionStep& step : steps) {
    for (const std::uint32_t id : step.actors)
      if (!Actor(id)) return Bad(step.line, fmt::format("no actor {:08X}", id));
    // Null only for steps that name no actor. The parser stores an ID for each Load and Pose step
    // and the loop above has found it, so those cases may dereference it.
    RE::Actor* actor = step.actors.empty() ? nullptr : Actor(step.actors.front());
    switch (step.op) {
      case SessionOp::Cell:
        if (!Cell(step.text)) return Bad(step.line, "unknown cell '" + step.text + "'");
        break;
      case SessionOp::Load: {
        const RE::TESRace* race = actor->GetRace();
        if (!race || std::string_view(race->GetSkeletonModelPath()).empty())
          return Bad(step.line, fmt::format("actor {:08X}: its race has no skeleton model", actor->GetFormID()));
        break;
      }
      case SessionOp::Pose:
        // An empty joint name stands for all joints, so there is nothing to look up.
        if (!step.text.empty() && JointIndex(*actor, step.text) < 0) {
          const RE::TESRace* race = actor->GetRace();
          // No names at all means that the race has no usable skeleton file, which deserves a
          // different message from a mistyped joint.
          if (JointNames(*actor).empty())
            return Bad(step.line, fmt::format("actor {:08X}: {}", actor->GetFormID(),
                                              NoSkeletonFileReason(race ? race->GetFormEditorID() : "")));
          // race cannot be null here: JointNames returns an empty list for an actor without a
          // race, and that case has just returned.
          return Bad(step.line, fmt::format("actor {:08X}: its skeleton {} has no joint '{}'", actor->GetFormID(),
                                            race->GetFormEditorID(), step.text));
        }
        break;
      default:
        break;
    }
  }
  return true;
}

// Stops at the first step that fails; what earlier steps did to the world stays done.
bool SessionRunner::Run(const std::vector<SessionStep>& steps) {
  for (const SessionStep& step : steps)
    if (!RunStep(step)) return false;
  return true;
}

bool SessionRunner::RunStep(const SessionStep& step) {
  // Null when the step names no actor, as with "select none", so RunInputStep has to accept null.
  RE::Actor* actor = step.actors.empty() ? nullptr : Actor(step.actors.front());
  switch (step.op) {
    case SessionOp::Frames:
    case SessionOp::Unload:
    case SessionOp::Load:
    case SessionOp::Move:
    case SessionOp::Cell:
    case SessionOp::Pose:
      return RunWorldStep(step, actor);
    case SessionOp::Key:
    case SessionOp::Console:
    case SessionOp::Select:
      return RunInputStep(step, actor);
    case SessionOp::Script:
    case SessionOp::Object:
    case SessionOp::Reset:
      return RunScriptStep(step);
    case SessionOp::CapiPlay:
    case SessionOp::CapiStop:
      // The dereference holds because ParseCapi stores an ID for both operations and Resolve has
      // found its actor.
      return RunCapiStep(step, *actor);
    case SessionOp::Panel:
      return RunPanel(step);
  }
  // Reached only with a value outside the enum. The switch has no default, so a compiler that
  // checks enum switches can point out a newly added operation.
  return true;
}

bool SessionRunner::WriteOutputs() {
  // No recorder means that no output was asked for, which counts as success.
  if (!recorder_) return true;
  // stdout is buffered, so it is emptied first to keep earlier output ahead of the messages on
  // stderr.
  std::fflush(stdout);
  // All or nothing: each output is written beside its place under a temporary name, and only when
  // every one was written do they take their names; a failed one leaves none behind.
  struct Output {
    const char* flag;
    const char* what;
    std::filesystem::path file;
    std::filesystem::path temporary;
    // Besides doing the writing, this pointer tells the capture from the picture when success is
    // reported.
    bool (*write)(const Recording&, const std::filesystem::path&, std::string*);
  };
  std::vector<Output> outputs;
  if (options_.capturePath) outputs.push_back({"--capture", "the capture", *options_.capturePath, {}, &WriteCaptureGlb});
  if (options_.renderPath) outputs.push_back({"--render", "the picture", *options_.renderPath, {}, &WriteRecordingPng});
  bool ok = true;
  std::error_code ec;
  // A place that holds a folder (or anything but a file) would refuse the rename only after
  // another output took its name.
  for (const Output& output : outputs) {
    // The error_code form does not throw. A missing file is fine and simply fails the exists test.
    // The loop goes on after a bad place, so each one is reported.
    const std::filesystem::file_status status = std::filesystem::status(output.file, ec);
    if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
      std::fprintf(stderr, "vyrsim: %s %s: cannot write the file (not a regular file)\n", output.flag,
                   output.file.string().c_str());
      ok = false;
    }
  }
  for (Output& output : outputs) {
    if (!ok) break;
    // Set before the write starts, so that the cleanup below also finds a half-written file. The
    // temporary file sits in the target's folder, which lets the rename stay within one file
    // system.
    output.temporary = output.file;
    output.temporary += ".vyrsim-partial-" + std::to_string(getpid());  // two runs may share a place
    std::string error;
    if (!output.write(recorder_->Result(), output.temporary, &error)) {
      // The writer names the file it was given: name the one asked for.
      for (size_t at = error.find(output.temporary.string()); at != std::string::npos;
           at = error.find(output.temporary.string(), at + 1))
        error.replace(at, output.temporary.string().size(), output.file.string());
      std::fprintf(stderr, "vyrsim: %s %s: %s\n", output.flag, output.file.string().c_str(), error.c_str());
      ok = false;
      break;
    }
  }
  if (!ok) {
    // An empty temporary path marks an output whose turn never came. remove with ec tolerates a
    // file that was never created.
    for (const Output& output : outputs)
      if (!output.temporary.empty()) std::filesystem::remove(output.temporary, ec);
    if (outputs.size() > 1) std::fprintf(stderr, "vyrsim: no output written (each is written only when all can be)\n");
    return false;
  }
  for (const Output& output : outputs) {
    // All writes have succeeded by now. The rename replaces an existing file of that name; if it
    // fails, its temporary file is removed and the loop goes on to the next output.
    std::filesystem::rename(output.temporary, output.file, ec);
    if (ec) {
      std::fprintf(stderr, "vyrsim: %s %s: cannot write the file (%s)\n", output.flag, output.file.string().c_str(),
                   ec.message().c_str());
      std::filesystem::remove(output.temporary, ec);
      ok = false;
      continue;
    }
    if (output.write == &WriteCaptureGlb)
      std::fprintf(stderr, "vyrsim: wrote the capture %s (%zu samples of %zu actors)\n", output.file.string().c_str(),
                   recorder_->Result().SampleCount(), recorder_->Result().actors.size());
    else
      std::fprintf(stderr, "vyrsim: wrote %s %s\n", output.what, output.file.string().c_str());
  }
  return ok;
}

// Returns false in every case, so that a check can report and fail in one statement: return
// Bad(...).
bool SessionRunner::Bad(int line, const std::string& what) const {
  std::fflush(stdout);
  std::fprintf(stderr, "vyrsim: %s:%d: %s\n", EscapeControlBytes(fileName_).c_str(), line,
               EscapeControlBytes(what).c_str());
  return false;
}

// Null both for an unknown ID and for a form that is not an actor, so callers need a single test.
RE::Actor* SessionRunner::Actor(std::uint32_t id) const {
  RE::TESForm* form = world_.LookupByID(id);
  return form ? form->As<RE::Actor>() : nullptr;
}

RE::TESObjectCELL* SessionRunner::Cell(const std::string& name) const {
  RE::TESForm* form = world_.LookupByEditorID(name);
  return form ? form->As<RE::TESObjectCELL>() : nullptr;
}

std::vector<std::string> SessionRunner::JointNames(const RE::Actor& actor) {
  const RE::TESRace* race = actor.GetRace();
  if (!race) return {};
  const std::string raceName(race->GetFormEditorID());
  // Empty lists are cached too, so a race without joints is asked about only once. The key is the
  // race, which actors of the same race share.
  if (const auto cached = joints_.find(raceName); cached != joints_.end()) return cached->second;
  std::vector<std::string> names;
  const VYRAPI_StringList list = exports_.getSkeletonNodes(raceName.c_str());
  // The names are copied into strings of our own before the handle is released below, so the
  // result does not depend on the plug-in's memory.
  for (std::uint64_t i = 0; i < list.size; ++i) names.emplace_back(list.data[i]);
  if (list.handle) exports_.releaseHandle(list.handle);
  joints_[raceName] = names;
  return names;
}

// Gives the position in the plug-in's own joint order, ignoring ASCII case; the first match wins.
// -1 covers both an unknown name and an empty list, which is why Resolve asks JointNames again to
// tell them apart.
int SessionRunner::JointIndex(const RE::Actor& actor, std::string_view name) {
  const std::vector<std::string> names = JointNames(actor);
  for (size_t j = 0; j < names.size(); ++j)
    if (Util::EqualsIgnoreCaseAscii(names[j], name)) return static_cast<int>(j);
  return -1;
}

}  // namespace vyrsim
