#include "session/Session.h"

#include <fmt/format.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "API/Api.h"
#include "Serialization/GLTFImport.h"
#include "Settings/Skeletons.h"
#include "Util/Paths.h"
#include "game/GameIdle.h"
#include "game/WorldFile.h"
#include "host/CommandConsole.h"
#include "host/PanelHost.h"
#include "host/PluginHost.h"
#include "host/ScriptHost.h"
#include "host/StudioHost.h"
#include "session/SessionRunner.h"
#include "session/StudioLoop.h"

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
  const std::optional<std::string> refused =
      race ? Settings::GetSkeletonFileRefusal(race->GetFormEditorID()) : std::nullopt;
  const std::string skeletonText =
      !Settings::IsDefaultSkeleton(skeleton) ? fmt::format("skeleton {} ({} joints)", skeleton->name, skeleton->NumJoints())
      : refused                             ? fmt::format("skeleton file refused: {} (DEFAULT)", *refused)
                                            : std::string("no skeleton file (DEFAULT)");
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
  // One clip per file and skeleton, however many actors loop it (the world file is small; the
  // clips it names need not be).
  std::map<std::pair<std::string, const Animation::OzzSkeleton*>, std::shared_ptr<Animation::OzzAnimation>> loaded;
  for (const IdleClip& idle : idleClips) {
    RE::Actor* actor = world->LookupByID(idle.actorFormID)->As<RE::Actor>();
    const auto skeleton = Settings::GetSkeleton(actor);
    std::shared_ptr<Animation::OzzAnimation>& clip = loaded[{idle.file, skeleton.get()}];
    const std::optional<std::filesystem::path> path = Util::ResolveDataPath(idle.file);
    if (!clip && path && !Settings::IsDefaultSkeleton(skeleton))
      if (const auto asset = Serialization::GLTFImport::LoadGltfAsset(*path))
        if (const auto* animation = Serialization::GLTFImport::SelectAnimation(*asset, ""))
          clip = Serialization::GLTFImport::ConvertAnimation(*asset, *animation, *skeleton);
    if (!clip) {
      const RE::TESRace* race = actor->GetRace();
      *error = fmt::format("{}: the idle clip {} of actor {:08X} does not load{}", (gameFolder / "world.json").string(),
                           idle.file, idle.actorFormID,
                           Settings::IsDefaultSkeleton(skeleton)
                               ? " (" + NoSkeletonFileReason(race ? race->GetFormEditorID() : "") + ")"
                               : std::string());
      return nullptr;
    }
    SetGameIdle(*actor, clip, skeleton);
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
  SetUpHostLog(session || options.studio);
  std::string fileName;
  std::vector<SessionStep> steps;
  if (session) {
    fileName = options.sessionFile->string();
    SessionError bad;
    if (!ReadSessionFile(*options.sessionFile, &steps, &bad)) {
      const std::string what = EscapeControlBytes(bad.what), name = EscapeControlBytes(fileName);
      if (bad.line == 0) {
        std::fprintf(stderr, "vyrsim: %s: %s\n", name.c_str(), what.c_str());
        return 1;
      }
      std::fprintf(stderr, "vyrsim: %s:%d: %s\n", name.c_str(), bad.line, what.c_str());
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
  // The companion tool, when it is installed beside the plug-in.
  if (!LoadStudio(StudioLibraryPath(library), &error) && !error.empty())
    std::fprintf(stderr, "vyrsim: VYR Studio does not load: %s\n", error.c_str());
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
    const int extraFrames = options.studio ? 0 : options.frames.value_or(session ? 0 : 60);
    runner.Plan(CountFrames(steps) + static_cast<std::uint64_t>(extraFrames));
    if (!runner.Resolve(steps) || !runner.Run(steps)) {
      code = 2;
    } else if (options.studio) {
      code = RunStudio(runner, *console, options.studioPort);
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
