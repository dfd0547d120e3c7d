/*
 * Builds deterministic skeletons and clips in memory, without reading any asset. The skeleton is a
 * raw joint tree grown to a requested size. The benchmark clip takes its track order and rest
 * translations from a runtime skeleton, so that skeleton must be built first. Thinning then works
 * on any raw clip and gives each channel its own key times. The probe clip and its table of
 * expected key counts form a pair: changing the offsets of one calls for new numbers in the other.
 */
#include "support/Workload.h"

#include <cmath>
#include <type_traits>
#include <string>
#include <vector>

namespace test {

namespace {
using Rig::RawSkeleton;

// Sets only name and translation; rotation and scale keep the defaults of the joint's transform.
RawSkeleton::Joint MakeJoint(std::string name, Rig::Float3 offset) {
  RawSkeleton::Joint j;
  j.name = std::move(name);
  j.transform.translation = offset;
  return j;
}

// Appends a chain of `length` joints under `parent`, each offset from its parent by `offset`.
void AddChain(RawSkeleton::Joint& parent, const std::string& prefix, int length, Rig::Float3 offset) {
  // `at` stays valid because each push grows the child list of the joint it points to, never the
  // list that holds that joint.
  RawSkeleton::Joint* at = &parent;
  for (int i = 0; i < length; ++i) {
    at->children.push_back(MakeJoint(prefix + std::to_string(i), offset));
    at = &at->children.back();
  }
}
}  // namespace

// Joints are moved into their parents by value, so each subtree is completed before it is pushed.
// The order of the pushes also fixes the child indices used for the attachment points below.
Rig::RawSkeleton MakeHumanoidSkeleton(int numJoints) {
  RawSkeleton raw;
  RawSkeleton::Joint root = MakeJoint("root", {0.f, 0.f, 0.f});
  RawSkeleton::Joint pelvis = MakeJoint("pelvis", {0.f, 0.f, 1.0f});
  RawSkeleton::Joint spine0 = MakeJoint("spine0", {0.f, 0.f, 0.1f});
  RawSkeleton::Joint spine1 = MakeJoint("spine1", {0.f, 0.f, 0.12f});
  RawSkeleton::Joint spine2 = MakeJoint("spine2", {0.f, 0.f, 0.12f});
  RawSkeleton::Joint neck = MakeJoint("neck", {0.f, 0.f, 0.15f});
  neck.children.push_back(MakeJoint("head", {0.f, 0.f, 0.1f}));
  spine2.children.push_back(std::move(neck));
  for (const char* side : {"l", "r"}) {
    // Mirrors the x offsets: the left clavicle sits at 0.05, the right one at -0.05.
    const float s = side[0] == 'l' ? 1.f : -1.f;
    RawSkeleton::Joint clavicle = MakeJoint(std::string(side) + "_clavicle", {s * 0.05f, 0.f, 0.1f});
    RawSkeleton::Joint upper = MakeJoint(std::string(side) + "_upperarm", {s * 0.15f, 0.f, 0.f});
    RawSkeleton::Joint fore = MakeJoint(std::string(side) + "_forearm", {s * 0.28f, 0.f, 0.f});
    fore.children.push_back(MakeJoint(std::string(side) + "_hand", {s * 0.25f, 0.f, 0.f}));
    upper.children.push_back(std::move(fore));
    clavicle.children.push_back(std::move(upper));
    spine2.children.push_back(std::move(clavicle));
  }
  spine1.children.push_back(std::move(spine2));
  spine0.children.push_back(std::move(spine1));
  pelvis.children.push_back(std::move(spine0));
  for (const char* side : {"l", "r"}) {
    const float s = side[0] == 'l' ? 1.f : -1.f;
    RawSkeleton::Joint thigh = MakeJoint(std::string(side) + "_thigh", {s * 0.1f, 0.f, -0.05f});
    RawSkeleton::Joint shin = MakeJoint(std::string(side) + "_shin", {0.f, 0.f, -0.45f});
    RawSkeleton::Joint foot = MakeJoint(std::string(side) + "_foot", {0.f, 0.f, -0.42f});
    foot.children.push_back(MakeJoint(std::string(side) + "_toe", {0.f, 0.12f, -0.05f}));
    shin.children.push_back(std::move(foot));
    thigh.children.push_back(std::move(shin));
    pelvis.children.push_back(std::move(thigh));
  }
  root.children.push_back(std::move(pelvis));
  raw.roots.push_back(std::move(root));

  // Attachment points for the extra chains, in turn.
  RawSkeleton::Joint& p = raw.roots[0].children[0];
  // Follows spine0, spine1, spine2. The children of spine2 are the neck, then the left and right
  // clavicles; those of the pelvis are spine0, then the left and right thighs.
  RawSkeleton::Joint& s2 = p.children[0].children[0].children[0];
  // Taken only after the whole core is in `raw`, since earlier moves would leave the pointers
  // stale. Adding chains is harmless to them: it grows the child lists of these five joints, not
  // the lists that contain them.
  RawSkeleton::Joint* attach[5] = {
      &s2.children[1].children[0].children[0].children[0],  // l_hand
      &s2.children[2].children[0].children[0].children[0],  // r_hand
      &s2.children[0].children[0],                          // head
      &p.children[1].children[0].children[0],               // l_foot
      &p.children[2].children[0].children[0],               // r_foot
  };
  // For 30 joints, 7 remain after the core of 23: three go to the left hand, three to the right
  // hand and one to the head. With 23 or fewer requested, the core is returned as it is.
  int remaining = numJoints - raw.NumJoints();
  for (int chain = 0; remaining > 0; ++chain) {
    const int length = remaining < 3 ? remaining : 3;
    AddChain(*attach[chain % 5], "chain" + std::to_string(chain) + "_", length, {0.03f, 0.01f, 0.f});
    remaining -= length;
  }
  return raw;
}

Rig::RawAnimation MakeBenchmarkClip(const Rig::Skeleton& skeleton, uint64_t seed) {
  constexpr float kDuration = 10.f;
  constexpr int kKeys = 301;
  constexpr float kTwoPi = 6.28318530718f;
  // One generator serves all joints and keys in sequence, so changing the key count or adding a
  // draw also changes the curves of every later joint.
  SplitMix64 rng(seed);
  Rig::RawAnimation clip;
  clip.duration = kDuration;
  clip.name = "benchmark";
  clip.tracks.resize(static_cast<size_t>(skeleton.NumJoints()));
  for (int j = 0; j < skeleton.NumJoints(); ++j) {
    float frequency[9], phase[9];
    for (int c = 0; c < 9; ++c) {
      frequency[c] = rng.Uniform(0.25f, 1.f);
      phase[c] = rng.Uniform(0.f, kTwoPi);
    }
    const auto wave = [&](int c, float t) { return std::sin(kTwoPi * frequency[c] * t + phase[c]); };
    // Rest poses are stored four joints to an element: joint 6 is lane 2 of element 1.
    const Rig::Float3 rest = Rig::GetLane(skeleton.JointRestPoses()[static_cast<size_t>(j / 4)].translation, j % 4);
    Rig::RawAnimation::JointTrack& track = clip.tracks[static_cast<size_t>(j)];
    for (int k = 0; k < kKeys; ++k) {
      // The last key takes the duration itself, so the track ends exactly at the clip's end.
      const float t = k == kKeys - 1 ? kDuration : static_cast<float>(k) / 30.f;
      const Rig::Float3 translation{rest.x + 0.02f * wave(0, t) + rng.Uniform(-1e-4f, 1e-4f),
                                    rest.y + 0.02f * wave(1, t) + rng.Uniform(-1e-4f, 1e-4f),
                                    rest.z + 0.02f * wave(2, t) + rng.Uniform(-1e-4f, 1e-4f)};
      // Swings about identity by up to roughly 0.5 radians per axis; the rest rotation is not
      // added, unlike the rest translation above. The small noise keeps neighbouring keys from
      // lying on a smooth curve.
      const Rig::Quaternion rotation = Rig::QuaternionFromEuler(0.5f * wave(3, t) + rng.Uniform(-1e-3f, 1e-3f),
                                                                0.5f * wave(4, t) + rng.Uniform(-1e-3f, 1e-3f),
                                                                0.5f * wave(5, t) + rng.Uniform(-1e-3f, 1e-3f));
      const Rig::Float3 scale{1.f + 0.05f * wave(6, t) + rng.Uniform(-1e-4f, 1e-4f),
                              1.f + 0.05f * wave(7, t) + rng.Uniform(-1e-4f, 1e-4f),
                              1.f + 0.05f * wave(8, t) + rng.Uniform(-1e-4f, 1e-4f)};
      track.translations.push_back({t, translation});
      track.rotations.push_back({t, rotation});
      track.scales.push_back({t, scale});
    }
  }
  return clip;
}

Rig::RawAnimation MakeLevelProbeClip(int track, int numTracks) {
  Rig::RawAnimation clip;
  clip.duration = 8.f;
  clip.tracks.resize(static_cast<size_t>(numTracks));
  // Small on purpose for precision: near 0.005 floats are about 5e-10 apart, so even the 5e-8
  // offset survives the addition.
  constexpr float kAnchor = 0.01f;
  constexpr float kOffsets[] = {5e-8f, 5e-7f, 5e-6f, 5e-5f};
  auto& keys = clip.tracks[static_cast<size_t>(track)].translations;
  for (int k = 0; k <= 8; ++k) {
    // Even keys are anchors, 0, 0.01, 0, 0.01, 0. Odd keys lie midway in time, where the straight
    // line gives 0.005, plus their offset: key 3 uses entry 1 and becomes 0.005 + 5e-7.
    const float x = k % 2 == 0 ? (k % 4 == 0 ? 0.f : kAnchor) : kAnchor / 2 + kOffsets[k / 2];
    keys.push_back({static_cast<float>(k), {x, 0.f, 0.f}});
  }
  return clip;
}

// Five anchors plus the offsets still above the tolerance: level 3 drops 5e-8 and 5e-7, leaving 7.
// `level` must not be negative.
int LevelProbeKeys(int level) {
  constexpr int kKeys[] = {9, 9, 8, 7, 6};
  return kKeys[level < 4 ? level : 4];
}

Rig::RawAnimation ThinnedClip(Rig::RawAnimation raw) {
  SplitMix64 rng(5);
  const auto thin = [&](auto& channel) {
    // `decltype(channel)` is a reference type here, which has to be stripped to declare a separate
    // key list.
    std::remove_reference_t<decltype(channel)> kept;
    // The end keys are kept without a random draw, so the channel's time span is unchanged and
    // lists of up to two keys pass through whole. Of 301 keys about 101 remain.
    for (size_t i = 0; i < channel.size(); ++i)
      if (i == 0 || i + 1 == channel.size() || rng.NextFloat() < 0.33f) kept.push_back(channel[i]);
    channel.swap(kept);
  };
  for (Rig::RawAnimation::JointTrack& t : raw.tracks) {
    thin(t.translations);
    thin(t.rotations);
    thin(t.scales);
  }
  return raw;
}

}  // namespace test
