#include "game/GameIdle.h"

#include <cmath>
#include <vector>

namespace vyrsim {

namespace {
// Per actor; used only by that actor's animation update. The bound tree and its nodes are held by
// counted references: a replaced 3D stays alive until the next update rebinds, so a new tree can
// never be allocated at the address the binding compares against, and no write reaches freed nodes.
struct IdleState {
  std::shared_ptr<Animation::OzzAnimation> clip;
  std::shared_ptr<Animation::OzzSkeleton> skeleton;
  std::unique_ptr<Animation::IBasicAnimationContext> context;
  std::vector<Rig::SoaTransform> pose;
  std::vector<RE::NiPointer<RE::NiAVObject>> nodes;  // per joint, null when the 3D lacks it
  RE::NiPointer<RE::NiAVObject> boundRoot;
  float seconds = 0.f;

  void Bind(RE::NiAVObject& root) {
    boundRoot.reset(&root);
    const auto names = skeleton->data->JointNames();
    nodes.assign(names.size(), nullptr);
    for (size_t j = 0; j < names.size(); ++j) nodes[j].reset(root.GetObjectByName(names[j]));
  }

  void Update(RE::NiAVObject& root, float dt) {
    if (&root != boundRoot.get()) Bind(root);
    const float duration = clip->GetDuration();
    if (duration > 0.f && std::isfinite(dt)) seconds = std::fmod(seconds + dt, duration);
    clip->SampleAnimation(duration > 0.f ? seconds / duration : 0.f, pose, context.get());
    Rig::Float4x4 matrices[4];
    for (size_t group = 0; group < pose.size(); ++group) {
      Rig::ComposeMatrices(pose[group], matrices);
      for (size_t lane = 0; lane < 4; ++lane) {
        const size_t joint = group * 4 + lane;
        if (joint < nodes.size() && nodes[joint]) nodes[joint]->local = RE::NiTransform::FromMatrix(matrices[lane]);
      }
    }
  }
};
}  // namespace

void SetGameIdle(RE::Actor& actor, std::shared_ptr<Animation::OzzAnimation> clip,
                 std::shared_ptr<Animation::OzzSkeleton> skeleton) {
  auto state = std::make_shared<IdleState>();
  state->context = clip->CreateContext();
  state->pose.resize(static_cast<size_t>((skeleton->NumJoints() + 3) / 4), Rig::SoaTransform::Identity());
  state->clip = std::move(clip);
  state->skeleton = std::move(skeleton);
  actor.SetIdlePoseProvider(
      [state](RE::Actor&, RE::NiAVObject& root, float deltaSeconds) { state->Update(root, deltaSeconds); });
}

}  // namespace vyrsim
