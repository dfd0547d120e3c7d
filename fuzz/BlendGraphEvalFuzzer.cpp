// libFuzzer target: whatever the blend-graph loader accepts is played for a few frames by two
// generators (one following the other), with awkward time steps (zero, negative, huge, NaN,
// infinite), on a small registered skeleton whose data folder holds clips the graph may name.
// Before each frame every variable of both generators is set: to the floats after the input's NUL
// byte in turn, or to the frame's time step when there are none. A crash or sanitizer report is a finding; odd
// poses are not.

#include <cmath>
#include <cstring>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string_view>
#include <vector>

#include "Animation/Generator.h"
#include "BlendGraphFuzz.h"
#include "Physics/RootMotionTracker.h"
#include "Platform/Tasks.h"
#include "Procedural/ProceduralGenerator.h"
#include "Serialization/BlendGraphImport.h"
#include "Settings/OzzSkeleton.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::SetUpBlendGraphFuzzing();
  const fuzz::FuzzInput input = fuzz::SplitInput(data, size);
  std::shared_ptr<Animation::IAnimationFile> graph =
      Serialization::BlendGraphImport::LoadGraphFromText(input.text, fuzz::kGraphFolder, fuzz::kFuzzRace);
  Host::RunMainThreadTasks();  // load announcements, should a fresh clip have loaded
  if (!graph) return 0;
  (void)graph->GetMemoryUsage();

  const auto skeleton = Settings::GetSkeleton(fuzz::kFuzzRace);
  const auto joints = static_cast<size_t>(skeleton->NumJoints());
  // Declared first: every handle (the game pose, the generators' results) goes back before it dies.
  Animation::PoseBufferPool pool;
  pool.Reset((joints + 3) / 4, 8);
  Animation::PoseBufferHandle gamePose = pool.Acquire();
  for (Rig::SoaTransform& record : gamePose.Span()) record = Rig::SoaTransform::Identity();
  std::vector<Rig::Float4x4> matrices(joints, Rig::Float4x4::Identity());
  const Rig::Float4x4 world = Rig::Float4x4::Identity();
  Physics::RootMotionTracker tracker;
  Animation::GraphSetupInfo info;
  info.localMatrices = matrices;
  info.rootPreviousWorld = &world;
  info.rootWorld = &world;
  info.gamePose = &gamePose;
  info.skeleton = skeleton.get();
  info.rootMotion = &tracker;

  std::unique_ptr<Animation::Generator> owner = graph->CreateGenerator();
  std::unique_ptr<Animation::Generator> follower = graph->CreateGenerator();
  owner->OnGraphSetup(info);
  follower->OnGraphSetup(info);
  (void)owner->RequiresGamePose();
  (void)owner->RequiresRootMotion();
  auto& procedural = static_cast<Animation::ProceduralGenerator&>(*owner);

  constexpr float kInf = std::numeric_limits<float>::infinity();
  const float steps[] = {1.f / 60, 0.f, 1.f / 30, -0.25f, std::nanf(""), 1.f / 60, kInf, -kInf, 1e30f, 2.5f, 1.f / 60};
  const size_t values = input.tail.size() / sizeof(float);
  size_t next = 0;
  float checksum = 0.f;
  for (const float dt : steps) {
    for (auto* generator : {&procedural, &static_cast<Animation::ProceduralGenerator&>(*follower)}) {
      for (const auto& variable : generator->instance.variables) {
        float value = dt;
        if (values != 0) {
          std::memcpy(&value, input.tail.data() + next % values * sizeof(float), sizeof(float));
          ++next;
        }
        generator->SetVariable(variable.name, value);
      }
    }
    tracker.Update(dt, world, world);
    owner->Advance(dt);
    follower->Advance(dt);
    follower->SyncTo(*owner, dt, nullptr);
    for (Animation::Generator* generator : {owner.get(), follower.get()}) {
      for (const Rig::SoaTransform& record : generator->Generate(pool, nullptr))
        checksum += Rig::simd::GetX(record.translation.x) + Rig::simd::GetX(record.rotation.w);
    }
  }
  (void)owner->GetMemoryUsage();
  static volatile float sink;
  sink = checksum;  // keeps the reads
  return 0;
}
