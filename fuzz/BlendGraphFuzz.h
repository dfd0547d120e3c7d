#pragma once
// What both blend-graph fuzz targets share: a small humanoid skeleton registered with the
// skeleton registry under kFuzzRace (built from a race model in a private world, so joints have
// parents and rest offsets), and a silent log (every refused input logs a warning).

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>

#include "Platform/Models.h"
#include "Platform/Nodes.h"
#include "Platform/World.h"
#include "Settings/Skeletons.h"

namespace fuzz {

inline constexpr const char* kFuzzRace = "FuzzRace";

inline RE::NiPointer<RE::NiNode> Joint(const char* name, float x, float y, float z) {
  RE::NiPointer<RE::NiNode> node(new RE::NiNode(name));
  node->local.translate[0] = x;
  node->local.translate[1] = y;
  node->local.translate[2] = z;
  node->restLocal = node->local;
  return node;
}

// Root → Pelvis → {Spine → {Neck → Head, ArmL → ForearmL → HandL}, ThighR → CalfR → FootR}.
inline RE::NiPointer<RE::NiAVObject> FuzzModel() {
  auto root = Joint("Root", 0, 0, 0), pelvis = Joint("Pelvis", 0, 0, 1), spine = Joint("Spine", 0, 0, 0.3f);
  auto neck = Joint("Neck", 0, 0, 0.4f), head = Joint("Head", 0, 0.05f, 0.15f);
  auto arm = Joint("ArmL", 0.2f, 0, 0.3f), forearm = Joint("ForearmL", 0.3f, 0, 0), hand = Joint("HandL", 0.25f, 0, 0);
  auto thigh = Joint("ThighR", -0.1f, 0, -0.1f), calf = Joint("CalfR", 0, 0, -0.45f), foot = Joint("FootR", 0, 0.1f, -0.45f);
  neck->AttachChild(head);
  forearm->AttachChild(hand);
  arm->AttachChild(forearm);
  spine->AttachChild(neck);
  spine->AttachChild(arm);
  calf->AttachChild(foot);
  thigh->AttachChild(calf);
  pelvis->AttachChild(spine);
  pelvis->AttachChild(thigh);
  root->AttachChild(pelvis);
  return root;
}

// Once per process.
inline void SetUpBlendGraphFuzzing() {
  static const bool done = [] {
    spdlog::drop("global");
    spdlog::register_logger(std::make_shared<spdlog::logger>("global", std::make_shared<spdlog::sinks::null_sink_mt>()));
    static Game::World* world = new Game::World();  // lives for the process: the registry reads it
    const char* modelPath = "Meshes/FuzzRace.nif";
    world->Models().Register(modelPath, FuzzModel());
    world->AddRace(0x7F00, kFuzzRace, modelPath);
    std::string pattern = (std::filesystem::temp_directory_path() / "vyr-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) {
      const std::filesystem::path folder = pattern;
      std::ofstream(folder / (std::string(kFuzzRace) + ".json"))
          << R"({"nodes":["Root","Pelvis","Spine","Neck","Head","ArmL","ForearmL","HandL","ThighR","CalfR","FootR"]})";
      Settings::LoadSkeletonsFrom(folder);
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
    }
    Settings::BuildDefaultSkeleton();
    return true;
  }();
  (void)done;
}

}  // namespace fuzz
