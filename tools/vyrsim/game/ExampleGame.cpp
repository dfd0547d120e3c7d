/*
 * Generates a small sample game folder from data held in the code. One node table from
 * HumanoidNodes feeds the glTF model, the joint list and the animation clips, so names, hierarchy
 * and rest poses agree between them. WriteExampleGame writes the blend graphs first, then the
 * world file, the model, the skeleton file and two clips. It stops at the first failure, with the
 * reason in `error`, and files written before that stay on disk.
 */
#include "game/ExampleGame.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "Animation/OzzAnimation.h"
#include "Rig/Math.h"
#include "Serialization/GLTFExport.h"
#include "Serialization/GLTFImport.h"
#include "Settings/SkeletonDescriptor.h"
#include "graphs/ExampleGraphs.h"

namespace vyrsim {

namespace {
// Nodes are linked by name, so names must be unique: ModelGltf would list a child under both nodes
// that share its parent's name.
struct ModelNode {
  std::string name;
  std::string parent;  // empty = root
  Rig::Float3 translation;
  Rig::Float3 eulerDegrees;  // rest rotation, composed z * y * x
};

// The humanoid rig, parents before children. Units are metres-like game units, Z up, facing +Y.
std::vector<ModelNode> HumanoidNodes() {
  // Root must stay the first entry, since ModelGltf names node 0 as the root of the scene.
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
    // Mirrors a limb across the X axis: the left side lies at positive X, the right at negative.
    // The clavicles sit at x 0.03 and -0.03 and turn by 10 and -10 degrees about Z.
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
      // Places the fingers side by side along Y: the thumb (0) at -0.04, the middle finger (2) at
      // 0 and the pinky (4) at 0.04. The thumb alone is also lowered by 0.02 and turned 30
      // degrees.
      const float spread = 0.02f * static_cast<float>(f - 2);
      add(base + "1", side + "_Hand", {s * 0.08f, spread, f == 0 ? -0.02f : 0.f}, {0, 0, f == 0 ? s * 30.f : 0.f});
      add(base + "2", base + "1", {s * 0.035f, 0, 0}, {0, s * 10, 0});
      add(base + "3", base + "2", {s * 0.025f, 0, 0}, {0, s * 5, 0});
    }
    // The half turn about X makes the thigh's own Z axis point down, so the positive Z offset of
    // the calf runs down the leg.
    add(side + "_Thigh", "Pelvis", {s * 0.1f, 0, -0.05f}, {180, 0, 0});
    add(side + "_Calf", side + "_Thigh", {0, 0, 0.45f}, {-5, 0, 0});
    add(side + "_Foot", side + "_Calf", {0, 0, 0.42f}, {-80, 0, 0});
    add(side + "_Toe", side + "_Foot", {0, 0, 0.12f}, {0, 0, 0});
  }
  // The limbs hang from Chest and Pelvis, so they go in after the trunk to keep parents ahead of
  // their children.
  nodes.insert(nodes.end(), limbs.begin(), limbs.end());
  return nodes;
}

// Pi / 180: the table is in degrees, the quaternion functions take radians.
constexpr float kDegrees = 0.017453292f;

// Used for both the model file and the clips' skeleton, so the two cannot disagree about the rest
// pose.
Rig::Quaternion RestRotation(const ModelNode& n) {
  return Rig::QuaternionFromEuler(n.eulerDegrees.x * kDegrees, n.eulerDegrees.y * kDegrees, n.eulerDegrees.z * kDegrees);
}

std::string Number(float v) {
  std::ostringstream out;
  // Nine significant digits are enough to read any float back exactly; 0.1f is written as
  // 0.100000001.
  out.precision(9);
  out << v;
  return out.str();
}

