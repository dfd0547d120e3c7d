#pragma once
// The generator whose pose another plug-in computes in callbacks (VYRAPI_AttachCustomGenerator).
// Thread: as Animation::Generator (the owning graph's mutex); the callbacks run on the thread
// that calls Generate or OnDetach, with that mutex held.

#include <span>
#include <vector>

#include "API/Api.h"
#include "Animation/Generator.h"

namespace Rig {
class Skeleton;
}

namespace Plugin::Api {
// True while a callback into another plug-in runs on this thread: exports that reach graphs
// then refuse at once instead of waiting for the graph's mutex the callback's caller holds.
bool InCallback() noexcept;
}  // namespace Plugin::Api

class VYRAPI_UserGenerator final : public Animation::Generator {
 public:
  // `generate` must not be null (the export refuses a null one); `detach` may be.
  VYRAPI_UserGenerator(void* userData, VYRAPI_GeneratorCallback generate, VYRAPI_GeneratorCallback detach);

  // Until detached: calls generate with the transforms, then converts them into the buffer when
  // there is one per joint (otherwise the buffer keeps its previous pose). Afterwards returns the
  // last pose. Allocates only the first buffer.
  std::span<Rig::SoaTransform> Generate(Animation::PoseBufferPool& pool, Animation::IAnimEventHandler* events) override;
  // Takes the skeleton and sizes the transforms to it; new entries are the identity.
  void OnGraphSetup(const Animation::GraphSetupInfo& info) override;
  // Marks it detached and calls the detach callback (if any) once.
  void OnDetach() override;
  Animation::GeneratorType GetType() const override { return Animation::GeneratorType::User; }
  ~VYRAPI_UserGenerator() override = default;

  Animation::PoseBufferHandle output;
  const Rig::Skeleton* skeleton = nullptr;
  void* userData = nullptr;
  std::vector<VYRAPI_Transform> transforms;
  VYRAPI_GeneratorCallback generateCallback = nullptr;
  VYRAPI_GeneratorCallback detachCallback = nullptr;
  bool detached = false;
};

// Writes one SoA record per four transforms (lanes past the end: identity). `out` must hold
// (transforms.size() + 3) / 4 records.
void VYRAPI_ConvertTransforms(std::span<const VYRAPI_Transform> transforms, std::span<Rig::SoaTransform> out);
