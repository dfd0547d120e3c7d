/*
 * Writes a small example game folder: a world description, a glTF skeleton model and the list of
 * the skeleton's joint names. The model and the list come from one node table, so their names
 * agree. The table links nodes by parent name, and the glTF writer turns those links into child
 * indices. The world text is fixed and refers to the model by its path below the Data folder, so a
 * change to either path must be made in both places.
 */
#include "ExampleGame.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "Rig/Math.h"

namespace vyrsim {

namespace {
// Nodes refer to their parent by name, so names must be unique: a duplicate would be given the
// same children twice. Names go into the JSON unescaped and must not contain quotes or
// backslashes.
struct ModelNode {
  std::string name;
  std::string parent;  // empty = root
  Rig::Float3 translation;
  Rig::Float3 eulerDegrees;  // rest rotation, composed z * y * x
};

// The humanoid rig, parents before children. Units are metres-like game units, Z up, facing +Y.
std::vector<ModelNode> HumanoidNodes() {
  // The first entry must stay the root, because the glTF scene names node 0 as its only root.
  std::vector<ModelNode> nodes = {
      {"Root", "", {0, 0, 0}, {0, 0, 0}},
      {"COM", "Root", {0, 0, 1.0f}, {0, 0, 0}},
      {"Pelvis", "COM", {0, 0, 0}, {0, 0, 0}},
      {"Spine1", "Pelvis", {0, 0, 0.1f}, {-4, 0, 0}},
      {"Spine2", "Spine1", {0, 0, 0.12f}, {3, 0, 0}},
      {"Chest", "Spine2", {0, 0, 0.14f}, {2, 0, 0}},
      {"Neck", "Chest", {0, 0.01f, 0.2f}, {8, 0, 0}},
      {"Head", "Neck", {0, 0, 0.1f}, {-6, 0, 0}},
      {"Jaw", "Head", {0, 0.03f, 0.02f}, {0, 0, 0}},
      {"L_Eye", "Head", {0.032f, 0.08f, 0.07f}, {0, 0, 0}},
      {"R_Eye", "Head", {-0.032f, 0.08f, 0.07f}, {0, 0, 0}},
      {"Eye_Target", "Head", {0, 1.0f, 0.07f}, {0, 0, 0}},
      {"Camera", "Head", {0, 0.1f, 0.08f}, {0, 0, 0}},
      {"FaceGenNode", "Head", {0, 0, 0}, {0, 0, 0}},
  };
  static const char* const kFingers[] = {"Thumb", "Index", "Middle", "Ring", "Pinky"};
  static const std::string kSides[] = {"L", "R"};
  std::vector<ModelNode> limbs;
  for (const std::string& side : kSides) {
    // Mirrors the sideways offsets and the signed angles between the two sides.
    const float s = side == "L" ? 1.f : -1.f;
    const auto add = [&](const std::string& name, const std::string& parent, Rig::Float3 t, Rig::Float3 e) {
      limbs.push_back({name, parent, t, e});
    };
    add(side + "_Clavicle", "Chest", {s * 0.03f, 0.02f, 0.16f}, {0, 0, s * 10});
    add(side + "_UpperArm", side + "_Clavicle", {s * 0.16f, 0, 0}, {0, s * 50, 0});
    add(side + "_Forearm", side + "_UpperArm", {s * 0.28f, 0, 0}, {0, 0, s * 15});
    add(side + "_Hand", side + "_Forearm", {s * 0.25f, 0, 0}, {s * 5, 0, 0});
    for (int f = 0; f < 5; ++f) {
      const std::string base = side + "_" + kFingers[f];
      // Spaces the fingers along y from -0.04 for the thumb to 0.04 for the pinky, with the middle
      // finger at 0. The thumb is also lowered by 0.02 and turned by 30 degrees.
      const float spread = 0.02f * static_cast<float>(f - 2);
      add(base + "1", side + "_Hand", {s * 0.08f, spread, f == 0 ? -0.02f : 0.f}, {0, 0, f == 0 ? s * 30.f : 0.f});
      add(base + "2", base + "1", {s * 0.035f, 0, 0}, {0, s * 10, 0});
      add(base + "3", base + "2", {s * 0.025f, 0, 0}, {0, s * 5, 0});
    }
    // The half turn about x points the thigh's z axis down, so the positive z offset of the calf
    // leads towards the ground: 1.0 - 0.05 - 0.45 puts the calf at height 0.5.
    add(side + "_Thigh", "Pelvis", {s * 0.1f, 0, -0.05f}, {180, 0, 0});
    add(side + "_Calf", side + "_Thigh", {0, 0, 0.45f}, {-5, 0, 0});
    add(side + "_Foot", side + "_Calf", {0, 0, 0.42f}, {-80, 0, 0});
    add(side + "_Toe", side + "_Foot", {0, 0, 0.12f}, {0, 0, 0});
  }
  // Each side adds 23 nodes to the 14 central ones, 60 in all. Appending them leaves the indices
  // of the central nodes alone.
  nodes.insert(nodes.end(), limbs.begin(), limbs.end());
  return nodes;
}

// Nine significant digits are enough to read any finite float back unchanged; 0.1f becomes
// 0.100000001. Infinity and NaN would not give valid JSON.
std::string Number(float v) {
  std::ostringstream out;
  out.precision(9);
  out << v;
  return out.str();
}

// A node's position in `nodes` is its glTF index, so the output keeps the order of the table.
std::string ModelGltf(const std::vector<ModelNode>& nodes) {
  constexpr float kDegrees = 0.017453292f;
  std::ostringstream out;
  out << "{\n  \"asset\": {\"version\": \"2.0\", \"generator\": \"vyrsim make-example\"},\n";
  out << "  \"scene\": 0,\n  \"scenes\": [{\"name\": \"Skeleton\", \"nodes\": [0]}],\n  \"nodes\": [\n";
  for (size_t i = 0; i < nodes.size(); ++i) {
    const ModelNode& n = nodes[i];
    const Rig::Quaternion q = Rig::QuaternionFromEuler(n.eulerDegrees.x * kDegrees, n.eulerDegrees.y * kDegrees,
                                                       n.eulerDegrees.z * kDegrees);
    out << "    {\"name\": \"" << n.name << "\", \"translation\": [" << Number(n.translation.x) << ", "
        << Number(n.translation.y) << ", " << Number(n.translation.z) << "], \"rotation\": [" << Number(q.x) << ", "
        << Number(q.y) << ", " << Number(q.z) << ", " << Number(q.w) << "]";
    // Scans the whole table for each node, which is quadratic but cheap at this size. Head, for
    // example, gets the indices 8 to 13. The root's empty parent matches no node.
    std::vector<size_t> children;
    for (size_t c = 0; c < nodes.size(); ++c)
      if (nodes[c].parent == n.name) children.push_back(c);
    // glTF does not allow an empty `children` array, so leaf nodes omit the member.
    if (!children.empty()) {
      out << ", \"children\": [";
      for (size_t c = 0; c < children.size(); ++c) out << (c ? ", " : "") << children[c];
      out << "]";
    }
    out << "}" << (i + 1 < nodes.size() ? "," : "") << "\n";
  }
  out << "  ]\n}\n";
  return out.str();
}

std::string SkeletonJson(const std::vector<ModelNode>& nodes) {
  std::ostringstream out;
  out << "{\n  \"nodes\": [\n";
  // The separator goes before each name but the first, so skipping a node, even the last one,
  // cannot leave a stray comma. The 60 nodes give 59 names.
  bool first = true;
  for (const ModelNode& n : nodes) {
    if (n.name == "FaceGenNode") continue;  // the face node carries morphs, not a joint
    out << (first ? "" : ",\n") << "    \"" << n.name << "\"";
    first = false;
  }
  out << "\n  ]\n}\n";
  return out.str();
}

// Actors refer to races by `editorId` and to cells by name, so a rename has to be made in both
// places. Both races share one model.
const char* const kWorld = R"({
  "races": [
    {"editorId": "HumanRace", "formId": "0x00013746", "skeletonModel": "Meshes/Actors/Human/Skeleton.gltf"},
    {"editorId": "RobotRace", "formId": "0x00013800", "skeletonModel": "Meshes/Actors/Human/Skeleton.gltf"}
  ],
  "cells": ["Lodge", "Atlantis"],
  "actors": [
    {"formId": "0x14", "name": "Player", "race": "HumanRace", "cell": "Lodge", "player": true,
     "position": [0, 0, 0], "rotation": [0, 0, 0], "has3D": true, "hasFace": true},
    {"formId": "0x0001A2B3", "name": "Sarah Morgan", "race": "HumanRace", "cell": "Lodge",
     "position": [1.5, 2, 0], "rotation": [0, 0, 3.14159265], "has3D": true, "hasFace": true},
    {"formId": "0x0001C0DE", "name": "Vasco", "race": "RobotRace", "cell": "Lodge",
     "position": [-2, 1, 0], "rotation": [0, 0, 1.5707963], "has3D": true, "hasFace": false}
  ]
}
)";

// Replaces an existing file and creates missing parent folders. `error` must not be null and is
// set only on failure.
bool WriteFile(const std::filesystem::path& path, const std::string& text, std::string* error) {
  std::error_code ec;
  // The result is not checked here: if the folder could not be made, opening the file fails and
  // the check below reports it.
  std::filesystem::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing flushes the buffered text, so a write that fails only at that point, as on a full
  // disk, is still seen by the check.
  out.close();
  if (!out) {
    *error = "cannot write " + path.string();
    return false;
  }
  return true;
}
}  // namespace

// Stops at the first file that fails, with `error` naming it; files written before it stay on
// disk.
bool WriteExampleGame(const std::string& folder, std::string* error) {
  const std::filesystem::path root(folder);
  const std::vector<ModelNode> nodes = HumanoidNodes();
  return WriteFile(root / "world.json", kWorld, error) &&
         WriteFile(root / "Data" / "Meshes" / "Actors" / "Human" / "Skeleton.gltf", ModelGltf(nodes), error) &&
         WriteFile(root / "Data" / "VYR" / "Skeletons" / "HumanRace.json", SkeletonJson(nodes), error);
}

}  // namespace vyrsim