// glTF links nodes by child index while the table names parents, so the whole table is searched
// for each node. Names go into the JSON unescaped and must therefore hold no quote or backslash.
std::string ModelGltf(const std::vector<ModelNode>& nodes) {
  std::ostringstream out;
  out << "{\n  \"asset\": {\"version\": \"2.0\", \"generator\": \"vyrsim make-example\"},\n";
  out << "  \"scene\": 0,\n  \"scenes\": [{\"name\": \"Skeleton\", \"nodes\": [0]}],\n  \"nodes\": [\n";
  for (size_t i = 0; i < nodes.size(); ++i) {
    const ModelNode& n = nodes[i];
    const Rig::Quaternion q = RestRotation(n);
    // glTF stores a quaternion as x, y, z, w, with the scalar part last.
    out << "    {\"name\": \"" << n.name << "\", \"translation\": [" << Number(n.translation.x) << ", "
        << Number(n.translation.y) << ", " << Number(n.translation.z) << "], \"rotation\": [" << Number(q.x) << ", "
        << Number(q.y) << ", " << Number(q.z) << ", " << Number(q.w) << "]";
    std::vector<size_t> children;
    for (size_t c = 0; c < nodes.size(); ++c)
      if (nodes[c].parent == n.name) children.push_back(c);
    // glTF does not allow an empty "children" array, so a leaf node leaves the key out.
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
  // A flag instead of an index test, because a skipped node must not leave a stray comma.
  bool first = true;
  for (const ModelNode& n : nodes) {
    if (n.name == "FaceGenNode") continue;  // the face node carries morphs, not a joint
    out << (first ? "" : ",\n") << "    \"" << n.name << "\"";
    first = false;
  }
  out << "\n  ]\n}\n";
  return out.str();
}

// The race and cell an actor names must match entries above it, because LoadWorld refuses unknown
// ones. Both races use one model path. Rotations are in radians, and the player's idle clip is the
// Idle.glb written below.
const char* const kWorld = R"({
  "races": [
    {"editorId": "HumanRace", "formId": "0x00013746", "skeletonModel": "Meshes/Actors/Human/Skeleton.gltf"},
    {"editorId": "RobotRace", "formId": "0x00013800", "skeletonModel": "Meshes/Actors/Human/Skeleton.gltf"}
  ],
  "cells": ["Lodge", "Atlantis"],
  "actors": [
    {"formId": "0x14", "name": "Player", "race": "HumanRace", "cell": "Lodge", "player": true,
     "position": [0, 0, 0], "rotation": [0, 0, 0], "has3D": true, "hasFace": true,
     "idleClip": "Animations/Idle.glb"},
    {"formId": "0x0001A2B3", "name": "Sarah Morgan", "race": "HumanRace", "cell": "Lodge",
     "position": [1.5, 2, 0], "rotation": [0, 0, 3.14159265], "has3D": true, "hasFace": true},
    {"formId": "0x0001C0DE", "name": "Vasco", "race": "RobotRace", "cell": "Lodge",
     "position": [-2, 1, 0], "rotation": [0, 0, 1.5707963], "has3D": true, "hasFace": false}
  ]
}
)";

// The runtime skeleton of the model, every node a joint (as the export writes one node per joint).
std::unique_ptr<Animation::OzzSkeleton> ModelSkeleton(const std::vector<ModelNode>& nodes) {
  Settings::SkeletonDescriptor descriptor;
  // Keeps FaceGenNode, which SkeletonJson leaves out, and gives each joint a scale of 1.
  for (const ModelNode& n : nodes) descriptor.AddNode(n.name, n.parent, {n.translation, RestRotation(n), {1, 1, 1}});
  return descriptor.BuildRuntime("HumanRace");
}

// A clip on the model: every joint holds its rest pose, except the joints `swing` turns by an
// angle (radians) about an axis of their own, over `seconds` at 30 keys per second.
struct Swing {
  // Compared with the rig's joint names exactly; a name the rig lacks is ignored without an error.
  const char* joint;
  Rig::Float3 axis;
  // A plain function pointer, so a lambda given here must not capture anything.
  float (*angle)(float t);
};
struct FaceCurve {
  const char* morph;
  float (*weight)(float t);
};

