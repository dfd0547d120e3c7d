#include "Session.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "API/Api.h"
#include "Capture.h"
#include "CommandConsole.h"
#include "GameIdle.h"
#include "Panel/BetterConsoleApi.h"
#include "PanelHost.h"
#include "Platform/Tasks.h"
#include "PluginHost.h"
#include "Render.h"
#include "ScriptHost.h"
#include "Serialization/GLTFImport.h"
#include "Settings/Skeletons.h"
#include "Util/Ascii.h"
#include "Util/Paths.h"
#include "WorldFile.h"

namespace vyrsim {

namespace {

void PrintActor(RE::Actor& actor) {
  const RE::TESRace* race = actor.GetRace();
  const RE::TESObjectCELL* cell = actor.GetParentCell();
  const auto skeleton = Settings::GetSkeleton(&actor);
  const RE::NiPointer<RE::NiAVObject> root = actor.Get3D();
  std::string traits;
  if (actor.IsPlayerRef()) traits += " player";
  if (root) traits += " 3D";
  if (root && RE::GetFaceAnimationData(root.get())) traits += " face";
  const std::string skeletonText = Settings::IsDefaultSkeleton(skeleton)
                                       ? std::string("no skeleton file (DEFAULT)")
                                       : fmt::format("skeleton {} ({} joints)", skeleton->name, skeleton->NumJoints());
  std::printf("  %08X %-14s race %-10s cell %-9s%s; %s\n", actor.GetFormID(), actor.GetDisplayFullName(),
              race ? std::string(race->GetFormEditorID()).c_str() : "-", cell ? cell->GetName() : "-", traits.c_str(),
              skeletonText.c_str());
}

// The world of `gameFolder` with the game's own idle clips set; null with `error`. The game loads
// the idle clips itself (the host's copy of the importer and skeleton files: the game's side, not
// the plug-in's). With `verbose`, prints the folder, the skeletons and the actors.
std::unique_ptr<Game::World> StartGame(const std::filesystem::path& gameFolder, bool verbose, std::string* error) {
  std::vector<IdleClip> idleClips;
  std::unique_ptr<Game::World> world = LoadWorld(gameFolder, error, &idleClips);
  if (!world) return nullptr;
  if (verbose) std::printf("Game folder %s: %zu actors\n", gameFolder.string().c_str(), world->GetActors().size());
  Settings::BuildDefaultSkeleton();
  Settings::LoadBaseSkeletons();
  std::fflush(stdout);
  if (verbose) {
    std::printf("Skeletons:\n");
    for (const auto& skeleton : Settings::GetRegisteredSkeletons())
      std::printf("  %-10s %d joints, %zu controlled\n", skeleton->name.c_str(), skeleton->NumJoints(),
                  skeleton->controlledJoints.count());
  }
  for (const IdleClip& idle : idleClips) {
    RE::Actor* actor = world->LookupByID(idle.actorFormID)->As<RE::Actor>();
    const auto skeleton = Settings::GetSkeleton(actor);
    const std::optional<std::filesystem::path> path = Util::ResolveDataPath(idle.file);
    std::shared_ptr<Animation::OzzAnimation> clip;
    if (path && !Settings::IsDefaultSkeleton(skeleton))
      if (const auto asset = Serialization::GLTFImport::LoadGltfAsset(*path))
        if (const auto* animation = Serialization::GLTFImport::SelectAnimation(*asset, ""))
          clip = Serialization::GLTFImport::ConvertAnimation(*asset, *animation, *skeleton);
    if (!clip) {
      *error = fmt::format("{}: the idle clip {} of actor {:08X} does not load{}", (gameFolder / "world.json").string(),
                           idle.file, idle.actorFormID,
                           Settings::IsDefaultSkeleton(skeleton) ? " (its race has no skeleton file)" : "");
      return nullptr;
    }
    SetGameIdle(*actor, std::move(clip), skeleton);
  }
  if (verbose) {
    std::printf("Actors:\n");
    for (const RE::NiPointer<RE::Actor>& actor : world->GetActors()) PrintActor(*actor);
  }
  return world;
}

// The host's own log (the game's side).
void SetUpHostLog(bool toStandardError) {
  std::shared_ptr<spdlog::sinks::sink> sink;
  if (toStandardError)
    sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  else
    sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  auto logger = std::make_shared<spdlog::logger>("global", std::move(sink));
  logger->set_pattern("[%L] %v");
  spdlog::drop("global");
  spdlog::register_logger(logger);
}

void PrintLine(std::string_view line) { std::printf("%.*s\n", static_cast<int>(line.size()), line.data()); }

std::string Shortest(float value) {
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
  return std::string(buffer, result.ptr);
}

// Waits until every other thread of the process sleeps (the plug-in's file loading done, its
// answer posted), so that what a request starts arrives at a fixed frame whatever the machine's
// speed. Each thread's state is read from its /proc stat file, kept open between calls (the list
// is rebuilt when the thread count changes), so a call costs a few reads. After `limit` (a thread
// that never sleeps) it gives up for the rest of the run.
class OtherThreads {
 public:
  OtherThreads() : self_(syscall(SYS_gettid)), process_(open("/proc/self/stat", O_RDONLY | O_CLOEXEC)) {}
  ~OtherThreads() {
    Forget();
    if (process_ >= 0) close(process_);
  }
  OtherThreads(const OtherThreads&) = delete;
  OtherThreads& operator=(const OtherThreads&) = delete;

