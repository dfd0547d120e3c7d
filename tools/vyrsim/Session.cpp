#include "Session.h"

#include <fmt/format.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <string>

#include "Platform/Tasks.h"
#include "Settings/Skeletons.h"
#include "GameIdle.h"
#include "Serialization/GLTFImport.h"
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
}  // namespace

int RunGame(const std::filesystem::path& gameFolder, int frames) {
  // The host's log, until the plug-in sets up its own file.
  auto logger = std::make_shared<spdlog::logger>("global", std::make_shared<spdlog::sinks::stdout_sink_mt>());
  logger->set_pattern("[%L] %v");
  spdlog::drop("global");
  spdlog::register_logger(logger);

  std::string error;
  std::vector<IdleClip> idleClips;
  std::unique_ptr<Game::World> world = LoadWorld(gameFolder, &error, &idleClips);
  if (!world) {
    std::fprintf(stderr, "vyrsim: %s\n", error.c_str());
    return 1;
  }
  std::printf("Game folder %s: %zu actors\n", gameFolder.string().c_str(), world->GetActors().size());

  // The game's data is loaded.
  Settings::BuildDefaultSkeleton();
  Settings::LoadBaseSkeletons();
  std::fflush(stdout);
  std::printf("Skeletons:\n");
  for (const auto& skeleton : Settings::GetRegisteredSkeletons())
    std::printf("  %-10s %d joints, %zu controlled\n", skeleton->name.c_str(), skeleton->NumJoints(),
                skeleton->controlledJoints.count());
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
      std::fprintf(stderr, "vyrsim: %s: the idle clip %s of actor %08X does not load%s\n",
                   (gameFolder / "world.json").string().c_str(), idle.file.c_str(), idle.actorFormID,
                   Settings::IsDefaultSkeleton(skeleton) ? " (its race has no skeleton file)" : "");
      return 1;
    }
    SetGameIdle(*actor, std::move(clip), skeleton);
  }
  std::printf("Actors:\n");
  for (const RE::NiPointer<RE::Actor>& actor : world->GetActors()) PrintActor(*actor);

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

}  // namespace vyrsim
