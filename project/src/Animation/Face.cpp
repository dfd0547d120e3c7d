#include "Animation/Face.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "Animation/Ease.h"
#include "Rig/Math.h"
#include "Util/Ascii.h"

namespace Animation::Face {
namespace {

// A fade with a negative or non-finite length, or a step backwards or by NaN, would divide by
// zero or run the weights outside the two ends; all of them mean "no time" here.
float FadeSeconds(float seconds) noexcept { return std::isfinite(seconds) && seconds > 0.f ? seconds : 0.f; }
float StepOrZero(float seconds) noexcept { return seconds > 0.f ? seconds : 0.f; }  // +inf ends a fade

// out[i] = std::lerp(a[i], b[i], t) for all 104 weights, bit for bit, four lanes at a time: across
// zero t·b + (1 − t)·a; otherwise b at t = 1, else a + t·(b − a) kept from passing b. `out` may be
// `a` or `b`.
void LerpWeights(const float* a, const float* b, float t, float* out) noexcept {
  namespace s = Rig::simd;
  static_assert(kFaceMorphCount % 4 == 0);
  const Rig::SimdFloat4 vt = s::Splat(t), oneMinusT = s::Splat(1.f - t), zero = s::Zero();
  const Rig::SimdFloat4 allOnes = _mm_castsi128_ps(_mm_set1_epi32(-1));
  const bool end = t == 1.f, beyond = t > 1.f;
  for (std::size_t i = 0; i < kFaceMorphCount; i += 4) {
    const Rig::SimdFloat4 va = s::LoadPtrU(a + i), vb = s::LoadPtrU(b + i);
    const Rig::SimdFloat4 across =
        _mm_or_ps(_mm_and_ps(s::CmpLe(va, zero), s::CmpGe(vb, zero)), _mm_and_ps(s::CmpGe(va, zero), s::CmpLe(vb, zero)));
    const Rig::SimdFloat4 blend = s::Add(s::Mul(vt, vb), s::Mul(oneMinusT, va));
    Rig::SimdFloat4 same = vb;
    if (!end) {
      const Rig::SimdFloat4 x = s::Add(va, s::Mul(vt, s::Sub(vb, va)));
      const Rig::SimdFloat4 rising = s::CmpGt(vb, va);
      // (t > 1) == (b > a) ? max(x, b) : min(x, b), with the same NaN picks as the comparisons.
      same = s::Select(beyond ? rising : _mm_xor_ps(rising, allOnes), s::Max(x, vb), s::Min(x, vb));
    }
    s::StorePtrU(s::Select(across, blend, same), out + i);
  }
}

}  // namespace

void GraphStub::StartFadeIn(float durationSeconds, const RE::BSFaceGenAnimationData& face) noexcept {
  std::ranges::copy(face.CurrentWeights(), startWeights.begin());
  fadeDuration = FadeSeconds(durationSeconds);
  fadeElapsed = 0.f;
  state = kFadingIn;
}

void GraphStub::StartFadeOut(float durationSeconds) noexcept {
  state = kFadingOut;
  fadeDuration = FadeSeconds(durationSeconds);
  fadeElapsed = 0.f;
}

bool GraphStub::Apply(float dtSeconds, RE::BSFaceGenAnimationData& face) noexcept {
  if (state != kSteady) {
    fadeElapsed += StepOrZero(dtSeconds);
    if (fadeElapsed < fadeDuration) {  // so fadeDuration > 0 and the ratio lies in [0, 1)
      const float c = Ease(fadeElapsed / fadeDuration);
      if (state == kFadingIn) {
        LerpWeights(startWeights.data(), morphWeights.data(), c, face.weights[0].data());
        face.weights[1] = face.weights[0];
      } else {
        // Towards what the game has just computed, array by array.
        for (RE::BSFaceGenAnimationData::Weights& weights : face.weights)
          LerpWeights(morphWeights.data(), weights.data(), c, weights.data());
      }
      return false;
    }
    if (state != kFadingIn) return true;
    state = kSteady;
  }
  face.weights[0] = morphWeights;
  face.weights[1] = morphWeights;
  return false;
}

FaceAnimationRegistry& FaceAnimationRegistry::GetSingleton() {
  static FaceAnimationRegistry registry;
  return registry;
}

void FaceAnimationRegistry::Rekey(FaceKey oldKey, FaceKey newKey) {
  if (!oldKey) return;  // nothing to take
  auto tables = lock_.Lock();
  // Moving the nodes themselves keeps a 3D change free of allocation; declared after the lock
  // handle, whatever is left of them is freed before it unlocks.
  auto stubNode = tables->stubs.extract(oldKey);
  auto faceNode = tables->animatedFaces.extract(oldKey);
  if (!newKey) return;
  if (!stubNode.empty()) {
    stubNode.key() = newKey;
    auto result = tables->stubs.insert(std::move(stubNode));
    if (!result.inserted) result.position->second = std::move(result.node.mapped());
  }
  if (!faceNode.empty()) {
    faceNode.value() = newKey;
    tables->animatedFaces.insert(std::move(faceNode));  // already there: the node is dropped
  }
}

void FaceAnimationRegistry::AddAnimatedFace(FaceKey key) {
  if (!key) return;
  lock_.Lock()->animatedFaces.insert(key);
}

void FaceAnimationRegistry::RegisterStub(FaceKey key, GraphStubPtr stub) {
  if (!key || !stub) return;
  GraphStubPtr replaced;  // freed after the lock
  auto tables = lock_.Lock();
  auto [it, inserted] = tables->stubs.try_emplace(key, stub);
  if (!inserted && it->second != stub) replaced = std::exchange(it->second, std::move(stub));
}

void FaceAnimationRegistry::StartFadeOut(FaceKey key, float durationSeconds) {
  if (!key) return;
  auto tables = lock_.LockShared();
  const auto it = tables->stubs.find(key);
  if (it != tables->stubs.end()) it->second->Lock()->StartFadeOut(durationSeconds);
}

void FaceAnimationRegistry::Clear() {
  Tables dropped;  // freed after the lock
  auto tables = lock_.Lock();
  std::swap(*tables, dropped);
}

bool FaceAnimationRegistry::OnBlinkUpdate(RE::BSFaceGenAnimationData& face) {
  if (!IsAnimatedFace(&face)) return false;
  for (RE::BSFaceGenAnimationData::Weights& weights : face.weights) {
    weights[RE::BSFaceGenAnimationData::kBlinkLeft] = 0.f;
    weights[RE::BSFaceGenAnimationData::kBlinkRight] = 0.f;
  }
  return true;
}

void FaceAnimationRegistry::OnFaceUpdate(RE::BSFaceGenAnimationData& face, float dtSeconds) {
  if (GraphStubPtr finished = ApplyStub(face, dtSeconds)) EraseFinishedStub(&face, finished);
}

GraphStubPtr FaceAnimationRegistry::ApplyStub(RE::BSFaceGenAnimationData& face, float dtSeconds) {
  auto tables = lock_.LockShared();
  const auto it = tables->stubs.find(&face);
  if (it == tables->stubs.end()) return nullptr;
  return it->second->Lock()->Apply(dtSeconds, face) ? it->second : nullptr;
}

void FaceAnimationRegistry::EraseFinishedStub(FaceKey key, const GraphStubPtr& finished) {
  // The caller's reference keeps the finished stub's address from being reused by a newcomer, so
  // comparing pointers cannot mistake one for it.
  if (!key || !finished) return;
  auto tables = lock_.Lock();
  const auto it = tables->stubs.find(key);
  if (it != tables->stubs.end() && it->second == finished) tables->stubs.erase(it);
}

bool FaceAnimationRegistry::IsAnimatedFace(FaceKey key) const {
  if (!key) return false;
  return lock_.LockShared()->animatedFaces.contains(key);
}

GraphStubPtr FaceAnimationRegistry::FindStub(FaceKey key) const {
  if (!key) return nullptr;
  auto tables = lock_.LockShared();
  const auto it = tables->stubs.find(key);
  return it == tables->stubs.end() ? nullptr : it->second;
}

void AttachFace(GraphStubPtr& faceStub, RE::BSFaceGenAnimationData* faceKey, bool attach, float durationSeconds,
                FaceAnimationRegistry& registry) {
  if (!attach) {
    if (!faceStub) return;
    registry.StartFadeOut(faceKey, durationSeconds);
    faceStub.reset();
    return;
  }
  if (!faceKey) return;
  if (faceStub) {
    faceStub->Lock()->StartFadeIn(durationSeconds, *faceKey);
    // Re-keying through a faceless 3D dropped the entry while the graph kept the stub.
    registry.RegisterStub(faceKey, faceStub);
    return;
  }
  // Fading in before the face update can see it: registered first, it would show the empty
  // morph weights for a frame.
  GraphStubPtr stub = std::make_shared<GuardedGraphStub>();
  stub->Lock()->StartFadeIn(durationSeconds, *faceKey);
  registry.RegisterStub(faceKey, stub);
  faceStub = std::move(stub);
}

bool UsesEyeTargets(std::string_view skeletonName) noexcept {
  return Util::EqualsIgnoreCaseAscii(skeletonName, "HumanRace");
}

bool EyeTargetNodes::Lookup(RE::NiAVObject* root) {
  target = root ? root->GetObjectByName("Eye_Target") : nullptr;
  left = root ? root->GetObjectByName("L_Eye") : nullptr;
  right = root ? root->GetObjectByName("R_Eye") : nullptr;
  return target && left && right;
}

// In both directions the references the entry gives up are also held by `eyes`, so no node is
// ever destroyed under the game's lock.
bool ApplyEyeTargets(const EyeTargetNodes* eyes, Game::EyeTrackingTable* table) {
  if (!eyes || !table || !eyes->left || !eyes->right || !eyes->target) return false;
  Game::EyeTrackingTable::Locked locked = table->Lock();
  Game::EyeTrackingTable::Entry* entry = locked.Find(eyes->left.get(), eyes->right.get());
  if (!entry) return false;
  entry->first = eyes->target;
  entry->second = eyes->target;
  return true;
}

bool RestoreEyeTargets(const EyeTargetNodes* eyes, Game::EyeTrackingTable* table) {
  if (!eyes || !table || !eyes->left || !eyes->right || !eyes->target) return false;
  Game::EyeTrackingTable::Locked locked = table->Lock();
  Game::EyeTrackingTable::Entry* entry = locked.Find(eyes->target.get(), eyes->target.get());
  if (!entry) return false;
  entry->first = eyes->left;
  entry->second = eyes->right;
  return true;
}

}  // namespace Animation::Face
