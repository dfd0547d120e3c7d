// libFuzzer target: arbitrary bytes through the whole glTF import (inflate, parse, raw build,
// Rig builders) and a few samples of whatever loads, for a small fixed skeleton whose joint names
// are those the seed files use. A crash, a sanitizer report or an escaped exception is a finding.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "Serialization/GLTFImport.h"
#include "Settings/SkeletonDescriptor.h"

namespace {

const Animation::OzzSkeleton& FuzzSkeleton() {
  static const std::unique_ptr<Animation::OzzSkeleton> skeleton = [] {
    Settings::SkeletonDescriptor d;
    const char* const joints[][2] = {{"", ""},                      // unnamed nodes (most samples)
                                     {"b_Root_00", ""},             // Fox
                                     {"b_Hip_01", "b_Root_00"},     //
                                     {"b_Spine01_02", "b_Hip_01"},  //
                                     {"torso_joint_1", ""},         // RiggedFigure
                                     {"Bone.001", ""},              // RiggedSimple
                                     {"Hip", ""},                   // the tests' fixtures
                                     {"Knee", "Hip"}};
    for (const auto& joint : joints) d.AddNode(joint[0], joint[1], Rig::Transform::Identity());
    return d.BuildRuntime("fuzz");
  }();
  return *skeleton;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace imp = Serialization::GLTFImport;
  const Animation::OzzSkeleton& skeleton = FuzzSkeleton();
  const std::unique_ptr<imp::GltfAssetData> asset = imp::LoadGltfAssetFromMemory(std::span(data, size));
  if (!asset) return 0;
  const Serialization::Gltf::Animation* animation = imp::SelectAnimation(*asset, "");
  if (!animation) return 0;
  (void)imp::BuildRawAnimation(*asset, *animation, skeleton);
  const std::unique_ptr<Animation::OzzAnimation> clip = imp::ConvertAnimation(*asset, *animation, skeleton);
  if (!clip) return 0;
  const std::unique_ptr<Animation::IBasicAnimationContext> context = clip->CreateContext();
  std::vector<Rig::SoaTransform> pose(static_cast<size_t>(skeleton.data->NumSoaJoints()));
  float face[Animation::kFaceMorphCount];
  for (const float ratio : {0.f, 0.37f, 1.f}) {
    clip->SampleAnimation(ratio, pose, context.get());
    clip->SampleFaceAnimation(ratio, face);
  }
  return 0;
}
