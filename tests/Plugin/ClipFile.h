#pragma once
// The five-joint race of the plug-in tests (Root, Pelvis, Spine, Head, LThigh) in a game folder, and
// a small clip file for it: the spine turns a quarter about Z and back, the pelvis sways.

#include <cstdint>
#include <initializer_list>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "support/GlbBuilder.h"

namespace test {

inline std::vector<std::uint8_t> ClipGlb(float seconds) {
  GlbBuilder glb;
  std::vector<int> nodes;
  for (const char* joint : {"Root", "Pelvis", "Spine", "Head", "LThigh"}) nodes.push_back(glb.AddNode({.name = joint}));
  glb.NodeAt(nodes[0]).children = {nodes[1]};
  glb.NodeAt(nodes[1]).children = {nodes[2], nodes[4]};
  glb.NodeAt(nodes[2]).children = {nodes[3]};
  const float times[] = {0.f, seconds * 0.5f, seconds};
  const float rotations[] = {0, 0, 0, 1, 0, 0, 0.7071068f, 0.7071068f, 0, 0, 0, 1};
  const float translations[] = {0, 0, 1, 0.2f, 0, 1, 0, 0, 1};
  const int input = glb.AddTimes(times);
  const int rotation = glb.AddFloats(rotations, "VEC4");
  const int translation = glb.AddFloats(translations, "VEC3");
  glb.AddAnimation({.name = "Turn",
                    .samplers = {{input, rotation, ""}, {input, translation, ""}},
                    .channels = {{0, nodes[2], "rotation"}, {1, nodes[1], "translation"}}});
  return glb.Glb();
}

inline bool WriteClipFile(const std::filesystem::path& path, float seconds) {
  const std::vector<std::uint8_t> bytes = ClipGlb(seconds);
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// <game>/Data/VYR with the race's skeleton file and an empty Animations folder; the data folder, or
// an empty path when it cannot be written.
inline std::filesystem::path WriteRaceData(const std::filesystem::path& game) {
  const std::filesystem::path data = game / "Data" / "VYR";
  std::filesystem::create_directories(data / "Skeletons");
  std::filesystem::create_directories(data / "Animations");
  std::ofstream out(data / "Skeletons" / "HumanRace.json");
  out << R"({"nodes": ["Root", "Pelvis", "Spine", "Head", "LThigh"]})";
  return out ? data : std::filesystem::path();
}

// WriteRaceData, then a clip file in Animations for each (file name, seconds); the data folder, or
// an empty path when anything cannot be written.
inline std::filesystem::path WriteGameData(const std::filesystem::path& game,
                                           std::initializer_list<std::pair<const char*, float>> clips) {
  const std::filesystem::path data = WriteRaceData(game);
  if (data.empty()) return data;
  for (const auto& [name, seconds] : clips)
    if (!WriteClipFile(data / "Animations" / name, seconds)) return {};
  return data;
}

}  // namespace test
