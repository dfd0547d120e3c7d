#pragma once
// Recording what the actors' skeletons do during a run, and writing it as a glTF animation.
//
// The recorder samples, after each recorded frame, every actor whose race has a skeleton model:
// the local transform of each node of that model (found by name in the actor's current 3D), the
// nodes' world positions and the actor's placement. The rig of an actor is its race's model as the
// game loads it, so an actor that loses its 3D or gets new 3D keeps one rig; samples without 3D
// are marked absent and hold the last transforms.
//
// Units: game units and seconds; rotations as unit quaternions (x, y, z, w); the game's Z is up.
// Thread: main thread, between frames (it reads the nodes the frame wrote).

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "Platform/World.h"
#include "Rig/Math.h"

namespace vyrsim {

struct NodeTransform {
  Rig::Float3 translation{0.f, 0.f, 0.f};
  Rig::Quaternion rotation{0.f, 0.f, 0.f, 1.f};
  Rig::Float3 scale{1.f, 1.f, 1.f};
};

// The node's local transform split into translation, rotation and per-axis scale (the scaled
// axes of the game's matrix times its uniform scale). A degenerate matrix gives the identity.
NodeTransform DecomposeLocal(const RE::NiTransform& local);

struct RecordedActor {
  std::uint32_t formID = 0;
  std::string name;  // display name, else the form ID in hex
  // The rig, parents before children: node names, parent index (-1 for the model's root) and
  // the model's rest locals.
  std::vector<std::string> nodeNames;
  std::vector<int> parents;
  std::vector<NodeTransform> rest;
  // Per sample s: present[s] (the actor had 3D), placement[s] (the actor's position and rotation
  // in the world), locals[s * nodes + n] and worldPositions[s * nodes + n].
  std::vector<std::uint8_t> present;
  std::vector<NodeTransform> placement;
  std::vector<NodeTransform> locals;
  std::vector<Rig::Float3> worldPositions;

  std::size_t NodeCount() const noexcept { return nodeNames.size(); }
};

struct Recording {
  std::vector<float> times;  // seconds of game time of each sample, from 0
  std::vector<RecordedActor> actors;
  std::size_t SampleCount() const noexcept { return times.size(); }
};

class PoseRecorder {
 public:
  // Takes the rigs of the world's actors now (the ones whose race has a loadable model).
  explicit PoseRecorder(Game::World& world);

  // One sample at `gameSeconds` (the run's game time; the first sample becomes time 0).
  void Record(float gameSeconds);
  const Recording& Result() const noexcept { return recording_; }

 private:
  struct Binding {
    const RE::NiAVObject* root = nullptr;  // the 3D the nodes were found in
    std::vector<const RE::NiAVObject*> nodes;
  };
  Game::World& world_;
  Recording recording_;
  std::vector<Binding> bindings_;  // per recorded actor
  float firstSeconds_ = 0.f;
};

// The actor's placement as a transform: position, then rotation Rz(heading) Rx(pitch) Ry(roll).
NodeTransform ActorPlacement(const RE::Actor& actor);

// Writes the recording as a GLB file: one scene whose root node turns the game's Z-up into glTF's
// Y-up; under it one node per actor (animated placement; scale 0 while the actor has no 3D) with
// the rig's nodes below it (names, hierarchy and rest transforms of the model), and per actor that
// moves one animation named after it, with a linear sampler per channel that leaves its rest value
// (translation, rotation, scale) over the sample times. Each animation drives one rig, so the
// importer can play an actor's recording back onto a skeleton of the same joints. False with
// `error` when there is nothing to write (no sample or no actor), a value is not finite or the file
// cannot be written.
bool WriteCaptureGlb(const Recording& recording, const std::filesystem::path& file, std::string* error);

}  // namespace vyrsim
