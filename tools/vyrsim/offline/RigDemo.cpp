/*
 * A self-contained run of the animation pipeline on data built in code, with no game folder. A raw
 * arm and two raw swings are built into runtime form; then, for three times, both clips are
 * sampled into local poses, the poses are blended, and the result is turned into model-space
 * matrices. The buffers are allocated once and reused, so each stage must run after the one whose
 * output it reads.
 */
#include "offline/RigDemo.h"

#include <cmath>
#include <cstdio>
#include <vector>

#include "Rig/AnimationBuilder.h"
#include "Rig/BlendingJob.h"
#include "Rig/LocalToModelJob.h"
#include "Rig/SamplingJob.h"
#include "Rig/SkeletonBuilder.h"

namespace vyrsim {

namespace {
Rig::RawSkeleton MakeArm() {
  const char* names[] = {"Root", "Shoulder", "Elbow", "Wrist", "Finger"};
  Rig::RawSkeleton raw;
  raw.roots.push_back({names[0], {}, {}});
  Rig::RawSkeleton::Joint* at = &raw.roots.back();
  for (int i = 1; i < 5; ++i) {
    // Each joint receives exactly one child, so the vector that `at` points into does not grow
    // again and the pointer stays valid.
    at->children.push_back({names[i], {}, {}});
    at = &at->children.back();
    at->transform.translation = {i == 1 ? 0.f : 0.3f, 0.f, i == 1 ? 1.4f : 0.f};
  }
  return raw;
}

// One joint swings about `axis` by ±`amplitude` radians over the clip; the others hold still.
Rig::RawAnimation MakeSwing(const Rig::Skeleton& skeleton, const char* name, int joint, Rig::Float3 axis,
                            float amplitude) {
  Rig::RawAnimation clip;
  clip.name = name;
  clip.duration = 2.f;
  clip.tracks.resize(static_cast<size_t>(skeleton.NumJoints()));
  for (int j = 0; j < skeleton.NumJoints(); ++j) {
    // Rest poses are packed four joints to a group: joint 4, the finger, is lane 0 of group 1.
    const Rig::Float3 rest = Rig::GetLane(skeleton.JointRestPoses()[static_cast<size_t>(j / 4)].translation, j % 4);
    clip.tracks[static_cast<size_t>(j)].translations.push_back({0.f, rest});
  }
  // Nine keys, 0.25 s apart, trace one full sine. Key 2 (0.5 s) reaches +amplitude, key 6 (1.5 s)
  // reaches -amplitude, and the first and last are both about zero, so the clip ends where it
  // began.
  for (int k = 0; k <= 8; ++k) {
    const float t = clip.duration * static_cast<float>(k) / 8.f;
    const float angle = amplitude * std::sin(6.2831853f * t / clip.duration);
    clip.tracks[static_cast<size_t>(joint)].rotations.push_back({t, Rig::QuaternionFromAxisAngle(axis, angle)});
  }
  return clip;
}
}  // namespace

int RunRigDemo() {
  const auto skeleton = Rig::SkeletonBuilder::Build(MakeArm());
  const auto wave = Rig::AnimationBuilder::Build(MakeSwing(*skeleton, "wave", 1, {0.f, 0.f, 1.f}, 0.8f));
  const auto reach = Rig::AnimationBuilder::Build(MakeSwing(*skeleton, "reach", 2, {0.f, 1.f, 0.f}, 1.2f));
  if (!skeleton || !wave || !reach) {
    std::fprintf(stderr, "vyrsim: the demo skeleton or clips failed to build\n");
    return 1;
  }
  const size_t groups = static_cast<size_t>(skeleton->NumSoaJoints());
  // Poses are sized in groups of four, so five joints need two; the matrices are one per joint.
  std::vector<Rig::SoaTransform> poseA(groups), poseB(groups), blended(groups);
  std::vector<Rig::Float4x4> model(static_cast<size_t>(skeleton->NumJoints()));
  Rig::SamplingContext contextA(wave->NumTracks()), contextB(reach->NumTracks());

  std::printf("VYR rig demo: skeleton of %d joints; clips \"%s\" (%.1f s, %zu bytes) and \"%s\" (%.1f s, %zu bytes), "
              "blended 60/40\n",
              skeleton->NumJoints(), wave->Name().c_str(), double(wave->Duration()), wave->Size(),
              reach->Name().c_str(), double(reach->Duration()), reach->Size());
  for (const float seconds : {0.f, 0.5f, 1.25f}) {
    // The job takes a ratio of the clip, not seconds: 1.25 s of 2 s is 0.625. The three times fall
    // on keys 0, 2 and 5.
    Rig::SamplingJob sampleA{wave.get(), &contextA, seconds / wave->Duration(), poseA};
    Rig::SamplingJob sampleB{reach.get(), &contextB, seconds / reach->Duration(), poseB};
    const Rig::BlendingLayer layers[] = {{0.6f, poseA, {}}, {0.4f, poseB, {}}};
    Rig::BlendingJob blend;
    blend.threshold = 0.1f;
    blend.layers = layers;
    blend.restPose = skeleton->JointRestPoses();
    blend.output = blended;
    Rig::LocalToModelJob toModel;
    toModel.skeleton = skeleton.get();
    toModel.input = blended;
    toModel.output = model;
    // Evaluation runs left to right and stops at the first refusal: both samples fill their poses
    // before the blend reads them, and the blend fills `blended` before the last job does.
    if (!sampleA.Run() || !sampleB.Run() || !blend.Run() || !toModel.Run()) {
      std::fprintf(stderr, "vyrsim: a demo job refused its input\n");
      return 1;
    }
    std::printf("\nt = %.2f s\n  %-9s %-34s %s\n", double(seconds), "joint", "local rotation (x y z w)",
                "model position (x y z)");
    for (int j = 0; j < skeleton->NumJoints(); ++j) {
      const Rig::Quaternion q = Rig::GetLane(blended[static_cast<size_t>(j / 4)].rotation, j % 4);
      const Rig::Float3 p = Rig::Column3(model[static_cast<size_t>(j)], 3);
      std::printf("  %-9s % .4f % .4f % .4f % .4f    % .4f % .4f % .4f\n", skeleton->JointNames()[static_cast<size_t>(j)].c_str(),
                  double(q.x), double(q.y), double(q.z), double(q.w), double(p.x), double(p.y), double(p.z));
    }
  }
  return 0;
}

}  // namespace vyrsim
