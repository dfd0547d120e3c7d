#include "Session.h"

#include <fmt/format.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <charconv>
#include <cstdio>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Animation/FileManager.h"
#include "Animation/GraphManager.h"
#include "Animation/Sequencer.h"
#include "GameIdle.h"
#include "Hooks/Hooks.h"
#include "Platform/Tasks.h"
#include "Serialization/GLTFImport.h"
#include "Serialization/Loaders.h"
#include "SessionFile.h"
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

// The world of `gameFolder` after the data-loaded moment, idle clips set; null with `error`.
// With `verbose`, prints the folder, the skeletons and the actors as they become known.
std::unique_ptr<Game::World> StartGame(const std::filesystem::path& gameFolder, bool verbose, std::string* error) {
  std::vector<IdleClip> idleClips;
  std::unique_ptr<Game::World> world = LoadWorld(gameFolder, error, &idleClips);
  if (!world) return nullptr;
  if (verbose) std::printf("Game folder %s: %zu actors\n", gameFolder.string().c_str(), world->GetActors().size());

  // The game's data is loaded.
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

// The host's log, until the plug-in sets up its own file.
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
}  // namespace

int RunGame(const std::filesystem::path& gameFolder, int frames) {
  SetUpHostLog(false);
  std::string error;
  std::unique_ptr<Game::World> world = StartGame(gameFolder, true, &error);
  if (!world) {
    std::fprintf(stderr, "vyrsim: %s\n", error.c_str());
    return 1;
  }

  constexpr float kFrameSeconds = 1.f / 60.f;
  for (int i = 0; i < frames; ++i) world->RunFrame(kFrameSeconds);
  std::printf("Ran %d frames (%.2f s of game time).\n", frames, double(frames) * double(kFrameSeconds));
  // Where each actor's head ended up, in world space: the game's own animation at work.
  for (const RE::NiPointer<RE::Actor>& actor : world->GetActors()) {
    const RE::NiPointer<RE::NiAVObject> root = actor->Get3D();
    const RE::NiAVObject* head = root ? root->GetObjectByName("Head") : nullptr;
    if (!head) continue;
    const Rig::Float3 at = Rig::Column3(head->world, 3);
    std::printf("  %-14s head at (%.4f, %.4f, %.4f)\n", actor->GetDisplayFullName(), double(at.x), double(at.y),
                double(at.z));
  }
  world->Shutdown();
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Sessions

namespace {

std::string Shortest(float value) {
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
  return std::string(buffer, result.ptr);
}

std::string FlagNames(std::uint16_t flags) {
  static constexpr std::pair<std::uint16_t, const char*> kNames[] = {
      {Animation::Graph::NoActor3D, "NoActor3D"},
      {Animation::Graph::InTransition, "InTransition"},
      {Animation::Graph::HasGenerator, "HasGenerator"},
      {Animation::Graph::LoadPending, "LoadPending"},
      {Animation::Graph::SequencerLoadPending, "SequencerLoadPending"},
      {Animation::Graph::ControlsPosition, "ControlsPosition"},
      {Animation::Graph::EyeRedirectPending, "EyeRedirectPending"},
      {Animation::Graph::Actor3DChanged, "Actor3DChanged"},
      {Animation::Graph::PoseWritten, "PoseWritten"},
  };
  std::string text;
  std::uint16_t rest = flags;
  for (const auto& [bit, name] : kNames) {
    if (!(flags & bit)) continue;
    if (!text.empty()) text += '|';
    text += name;
    rest = std::uint16_t(rest & ~bit);
  }
  if (rest) text += fmt::format("{}0x{:04X}", text.empty() ? "" : "|", rest);
  return text.empty() ? "none" : text;
}

const char* GeneratorKind(Animation::GeneratorType type) {
  switch (type) {
    case Animation::GeneratorType::User: return "User";
    case Animation::GeneratorType::LinearClip: return "LinearClip";
    case Animation::GeneratorType::Procedural: return "Procedural";
  }
  return "Unknown";
}

class SessionRunner {
 public:
  SessionRunner(Game::World& world, std::string fileName) : world_(world), fileName_(std::move(fileName)) {
    for (const RE::NiPointer<RE::Actor>& actor : world_.GetActors()) {
      const RE::NiPointer<RE::NiAVObject> root = actor->Get3D();
      if (root && RE::GetFaceAnimationData(root.get())) hasFace_.insert(actor->GetFormID());
    }
  }

  // Checks every step against the world; false after printing the first bad line.
  bool Resolve(const std::vector<SessionStep>& steps) {
    for (const SessionStep& step : steps) {
      for (const std::uint32_t id : step.actors)
        if (!Actor(id)) return Bad(step.line, fmt::format("no actor {:08X}", id));
      RE::Actor* actor = step.actors.empty() ? nullptr : Actor(step.actors.front());
      if (step.op == SessionOp::Cell && !Cell(step.text)) return Bad(step.line, "unknown cell '" + step.text + "'");
      if (step.op == SessionOp::Load) {
        const RE::TESRace* race = actor->GetRace();
        if (!race || std::string_view(race->GetSkeletonModelPath()).empty())
          return Bad(step.line, fmt::format("actor {:08X}: its race has no skeleton model", actor->GetFormID()));
      }
      if (step.op == SessionOp::Pose && !step.text.empty() && JointIndex(*actor, step.text) < 0)
        return Bad(step.line, fmt::format("actor {:08X}: its skeleton {} has no joint '{}'", actor->GetFormID(),
                                          Settings::GetSkeleton(actor)->name, step.text));
    }
    return true;
  }

  // False after printing the line that could not be carried out.
  bool Run(const std::vector<SessionStep>& steps) {
    for (const SessionStep& step : steps)
      if (!RunStep(step)) return false;
    return true;
  }

 private:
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
  // The joint of the actor's skeleton named `name` (any letter case), or -1.
  static int JointIndex(RE::Actor& actor, std::string_view name) {
    const auto skeleton = Settings::GetSkeleton(&actor);
    if (!skeleton || !skeleton->data) return -1;
    const auto names = skeleton->data->JointNames();
    for (size_t j = 0; j < names.size(); ++j)
      if (Util::EqualsIgnoreCaseAscii(names[j], name)) return static_cast<int>(j);
    return -1;
  }

  // Loads `file` for the actor's skeleton now, and keeps it for the session, so that the graph's
  // request finds it cached and the file starts in the next frame whatever the worker's timing:
  // a session prints the same every time.
  void Preload(RE::Actor& actor, const std::string& file) {
    const auto skeleton = Settings::GetSkeleton(&actor);
    if (auto loaded = Animation::FileManager::GetSingleton().GetAnimationNow(Animation::FileID(file, ""),
                                                                              skeleton->name, false))
      preloaded_.push_back(std::move(loaded));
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

  static void PrintPose(RE::Actor& actor, const std::string& only) {
    const auto skeleton = Settings::GetSkeleton(&actor);
    if (!skeleton || !skeleton->data) return;
    const RE::NiPointer<RE::NiAVObject> root = actor.Get3D();
    const auto names = skeleton->data->JointNames();
    for (const std::string& name : names) {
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

  static void PrintState(RE::Actor& actor) {
    std::string line;
    const bool found = Animation::GraphManager::GetSingleton().VisitGraph(
        &actor,
        [&line](Animation::Graph* graph) {
          line = "flags " + FlagNames(graph->flags);
          if (const Animation::Generator* generator = graph->generator.get()) {
            const std::string_view file = generator->GetSourceFile();
            line += fmt::format(" generator {} {} time {} speed {}", GeneratorKind(generator->GetType()),
                                file.empty() ? std::string_view("-") : file, Shortest(generator->localTime),
                                Shortest(generator->speed));
          } else {
            line += " generator none";
          }
          line += " phase ";
          line += graph->sequencer ? std::to_string(graph->sequencer->CurrentPhase()) : std::string("none");
          return true;
        },
        false);
    std::printf("%08X %s\n", actor.GetFormID(), found ? line.c_str() : "no graph");
  }

  bool RunStep(const SessionStep& step) {
    auto& manager = Animation::GraphManager::GetSingleton();
    RE::Actor* actor = step.actors.empty() ? nullptr : Actor(step.actors.front());
    // Bool operations print only a refusal, naming what was refused.
    const auto report = [&step, actor](const char* word, bool ok) {
      if (!ok) std::printf("api %s %08X: false\n", word, actor->GetFormID());
    };
    switch (step.op) {
      case SessionOp::Frames:
        for (int i = 0; i < step.frames; ++i) world_.RunFrame(step.seconds);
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
      case SessionOp::State:
        PrintState(*actor);
        break;
      case SessionOp::Play:
        Preload(*actor, step.text);
        manager.LoadAndStartAnimation(actor, step.text, "", step.seconds);
        break;
      case SessionOp::Stop:
        report("stop", manager.DetachGenerator(actor, step.seconds));
        break;
      case SessionOp::Sequence: {
        std::vector<Animation::Sequencer::PhaseData> phases;
        for (const SessionPhase& phase : step.phases) {
          Preload(*actor, phase.file);
          phases.push_back({Animation::FileID(phase.file, ""), phase.loops, phase.transitionSeconds});
        }
        manager.StartSequence(actor, std::move(phases));
        break;
      }
      case SessionOp::Advance:
        report("advance", manager.AdvanceSequence(actor, step.flag));
        break;
      case SessionOp::Sync: {
        std::vector<RE::Actor*> actors;
        for (const std::uint32_t id : step.actors) actors.push_back(Actor(id));
        manager.SyncGraphs(actors);
        break;
      }
      case SessionOp::Lock:
        manager.SetGraphControlsPosition(actor, step.flag);
        break;
      case SessionOp::Speed:
        report("speed", manager.SetAnimationSpeed(actor, step.seconds));
        break;
    }
    return true;
  }

  Game::World& world_;
  std::string fileName_;
  std::set<std::uint32_t> hasFace_;  // actors whose 3D had face data when the session began
  std::vector<std::shared_ptr<Animation::IAnimationFile>> preloaded_;
};

}  // namespace

int RunSession(const std::filesystem::path& gameFolder, const std::filesystem::path& sessionFile) {
  SetUpHostLog(true);
  const std::string fileName = sessionFile.string();
  std::vector<SessionStep> steps;
  SessionError bad;
  if (!ReadSessionFile(sessionFile, &steps, &bad)) {
    if (bad.line == 0) {
      std::fprintf(stderr, "vyrsim: %s: %s\n", fileName.c_str(), bad.what.c_str());
      return 1;
    }
    std::fprintf(stderr, "vyrsim: %s:%d: %s\n", fileName.c_str(), bad.line, bad.what.c_str());
    return 2;
  }
  std::string error;
  std::unique_ptr<Game::World> world = StartGame(gameFolder, false, &error);
  if (!world) {
    std::fprintf(stderr, "vyrsim: %s\n", error.c_str());
    return 1;
  }
  Serialization::RegisterFileLoaders();
  // After the world is built: a new world puts the game's own functions back.
  const bool hooked = Hooks::InstallAll();
  int code = 0;
  if (!hooked) {
    std::fprintf(stderr, "vyrsim: the plug-in's hooks could not be installed\n");
    code = 1;
  } else {
    SessionRunner runner(*world, fileName);
    if (!runner.Resolve(steps) || !runner.Run(steps)) code = 2;
  }
  std::fflush(stdout);
  // No graph may outlive the world: graphs go first (their last tasks drain at shutdown), then the
  // file worker, before the world is destroyed.
  Animation::GraphManager::GetSingleton().Reset();
  world->Shutdown();
  Animation::FileManager::GetSingleton().StopWorker();
  return code;
}

}  // namespace vyrsim
