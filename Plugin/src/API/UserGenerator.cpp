#include "API/UserGenerator.h"

#include <mutex>
#include <unordered_set>
#include <utility>

#include "Platform/Tasks.h"
#include "Rig/Skeleton.h"
#include "Settings/OzzSkeleton.h"
#include "Util/Log.h"

namespace Plugin::Api {
namespace {
// In the static TLS block (initial-exec), not a block allocated per thread on first use: the
// library is loaded with dlopen, and LeakSanitizer's scan of such lazily allocated blocks of the
// game's update threads can crash.
[[gnu::tls_model("initial-exec")]] thread_local int callbackDepth = 0;

// What one detach call needs once its generator may be gone: the generator's address is passed
// back as the opaque value generate saw, never read.
struct DetachNotice {
  VYRAPI_GeneratorCallback callback = nullptr;
  void* userData = nullptr;
  void* generator = nullptr;
  std::vector<VYRAPI_Transform> transforms;
};

// Every generator alive and not yet told, and the notices waiting to run. The lock is a leaf:
// taken under a graph's mutex (a generator ending there), never held while anything else is taken
// or a callback runs.
struct Notices {
  std::mutex mutex;
  std::unordered_set<VYRAPI_UserGenerator*> living;
  std::vector<DetachNotice> waiting;
};
Notices& GetNotices() {
  // Never destroyed: generators may end during process exit.
  static Notices* notices = new Notices();
  return *notices;
}

// Marks the thread as inside a callback for the guard's lifetime.
class CallbackScope {
 public:
  CallbackScope() noexcept { ++callbackDepth; }
  ~CallbackScope() { --callbackDepth; }
  CallbackScope(const CallbackScope&) = delete;
  CallbackScope& operator=(const CallbackScope&) = delete;
};
}  // namespace

bool InCallback() noexcept { return callbackDepth > 0; }

void RunDetachNotices() noexcept {
  std::vector<DetachNotice> due;
  {
    Notices& notices = GetNotices();
    std::lock_guard lock(notices.mutex);
    due.swap(notices.waiting);
  }
  for (DetachNotice& notice : due) {
    VYRAPI_TransformArray array{notice.transforms.data(), notice.transforms.size()};
    try {
      notice.callback(notice.userData, notice.generator, 0.f, &array);
    } catch (...) {
      // A C++ caller's exception stops at this door; the other notices still run.
      VYR_LOG_WARN("A custom generator's detach callback threw.");
    }
  }
}

void EndAllUserGenerators() noexcept {
  {
    Notices& notices = GetNotices();
    std::lock_guard lock(notices.mutex);
    for (VYRAPI_UserGenerator* generator : notices.living) {
      generator->told_ = true;
      if (generator->detachCallback == nullptr) continue;
      try {
        notices.waiting.push_back({generator->detachCallback, generator->userData, generator, generator->transforms});
      } catch (...) {
        VYR_LOG_WARN("A custom generator's detach notice could not be queued.");
      }
    }
    notices.living.clear();
  }
  RunDetachNotices();
}

}  // namespace Plugin::Api

namespace {
constexpr VYRAPI_Transform kIdentity{1.f, 0.f, 0.f, 0.f, 0.f, 0.f, 0.f};
}

VYRAPI_UserGenerator::VYRAPI_UserGenerator(void* data, VYRAPI_GeneratorCallback generate,
                                           VYRAPI_GeneratorCallback detach)
    : userData(data), generateCallback(generate), detachCallback(detach) {
  Plugin::Api::Notices& notices = Plugin::Api::GetNotices();
  std::lock_guard lock(notices.mutex);
  notices.living.insert(this);
}

VYRAPI_UserGenerator::~VYRAPI_UserGenerator() { Tell(std::move(transforms)); }

