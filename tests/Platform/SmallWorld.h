#pragma once
// A tiny game world for the platform tests: one race whose skeleton model has eyes and a face.
//   Root -> Pelvis -> Spine -> Head -> L_Eye, R_Eye, Eye_Target, FaceGenNode (face data)
//                  -> LThigh

#include <filesystem>
#include <string_view>

#include "Platform/World.h"

namespace test {

inline constexpr std::string_view kHumanModelPath = "Actors\\Human\\CharacterAssets\\skeleton.nif";
inline constexpr std::uint32_t kHumanRaceID = 0x3CDA;
inline constexpr std::uint32_t kCellID = 0x1000;

inline RE::NiPointer<RE::NiNode> MakeNode(std::string_view name, RE::NiPoint3 translation = {}) {
  RE::NiPointer<RE::NiNode> node(new RE::NiNode(name));
  node->local.translate[0] = translation.x;
  node->local.translate[1] = translation.y;
  node->local.translate[2] = translation.z;
  node->restLocal = node->local;  // the game's own pose keeps this local
  return node;
}

inline RE::NiPointer<RE::NiNode> MakeHumanModel() {
  auto root = MakeNode("Root");
  auto pelvis = MakeNode("Pelvis", {0, 0, 1});
  auto spine = MakeNode("Spine", {0, 0, 0.2f});
  auto head = MakeNode("Head", {0, 0, 0.5f});
  head->AttachChild(MakeNode("L_Eye", {0.03f, 0.1f, 0.05f}));
  head->AttachChild(MakeNode("R_Eye", {-0.03f, 0.1f, 0.05f}));
  head->AttachChild(MakeNode("Eye_Target", {0, 1, 0}));
  auto face = MakeNode("FaceGenNode");
  face->CreateFaceAnimationData();
  head->AttachChild(face);
  spine->AttachChild(head);
  pelvis->AttachChild(spine);
  pelvis->AttachChild(MakeNode("LThigh", {0.1f, 0, -0.1f}));
  root->AttachChild(pelvis);
  return root;
}

struct SmallWorld {
  // A world whose game (and data folder) lives in `gameFolder`.
  explicit SmallWorld(const std::filesystem::path& gameFolder) : SmallWorld(InFolder(gameFolder)) {}
  explicit SmallWorld(Game::WorldOptions options = {}) : world(std::move(options)) {
    world.Models().Register(kHumanModelPath, MakeHumanModel());
    race = world.AddRace(kHumanRaceID, "HumanRace", kHumanModelPath);
    cell = world.AddCell(kCellID, "TestCell", "Test Cell");
  }

  RE::NiPointer<RE::Actor> Spawn(std::uint32_t formID, bool player = false, bool load3D = true) {
    Game::ActorDesc desc;
    desc.formID = formID;
    desc.displayName = player ? "Player" : "Actor";
    desc.race = race;
    desc.cell = cell;
    desc.player = player;
    desc.load3D = load3D;
    return world.SpawnActor(desc);
  }

  static Game::WorldOptions InFolder(const std::filesystem::path& gameFolder) {
    Game::WorldOptions options;
    options.gameFolder = gameFolder;
    return options;
  }

  Game::World world;
  RE::TESRace* race = nullptr;
  RE::TESObjectCELL* cell = nullptr;
};

}  // namespace test
