#pragma once
// The generator whose pose another plug-in computes in callbacks (VYRAPI_AttachCustomGenerator).
// Thread: as Animation::Generator (the owning graph's mutex). generate runs on the thread that
// calls Generate, with that mutex held. detach runs exactly once per generator, whichever way it
// ends (OnDetach: replaced or detached; destruction: 3D lost, no 3D at attach, graph erased,
// reset; the library's unload): the ending queues a notice and posts a main-thread task that
// runs it with no lock of this system held; at unload the notices run on the unloading thread.

#include <span>
#include <vector>

#include "API/Api.h"
#include "Animation/Generator.h"

namespace Rig {
class Skeleton;
}

namespace Plugin::Api {
// True while a generate callback runs on this thread: exports that reach graphs then refuse at
// once instead of waiting for the graph's mutex the callback's caller holds.
bool InCallback() noexcept;
// Runs the detach notices waiting, in the order the generators ended, on the calling thread; the
// caller holds no lock of this system. A notice queued meanwhile waits for its own task. Thread:
// any (the main-thread task, the unload).
void RunDetachNotices() noexcept;
// For the library's unload: every generator not told yet is told now, as though it had ended, and
// every waiting notice runs, on the calling thread. No frame may run any more.
void EndAllUserGenerators() noexcept;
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
  // Marks it detached and queues its notice (the detach callback, if any, with a copy of the
  // transforms). From then on Generate returns the last pose.
  void OnDetach() override;
  Animation::GeneratorType GetType() const override { return Animation::GeneratorType::User; }
  // Queues its notice unless OnDetach did: a generator that ends without being detached is told too.
  ~VYRAPI_UserGenerator() override;

  Animation::PoseBufferHandle output;
  const Rig::Skeleton* skeleton = nullptr;
  void* userData = nullptr;
  std::vector<VYRAPI_Transform> transforms;
  VYRAPI_GeneratorCallback generateCallback = nullptr;
  VYRAPI_GeneratorCallback detachCallback = nullptr;
  bool detached = false;

 private:
  friend void Plugin::Api::EndAllUserGenerators() noexcept;
  // Queues the notice once (under the notices' lock; `told` is guarded by it); `transforms` is
  // what the callback will see (moved out of a generator that is going).
  void Tell(std::vector<VYRAPI_Transform> transforms);
  bool told_ = false;
};

// Writes one SoA record per four transforms (lanes past the end: identity). `out` must hold
// (transforms.size() + 3) / 4 records.
void VYRAPI_ConvertTransforms(std::span<const VYRAPI_Transform> transforms, std::span<Rig::SoaTransform> out);
