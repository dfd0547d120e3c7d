#pragma once
// The fixed benchmark workloads: a humanoid-like skeleton of N joints and a dense 10 s clip.
// Deterministic (splitmix64); shared by the benchmarks and the accuracy tests.

#include <cstdint>

#include "Rig/RawAnimation.h"
#include "Rig/RawSkeleton.h"
#include "Rig/Skeleton.h"

namespace test {

struct SplitMix64 {
  uint64_t state;
  explicit SplitMix64(uint64_t seed) : state(seed) {}
  uint64_t Next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [0, 1).
  float NextFloat() { return static_cast<float>(Next() >> 40) * (1.f / 16777216.f); }
  // Uniform in [lo, hi).
  float Uniform(float lo, float hi) { return lo + (hi - lo) * NextFloat(); }
};

// A 23-joint core (root, pelvis, spine0..2, neck, head, two arms of clavicle/upperarm/forearm/hand,
// two legs of thigh/shin/foot/toe), then 3-joint chains attached in turn to the left hand, right
// hand, head, left foot and right foot until `numJoints` (the last chain may be cut short).
// Identity rest rotations, unit scales. `numJoints` ≥ 23.
Rig::RawSkeleton MakeHumanoidSkeleton(int numJoints);

// 10 s, 301 keys at 30 Hz on every joint for translation, rotation and scale; each of a joint's
// nine channels has its own phase and a frequency in 0.25–1 Hz drawn from `seed`. Tracks follow
// the runtime skeleton's joint order.
Rig::RawAnimation MakeBenchmarkClip(const Rig::Skeleton& skeleton, uint64_t seed = 42);
// `raw` with about two thirds of its inner keys dropped at random per channel (seed 5), as a key
// reducer leaves a clip: every channel then has key times of its own.
Rig::RawAnimation ThinnedClip(Rig::RawAnimation raw);

// A clip that tells the optimize levels apart: on track `track` of `numTracks`, a translation
// along x keyed once a second over 8 s, zig-zagging between anchors (kept at every level) with a
// key between each pair that sits off the straight line by 5e-8, 5e-7, 5e-6 and 5e-5: just above
// the tolerance of level 1 (0), 2 (1e-7), 3 (1e-6) and 4 (1e-5) in turn. The other tracks hold
// no keys. Measured at distance 1 from a joint whose parents have unit scale.
Rig::RawAnimation MakeLevelProbeClip(int track, int numTracks);
// The probe track's translation keys that each level keeps: 9, 9, 8, 7, 6 for levels 0 to 4
// (and 6 for every level above).
int LevelProbeKeys(int level);

}  // namespace test