  void WaitUntilAsleep(std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    if (gaveUp_) return;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (AnyBusy()) {
      if (std::chrono::steady_clock::now() > deadline) {
        gaveUp_ = true;
        std::fprintf(stderr, "vyrsim: a thread stays busy; frames no longer wait for the plug-in's loading\n");
        return;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }

 private:
  // The fields of a stat file after the command name ("pid (name) S ..."): [0] is the state.
  static std::vector<std::string_view> Fields(int fd, char (&buffer)[1024]) {
    const ssize_t size = fd >= 0 ? pread(fd, buffer, sizeof buffer - 1, 0) : -1;
    if (size <= 0) return {};
    const std::string_view text(buffer, static_cast<size_t>(size));
    const size_t close = text.rfind(')');
    if (close == std::string_view::npos) return {};
    std::vector<std::string_view> fields;
    size_t at = close + 1;
    while (at < text.size()) {
      while (at < text.size() && text[at] == ' ') ++at;
      const size_t end = std::min(text.find(' ', at), text.size());
      if (end > at) fields.push_back(text.substr(at, end - at));
      at = end;
    }
    return fields;
  }

  bool AnyBusy() {
    char buffer[1024];
    const std::vector<std::string_view> process = Fields(process_, buffer);
    if (process.size() < 18) return false;  // no /proc: nothing to wait for
    const int count = std::atoi(std::string(process[17]).c_str());  // num_threads
    if (count != count_) Rescan(count);
    for (const int fd : threads_) {
      const std::vector<std::string_view> fields = Fields(fd, buffer);
      if (!fields.empty() && (fields[0] == "R" || fields[0] == "D")) return true;
    }
    return false;
  }

  void Rescan(int count) {
    Forget();
    count_ = count;
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks) return;
    while (const dirent* entry = readdir(tasks)) {
      if (entry->d_name[0] == '.' || std::atol(entry->d_name) == self_) continue;
      const int fd = open((std::string("/proc/self/task/") + entry->d_name + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) threads_.push_back(fd);
    }
    closedir(tasks);
  }

  void Forget() {
    for (const int fd : threads_) close(fd);
    threads_.clear();
  }

  const long self_;
  const int process_;
  std::vector<int> threads_;
  int count_ = -1;
  bool gaveUp_ = false;
};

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

class SessionRunner {
 public:
  SessionRunner(Game::World& world, const RunOptions& options, PluginExports exports, GameSurfaces surfaces,
                std::string fileName)
      : world_(world), options_(options), exports_(exports), surfaces_(surfaces), fileName_(std::move(fileName)) {
    for (const RE::NiPointer<RE::Actor>& actor : world_.GetActors()) {
      const RE::NiPointer<RE::NiAVObject> root = actor->Get3D();
      if (root && RE::GetFaceAnimationData(root.get())) hasFace_.insert(actor->GetFormID());
    }
  }

  // Plans the run: `totalFrames` frames in all, recorded when a capture or picture is asked for.
  void Plan(std::uint64_t totalFrames) {
    totalFrames_ = totalFrames;
    if (options_.capturePath || options_.renderPath) {
      recorder_ = std::make_unique<PoseRecorder>(world_);
      recordStride_ = std::max<std::uint64_t>(1, (totalFrames + kMaxSamples - 1) / kMaxSamples);
    }
  }

  // Checks every step against the world and the plug-in; false after printing the first bad line.
  bool Resolve(const std::vector<SessionStep>& steps) {
    for (const SessionStep& step : steps) {
      for (const std::uint32_t id : step.actors)
        if (!Actor(id)) return Bad(step.line, fmt::format("no actor {:08X}", id));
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
          if (!step.text.empty() && JointIndex(*actor, step.text) < 0) {
            const RE::TESRace* race = actor->GetRace();
            if (JointNames(*actor).empty())
              return Bad(step.line, fmt::format("actor {:08X}: its race has no skeleton file", actor->GetFormID()));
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

  // False after printing the line that could not be carried out.
  bool Run(const std::vector<SessionStep>& steps) {
    for (const SessionStep& step : steps)
      if (!RunStep(step)) return false;
    return true;
  }

  void RunFrames(int frames, float seconds) {
    for (int i = 0; i < frames; ++i) RunFrame(seconds);
  }

  bool WriteOutputs() {
    if (!recorder_) return true;
    std::fflush(stdout);
    bool ok = true;
    std::string error;
    if (options_.capturePath) {
      if (WriteCaptureGlb(recorder_->Result(), *options_.capturePath, &error)) {
        std::fprintf(stderr, "vyrsim: wrote the capture %s (%zu samples of %zu actors)\n",
                     options_.capturePath->string().c_str(), recorder_->Result().SampleCount(),
                     recorder_->Result().actors.size());
      } else {
        std::fprintf(stderr, "vyrsim: --capture %s: %s\n", options_.capturePath->string().c_str(), error.c_str());
        ok = false;
      }
    }
    if (options_.renderPath) {
      if (WriteRecordingPng(recorder_->Result(), *options_.renderPath, &error)) {
        std::fprintf(stderr, "vyrsim: wrote the picture %s\n", options_.renderPath->string().c_str());
      } else {
        std::fprintf(stderr, "vyrsim: --render %s: %s\n", options_.renderPath->string().c_str(), error.c_str());
        ok = false;
      }
    }
    return ok;
  }

 private:
  static constexpr std::uint64_t kMaxSamples = 6000;
  static constexpr std::uint64_t kProgressAbove = 600;

  bool Bad(int line, const std::string& what) const {
    std::fflush(stdout);
    std::fprintf(stderr, "vyrsim: %s:%d: %s\n", fileName_.c_str(), line, what.c_str());
    return false;
  }

  RE::Actor* Actor(std::uint32_t id) const {
    RE::TESForm* form = world_.LookupByID(id);
    return form ? form->As<RE::Actor>() : nullptr;
  }
  RE::TESObjectCELL* Cell(const std::string& name) const {
    RE::TESForm* form = world_.LookupByEditorID(name);
    return form ? form->As<RE::TESObjectCELL>() : nullptr;
  }

  // The joints of the actor's skeleton, as the plug-in has them (its race's skeleton file); empty
  // when the race has none.
  std::vector<std::string> JointNames(const RE::Actor& actor) {
    const RE::TESRace* race = actor.GetRace();
    if (!race) return {};
    const std::string raceName(race->GetFormEditorID());
    if (const auto cached = joints_.find(raceName); cached != joints_.end()) return cached->second;
    std::vector<std::string> names;
    const VYRAPI_StringList list = exports_.getSkeletonNodes(raceName.c_str());
    for (std::uint64_t i = 0; i < list.size; ++i) names.emplace_back(list.data[i]);
    if (list.handle) exports_.releaseHandle(list.handle);
    joints_[raceName] = names;
    return names;
  }
  int JointIndex(const RE::Actor& actor, std::string_view name) {
    const std::vector<std::string> names = JointNames(actor);
    for (size_t j = 0; j < names.size(); ++j)
      if (Util::EqualsIgnoreCaseAscii(names[j], name)) return static_cast<int>(j);
    return -1;
  }

  void RunFrame(float seconds) {
    const float dt = seconds < 0.f ? options_.frameSeconds : seconds;
    // What the plug-in set off since the last frame (a file to load) lands at the end of this one:
    // its loads are announced, however slow; other threads are waited for until they sleep.
    if (!waitedTooLong_ && !Host::WaitForBackgroundWork(10.0)) {
      waitedTooLong_ = true;
      std::fprintf(stderr, "vyrsim: the plug-in's loading takes too long; frames no longer wait for it\n");
    }
    otherThreads_.WaitUntilAsleep();
    world_.RunFrame(dt);
    gameSeconds_ += double(dt);
    ++framesRun_;
    // A key pressed for the frame that just ran is released in the next.
    for (const std::uint32_t code : pressedKeys_) {
      RE::InputEvent release;
      release.idCode = code;
      release.value = 0.f;
      release.heldDownSecs = dt;
      world_.QueueInputEvent(release);
    }
    pressedKeys_ = std::move(keysPressedNext_);
    keysPressedNext_.clear();
    if (recorder_ && (framesRun_ % recordStride_ == 0 || framesRun_ == 1)) recorder_->Record(float(gameSeconds_));
    if (totalFrames_ > kProgressAbove && (framesRun_ % ((totalFrames_ + 9) / 10) == 0 || framesRun_ == totalFrames_)) {
      std::fprintf(stderr, "vyrsim: %llu of %llu frames (%.0f%%), %.1f s of game time\n",
                   static_cast<unsigned long long>(framesRun_), static_cast<unsigned long long>(totalFrames_),
                   100.0 * double(framesRun_) / double(totalFrames_), gameSeconds_);
    }
  }

  bool Load3D(const SessionStep& step, RE::Actor& actor) {
    if (!hasFace_.count(actor.GetFormID())) {
      if (!world_.Load3D(&actor)) return Bad(step.line, "the skeleton model does not load");
      return true;
    }
    // As the world file does for actors with a face: the face node (made when the model lacks
    // one) gets its face data before the 3D is set, since Set3D looks the face up once.
    RE::NiPointer<RE::NiAVObject> root = world_.Models().Load(actor.GetRace()->GetSkeletonModelPath());
    if (!root) return Bad(step.line, "the skeleton model does not load");
    RE::NiAVObject* faceNode = root->GetObjectByName(RE::kFaceNodeName);
    if (!faceNode && root->AsNode()) {
      RE::NiPointer<RE::NiAVObject> made(new RE::NiNode(RE::kFaceNodeName));
      root->AsNode()->AttachChild(made);
      faceNode = made.get();
    }
    if (faceNode) faceNode->CreateFaceAnimationData();
    world_.Set3D(&actor, std::move(root));
    return true;
  }

  void PrintPose(RE::Actor& actor, const std::string& only) {
    const RE::NiPointer<RE::NiAVObject> root = actor.Get3D();
    for (const std::string& name : JointNames(actor)) {
      if (!only.empty() && !Util::EqualsIgnoreCaseAscii(name, only)) continue;
      const RE::NiAVObject* node = root ? root->GetObjectByName(name) : nullptr;
      if (!node) {
        std::printf("%s missing\n", name.c_str());
      } else {
        Rig::Float4x4 m = node->local.AsMatrix();
        m.cols[3] = Rig::simd::SetLane(m.cols[3], 3, 1.f);
        Rig::Float3 t, s;
        Rig::Quaternion q;
        if (Rig::ToAffine(m, &t, &q, &s))
          std::printf("%s %s %s %s %s %s %s %s %s\n", name.c_str(), Shortest(t.x).c_str(), Shortest(t.y).c_str(),
                      Shortest(t.z).c_str(), Shortest(q.x).c_str(), Shortest(q.y).c_str(), Shortest(q.z).c_str(),
                      Shortest(q.w).c_str(), Shortest(node->local.scale).c_str());
        else
          std::printf("%s degenerate\n", name.c_str());
      }
      if (!only.empty()) break;
    }
  }

  bool RunStep(const SessionStep& step) {
    RE::Actor* actor = step.actors.empty() ? nullptr : Actor(step.actors.front());
    switch (step.op) {
      case SessionOp::Frames:
        RunFrames(step.frames, step.seconds);
        break;
      case SessionOp::Unload:
        world_.Set3D(actor, nullptr);
        break;
      case SessionOp::Load:
        return Load3D(step, *actor);
      case SessionOp::Move:
        actor->SetPosition({step.position[0], step.position[1], step.position[2]});
        break;
      case SessionOp::Cell:
        world_.MoveToCell(actor, Cell(step.text));
        break;
      case SessionOp::Pose:
        PrintPose(*actor, step.text);
        break;
      case SessionOp::Key: {
        RE::InputEvent press;
        press.idCode = step.number;
        press.value = 1.f;
        press.heldDownSecs = 0.f;
        world_.QueueInputEvent(press);
        keysPressedNext_.push_back(step.number);
        break;
      }
      case SessionOp::CapiPlay: {
        const VYRAPI_AnimationName first{0, ""};
        if (exports_.play(actor, step.seconds, step.text.c_str(), &first) != 0)
          std::printf("capi play %08X: refused\n", actor->GetFormID());
        break;
      }
      case SessionOp::CapiStop:
        if (!exports_.detach(actor, step.seconds)) std::printf("capi stop %08X: false\n", actor->GetFormID());
        break;
      case SessionOp::Console: {
        std::string error;
        std::fflush(stdout);
        if (!surfaces_.console->Execute(step.text, &error)) return Bad(step.line, error);
        break;
      }
      case SessionOp::Select:
        surfaces_.console->Select(actor ? actor->GetFormID() : 0);
        break;
      case SessionOp::Script: {
        std::string error;
        const std::span<const std::string> arguments(step.words.data() + 1, step.words.size() - 1);
        if (!surfaces_.scripts->Call(step.words.front(), arguments, &error)) return Bad(step.line, error);
        break;
      }
      case SessionOp::Object: {
        std::string error;
        if (!surfaces_.scripts->AddObject(step.words[0], step.words[1], &error)) return Bad(step.line, error);
        break;
      }
      case SessionOp::Reset:
        surfaces_.scripts->ResetMachine();
        break;
      case SessionOp::Panel:
        return RunPanel(step);
    }
    return true;
  }

  // The console plug-in reaches the panel through the plug-in's receiver the first time it is
  // shown. A control draws the panel once (not printed): the click happens in that draw.
  bool RunPanel(const SessionStep& step) {
    PanelHost& panel = *surfaces_.panel;
    if (!panel.IsConnected()) {
      std::string error;
      void* receiver = surfaces_.plugin->FindSymbol(BetterConsole::kReceiverSymbol);
      if (!receiver) return Bad(step.line, std::string("the plug-in has no ") + BetterConsole::kReceiverSymbol + " export");
      if (!panel.Connect(receiver, &error)) return Bad(step.line, "the panel does not connect: " + error);
    }
    switch (step.panel) {
      case PanelAction::Draw: {
        const std::string text = panel.Draw();
        std::fwrite(text.data(), 1, text.size(), stdout);
        return true;
      }
      case PanelAction::Tab: panel.PickTab(step.number); break;
      case PanelAction::Pick: panel.PickItem(step.number); break;
      case PanelAction::Press: panel.Press(step.text); break;
      case PanelAction::Toggle: panel.Toggle(step.text); break;
      case PanelAction::Slide: panel.SetSlider(step.text, double(step.value)); break;
      case PanelAction::Commit: panel.CommitText(step.text, step.words.front()); break;
    }
    panel.Draw();
    return true;
  }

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

template <class F>
F Export(const PluginHost& host, const char* name) {
  return reinterpret_cast<F>(host.FindSymbol(name));
}

}  // namespace

std::filesystem::path PluginLibraryPath() {
  if (const char* overridden = std::getenv("VYR_PLUGIN"); overridden && *overridden) return overridden;
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return self.parent_path().parent_path() / "lib" / "libVyrkelSF.so";
}

std::optional<std::filesystem::path> PluginLogPath() {
  std::filesystem::path documents;
  if (const char* xdg = std::getenv("XDG_DOCUMENTS_DIR"); xdg && *xdg)
    documents = xdg;
  else if (const char* home = std::getenv("HOME"); home && *home)
    documents = std::filesystem::path(home) / "Documents";
  else
    return std::nullopt;
  return documents / "My Games" / "Starfield" / "SFSE" / "Logs" / "VyrkelSF.log";
}

int Run(const RunOptions& options) {
  const bool session = options.sessionFile.has_value();
  SetUpHostLog(session);
  std::string fileName;
  std::vector<SessionStep> steps;
  if (session) {
    fileName = options.sessionFile->string();
    SessionError bad;
    if (!ReadSessionFile(*options.sessionFile, &steps, &bad)) {
      if (bad.line == 0) {
        std::fprintf(stderr, "vyrsim: %s: %s\n", fileName.c_str(), bad.what.c_str());
        return 1;
      }
      std::fprintf(stderr, "vyrsim: %s:%d: %s\n", fileName.c_str(), bad.line, bad.what.c_str());
      return 2;
    }
  }
  std::string error;
  std::unique_ptr<Game::World> world = StartGame(options.gameFolder, !session, &error);
  if (!world) {
    std::fprintf(stderr, "vyrsim: %s\n", error.c_str());
    return 1;
  }

  // The console and its command framework are there before any plug-in loads.
  auto console = std::make_unique<CommandConsole>(PrintLine);
  console->Install();
  console->SetEcho(true);
  auto scripts = std::make_unique<ScriptHost>(PrintLine);
  auto panel = std::make_unique<PanelHost>();

  // The script extender's part: load the plug-in, then the moments it listens for.
  const std::filesystem::path library = PluginLibraryPath();
  // As in the game, a loaded plug-in stays until the process ends (its statics go at exit).
  static PluginHost* const loaded = new PluginHost;
  PluginHost& host = *loaded;
  if (!host.Load(library, &error)) {
    std::fprintf(stderr, "vyrsim: the plug-in %s does not load: %s\n", library.string().c_str(), error.c_str());
    world->Shutdown();
    return 1;
  }
  PluginExports exports;
  exports.getSkeletonNodes = Export<Plugin::Api::GetSkeletonNodesFn>(host, "VYRAPI_GetSkeletonNodes");
  exports.releaseHandle = Export<Plugin::Api::ReleaseHandleFn>(host, "VYRAPI_ReleaseHandle");
  exports.play = Export<Plugin::Api::PlayAnimationFromGLTFFn>(host, "VYRAPI_PlayAnimationFromGLTF");
  exports.detach = Export<Plugin::Api::DetachGeneratorFn>(host, "VYRAPI_DetachGenerator");
  int code = 0;
  if (!exports.getSkeletonNodes || !exports.releaseHandle || !exports.play || !exports.detach) {
    std::fprintf(stderr, "vyrsim: the plug-in %s lacks its VYRAPI_ exports\n", library.string().c_str());
    code = 1;
  } else {
    host.SendPostLoad();
    // The game sets up its script machine (the plug-in binds its natives), then its data loads.
    scripts->CreateMachine();
    host.SendDataLoaded();
    if (const auto log = PluginLogPath())
      std::fprintf(stderr, "vyrsim: the plug-in's log: %s\n", log->string().c_str());
    else
      std::fprintf(stderr, "vyrsim: the plug-in keeps no log file (neither XDG_DOCUMENTS_DIR nor HOME is set)\n");

    SessionRunner runner(*world, options, exports, {&host, console.get(), scripts.get(), panel.get()}, fileName);
    const int extraFrames = options.frames.value_or(session ? 0 : 60);
    runner.Plan(CountFrames(steps) + static_cast<std::uint64_t>(extraFrames));
    if (!runner.Resolve(steps) || !runner.Run(steps)) {
      code = 2;
    } else {
      runner.RunFrames(extraFrames, options.frameSeconds);
      if (!session) {
        std::printf("Ran %d frames (%.2f s of game time).\n", extraFrames,
                    double(extraFrames) * double(options.frameSeconds));
        // Where each actor's head ended up, in world space.
        for (const RE::NiPointer<RE::Actor>& actor : world->GetActors()) {
          const RE::NiPointer<RE::NiAVObject> root = actor->Get3D();
          const RE::NiAVObject* head = root ? root->GetObjectByName("Head") : nullptr;
          if (!head) continue;
          const Rig::Float3 at = Rig::Column3(head->world, 3);
          std::printf("  %-14s head at (%.4f, %.4f, %.4f)\n", actor->GetDisplayFullName(), double(at.x),
                      double(at.y), double(at.z));
        }
      }
      if (!runner.WriteOutputs()) code = 1;
    }
  }
  std::fflush(stdout);
  // The game quits: the panel closes, the script machine drops its running data (the plug-in lets
  // go of every graph and with them of the world's actors), the last main-thread tasks run, then
  // the game's objects go. The plug-in itself goes with the process.
  panel.reset();
  if (scripts->Machine()) scripts->ResetMachine();
  world->Shutdown();
  scripts.reset();
  console.reset();
  world.reset();
  std::fflush(stdout);
  return code;
}

}  // namespace vyrsim