bool WriteClip(const std::filesystem::path& path, const std::vector<ModelNode>& nodes, const char* name, float seconds,
               std::initializer_list<Swing> swings, std::initializer_list<FaceCurve> face, std::string* error) {
  const std::unique_ptr<Animation::OzzSkeleton> skeleton = ModelSkeleton(nodes);
  if (!skeleton) {
    *error = "the example rig does not build";
    return false;
  }
  // Tracks follow the rig's own joint order, which is why swings are matched by name and not by
  // position in the node table.
  const Rig::Skeleton& rig = *skeleton->data;
  Animation::RawOzzAnimation raw;
  raw.animation = std::make_unique<Rig::RawAnimation>();
  raw.animation->name = name;
  raw.animation->duration = seconds;
  raw.animation->tracks.resize(static_cast<size_t>(rig.NumJoints()));
  // One key more than the number of intervals: a 4-second clip has 120 intervals and 121 keys, a
  // 2-second clip 61.
  const int keys = static_cast<int>(seconds * 30.f) + 1;
  for (int j = 0; j < rig.NumJoints(); ++j) {
    // Rest poses are packed four joints to a group: joint 6 is lane 2 of group 1.
    const Rig::SoaTransform& rest = rig.JointRestPoses()[static_cast<size_t>(j / 4)];
    auto& track = raw.animation->tracks[static_cast<size_t>(j)];
    track.translations.push_back({0.f, Rig::GetLane(rest.translation, j % 4)});
    const Rig::Quaternion restRotation = Rig::GetLane(rest.rotation, j % 4);
    // Stays null for a joint that no swing names. If two swings name the same joint, the later one
    // wins.
    const Swing* swing = nullptr;
    for (const Swing& s : swings)
      if (rig.JointNames()[static_cast<size_t>(j)] == s.joint) swing = &s;
    if (!swing) {
      // One key at time 0 is enough for a joint that keeps its rest rotation.
      track.rotations.push_back({0.f, restRotation});
      continue;
    }
    for (int k = 0; k < keys; ++k) {
      // The last key is set to the exact length, whatever the rounding: a clip of 1.05 seconds has
      // 32 keys, and the last sits at 1.05 instead of 31/30.
      const float t = k == keys - 1 ? seconds : static_cast<float>(k) / 30.f;
      // With the rest rotation on the left, the swing turns about the joint's own axes, and an
      // angle of 0 gives the rest pose.
      track.rotations.push_back({t, restRotation * Rig::QuaternionFromAxisAngle(swing->axis, swing->angle(t))});
    }
  }
  // Without curves `faceData` stays null, as for the Idle clip.
  if (face.size() > 0) {
    raw.faceData = std::make_unique<Animation::RawFaceAnimationData>();
    raw.faceData->duration = seconds;
    const auto& index = Serialization::GLTFImport::GetFaceMorphIndexMap();
    for (const FaceCurve& curve : face) {
      const auto it = index.find(curve.morph);
      // A morph name missing from the importer's map is skipped without an error.
      if (it == index.end()) continue;
      auto& track = raw.faceData->faceTracks[static_cast<size_t>(it->second)];
      for (int k = 0; k < keys; ++k) {
        const float t = k == keys - 1 ? seconds : static_cast<float>(k) / 30.f;
        // Face keys are timed as a fraction of the clip, unlike the joint keys in seconds: in the
        // 2-second Wave, t = 1 is stored as 0.5. `seconds` must therefore not be 0.
        track.keyframes.push_back({Rig::TrackInterpolation::Linear, t / seconds, curve.weight(t)});
      }
    }
  }
  const std::vector<uint8_t> glb = Serialization::GLTFExport::CreateOptimizedAsset(raw, *skeleton, 0);
  if (glb.empty()) {
    *error = std::string("the example clip ") + name + " could not be exported";
    return false;
  }
  std::error_code ec;
  // The error code is not read here: if the folder could not be made, opening the file fails and
  // is reported below.
  std::filesystem::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(glb.data()), static_cast<std::streamsize>(glb.size()));
  // Closed before the test so that a failure to flush the last bytes is caught too.
  out.close();
  if (!out) {
    *error = "cannot write " + path.string();
    return false;
  }
  return true;
}

bool WriteFile(const std::filesystem::path& path, const std::string& text, std::string* error) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  // Binary mode keeps '\n' as it is on Windows, so the files have the same bytes on each platform.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) {
    *error = "cannot write " + path.string();
    return false;
  }
  return true;
}
}  // namespace

bool WriteExampleGame(const std::string& folder, std::string* error) {
  const std::filesystem::path root(folder);
  const std::vector<ModelNode> nodes = HumanoidNodes();
  const std::filesystem::path animations = root / "Data" / "VYR" / "Animations";
  // Being constexpr, it can be read by the lambdas below without a capture, which would stop them
  // converting to function pointers.
  constexpr float kPi = 3.14159265f;
  // The blend graphs, beside the clips they name.
  for (const auto& [path, text] : examples::ExampleBlendGraphs())
    if (!WriteFile(animations / path, text, error)) return false;
  // The && chain runs in order and ends at the first failure, whose message stays in `error`. The
  // Idle curves have a period of 4 seconds, equal to the clip's length, so its first and last keys
  // match and it loops without a jump.
  return WriteFile(root / "world.json", kWorld, error) &&
         WriteFile(root / "Data" / "Meshes" / "Actors" / "Human" / "Skeleton.gltf", ModelGltf(nodes), error) &&
         WriteFile(root / "Data" / "VYR" / "Skeletons" / "HumanRace.json", SkeletonJson(nodes), error) &&
         // Breathing and a slow look around: the game's own idle in the example world.
         WriteClip(animations / "Idle.glb", nodes, "Idle", 4.f,
                   {{"Chest", {1, 0, 0}, [](float t) { return 0.03f * std::sin(t * kPi / 2.f); }},
                    {"Head", {0, 0, 1}, [](float t) { return 0.35f * std::sin(t * kPi / 2.f); }}},
                   {}, error) &&
         // An arm raised and waving, with a smile: a clip for the system to play.
         WriteClip(animations / "Wave.glb", nodes, "Wave", 2.f,
                   {{"R_UpperArm", {0, 1, 0}, [](float t) { return -1.2f * std::sin(std::min(t, 1.f) * kPi / 2.f); }},
                    {"R_Forearm", {0, 0, 1}, [](float t) { return 0.5f * std::sin(t * 3.f * kPi); }},
                    {"Head", {1, 0, 0}, [](float t) { return 0.1f * std::sin(t * kPi); }}},
                   {{"MouthSmileLeft", [](float t) { return std::min(t, 1.f) * 0.8f; }},
                    {"MouthSmileRight", [](float t) { return std::min(t, 1.f) * 0.8f; }},
                    {"JawOpen", [](float t) { return 0.2f * std::sin(t * kPi); }}},
                   error);
}

}  // namespace vyrsim
