#pragma once
// What both blend-graph fuzz targets share: a small humanoid skeleton registered with the
// skeleton registry under kFuzzRace (built from a race model in a private world, so joints have
// parents and rest offsets), a private data folder holding clips for it, and a silent log (every
// refused input logs a warning; VYR_FUZZ_LOG set in the environment keeps the log).
//
// Input layout: the graph text runs up to the first NUL byte; the bytes after it, read as
// little-endian floats, are the values the evaluation target gives the graph's variables (JSON
// cannot spell NaN or infinity, so this is how they reach a variable).

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "Animation/FileManager.h"
#include "Animation/OzzAnimation.h"
#include "Platform/Models.h"
#include "Platform/Nodes.h"
#include "Platform/Tasks.h"
#include "Platform/World.h"
#include "Rig/RawAnimation.h"
#include "Serialization/GLTFExport.h"
#include "Serialization/Loaders.h"
#include "Settings/Skeletons.h"
#include "Util/DataFolder.h"

namespace fuzz {

inline constexpr const char* kFuzzRace = "FuzzRace";
// Graphs are loaded as if from <data folder>/graphs, where the clips are.
inline constexpr const char* kGraphFolder = "graphs";

struct FuzzInput {
  std::string_view text;
  std::span<const uint8_t> tail;  // empty when there is no NUL
};

inline FuzzInput SplitInput(const uint8_t* data, size_t size) {
  const auto* nul = static_cast<const uint8_t*>(std::memchr(data, 0, size));
  if (nul == nullptr) return {{reinterpret_cast<const char*>(data), size}, {}};
  const auto textSize = static_cast<size_t>(nul - data);
  return {{reinterpret_cast<const char*>(data), textSize}, {nul + 1, size - textSize - 1}};
}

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

// A clip of `duration` seconds with `keys` evenly spaced keys per joint (one key: a still pose):
// every joint turns about its own axis by up to `swing` radians and drifts by `drift` along x,
// from its rest pose.
inline Animation::RawOzzAnimation FuzzClip(const Rig::Skeleton& skeleton, float duration, int keys, float swing,
                                           float drift) {
  Animation::RawOzzAnimation raw;
  raw.animation = std::make_unique<Rig::RawAnimation>();
  raw.animation->duration = duration;
  const auto rest = skeleton.JointRestPoses();
  for (int j = 0; j < skeleton.NumJoints(); ++j) {
    const Rig::Float3 t = Rig::GetLane(rest[static_cast<size_t>(j / 4)].translation, j % 4);
    const Rig::Quaternion q = Rig::GetLane(rest[static_cast<size_t>(j / 4)].rotation, j % 4);
    const Rig::Float3 axis = j % 3 == 0 ? Rig::Float3{1, 0, 0} : j % 3 == 1 ? Rig::Float3{0, 1, 0} : Rig::Float3{0, 0, 1};
    Rig::RawAnimation::JointTrack& track = raw.animation->tracks.emplace_back();
    for (int k = 0; k < keys; ++k) {
      const float u = keys > 1 ? static_cast<float>(k) / static_cast<float>(keys - 1) : 0.f;
      const float wave = std::sin(6.2831853f * u + static_cast<float>(j));
      track.rotations.push_back({u * duration, q * Rig::QuaternionFromAxisAngle(axis, swing * wave)});
      track.translations.push_back({u * duration, {t.x + drift * wave, t.y, t.z}});
    }
  }
  return raw;
}

// Clips in the data folder's graph folder, for kFuzzRace.
inline constexpr const char* kClipNames[] = {"a.glb", "b.glb", "still.glb"};

// Once per process.
inline void SetUpBlendGraphFuzzing() {
  static const bool done = [] {
    if (::getenv("VYR_FUZZ_LOG") == nullptr) {  // set it to see why a reproducer is refused
      spdlog::drop("global");
      spdlog::register_logger(std::make_shared<spdlog::logger>("global", std::make_shared<spdlog::sinks::null_sink_mt>()));
    }
    // The game folder lives for the process, so the data folder (fixed on first use) stays valid;
    // the clips found there are loaded once and kept, so inputs hit the file cache, not the disk.
    std::string pattern = (std::filesystem::temp_directory_path() / "vyr-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) pattern.clear();
    static const struct Folder {
      std::filesystem::path path;
      ~Folder() {
        std::error_code ignored;
        if (!path.empty()) std::filesystem::remove_all(path, ignored);
      }
    } game{pattern};
    Game::WorldOptions options;
    options.gameFolder = game.path;
    static Game::World* world = new Game::World(options);  // lives for the process: the registry reads it
    const char* modelPath = "Meshes/FuzzRace.nif";
    world->Models().Register(modelPath, FuzzModel());
    world->AddRace(0x7F00, kFuzzRace, modelPath);
    Settings::BuildDefaultSkeleton();
    Serialization::RegisterFileLoaders();
    if (game.path.empty()) return true;
    const std::filesystem::path data = Util::GetDataFolder();
    std::error_code ignored;
    std::filesystem::create_directories(data / "Skeletons", ignored);
    std::filesystem::create_directories(data / kGraphFolder, ignored);
    std::ofstream(data / "Skeletons" / (std::string(kFuzzRace) + ".json"))
        << R"({"nodes":["Root","Pelvis","Spine","Neck","Head","ArmL","ForearmL","HandL","ThighR","CalfR","FootR"]})";
    Settings::LoadSkeletonsFrom(data / "Skeletons");
    const auto skeleton = Settings::GetSkeleton(kFuzzRace);
    if (!skeleton || !skeleton->data) return true;
    const Animation::RawOzzAnimation clips[] = {FuzzClip(*skeleton->data, 1.f, 5, 0.6f, 0.f),
                                                FuzzClip(*skeleton->data, 0.4f, 3, 1.2f, 0.05f),
                                                FuzzClip(*skeleton->data, 1.f, 1, 0.3f, 0.f)};
    static std::vector<std::shared_ptr<Animation::IAnimationFile>> kept;
    for (size_t i = 0; i < std::size(kClipNames); ++i) {
      const std::vector<uint8_t> glb = Serialization::GLTFExport::CreateOptimizedAsset(clips[i], *skeleton, 0);
      std::ofstream(data / kGraphFolder / kClipNames[i], std::ios::binary)
          .write(reinterpret_cast<const char*>(glb.data()), static_cast<std::streamsize>(glb.size()));
      const Animation::FileID id(std::string(kGraphFolder) + "/" + kClipNames[i], "");
      kept.push_back(Animation::FileManager::GetSingleton().GetAnimationNow(id, skeleton->name, true));
      if (!kept.back()) ::abort();  // a fuzzer whose clips do not load tests nothing it claims to
    }
    Host::RunMainThreadTasks();  // the load announcements
    return true;
  }();
  (void)done;
}

}  // namespace fuzz