void VYRAPI_UserGenerator::Tell(std::vector<VYRAPI_Transform> seen) {
  Plugin::Api::Notices& notices = Plugin::Api::GetNotices();
  bool queued = false;
  {
    std::lock_guard lock(notices.mutex);
    notices.living.erase(this);
    if (!told_ && detachCallback != nullptr) {
      try {
        notices.waiting.push_back({detachCallback, userData, this, std::move(seen)});
        queued = true;
      } catch (...) {
        VYR_LOG_WARN("A custom generator's detach notice could not be queued.");
      }
    }
    told_ = true;
  }
  if (!queued) return;
  // One task per notice: should the host drop a task (its queue closed), the notice waits for the
  // next one, or for the unload.
  try {
    Host::PostMainThreadTask([] { Plugin::Api::RunDetachNotices(); });
  } catch (...) {
  }
}

void VYRAPI_ConvertTransforms(std::span<const VYRAPI_Transform> transforms, std::span<Rig::SoaTransform> out) {
  const size_t count = transforms.size();
  for (size_t group = 0; group < out.size(); ++group) {
    const VYRAPI_Transform* lane[4];
    for (size_t i = 0; i < 4; ++i) {
      const size_t joint = group * 4 + i;
      lane[i] = joint < count ? &transforms[joint] : &kIdentity;
    }
    Rig::SoaTransform& soa = out[group];
    soa.translation.x = Rig::simd::Load(lane[0]->translationX, lane[1]->translationX, lane[2]->translationX,
                                        lane[3]->translationX);
    soa.translation.y = Rig::simd::Load(lane[0]->translationY, lane[1]->translationY, lane[2]->translationY,
                                        lane[3]->translationY);
    soa.translation.z = Rig::simd::Load(lane[0]->translationZ, lane[1]->translationZ, lane[2]->translationZ,
                                        lane[3]->translationZ);
    soa.rotation.x =
        Rig::simd::Load(lane[0]->rotationX, lane[1]->rotationX, lane[2]->rotationX, lane[3]->rotationX);
    soa.rotation.y =
        Rig::simd::Load(lane[0]->rotationY, lane[1]->rotationY, lane[2]->rotationY, lane[3]->rotationY);
    soa.rotation.z =
        Rig::simd::Load(lane[0]->rotationZ, lane[1]->rotationZ, lane[2]->rotationZ, lane[3]->rotationZ);
    soa.rotation.w =
        Rig::simd::Load(lane[0]->rotationW, lane[1]->rotationW, lane[2]->rotationW, lane[3]->rotationW);
    soa.scale = Rig::SoaFloat3::One();
  }
}

std::span<Rig::SoaTransform> VYRAPI_UserGenerator::Generate(Animation::PoseBufferPool& pool,
                                                            Animation::IAnimEventHandler* /*events*/) {
  if (!output.HasBuffer()) output = pool.Acquire();
  const std::span<Rig::SoaTransform> buffer = output.Span();
  if (!detached && generateCallback != nullptr) {
    VYRAPI_TransformArray array{transforms.data(), transforms.size()};
    {
      Plugin::Api::CallbackScope scope;
      generateCallback(userData, this, 0.f, &array);
    }
    const size_t joints = skeleton != nullptr ? static_cast<size_t>(skeleton->NumJoints()) : 0;
    if (transforms.size() == joints && buffer.size() == (joints + 3) / 4) VYRAPI_ConvertTransforms(transforms, buffer);
  }
  return buffer;
}

void VYRAPI_UserGenerator::OnGraphSetup(const Animation::GraphSetupInfo& info) {
  skeleton = info.skeleton != nullptr ? info.skeleton->data.get() : nullptr;
  const size_t joints = skeleton != nullptr ? static_cast<size_t>(skeleton->NumJoints()) : 0;
  transforms.resize(joints, kIdentity);
}

void VYRAPI_UserGenerator::OnDetach() {
  if (detached) return;
  detached = true;
  Tell(detachCallback != nullptr ? transforms : std::vector<VYRAPI_Transform>{});
}
