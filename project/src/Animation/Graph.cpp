#include "Animation/Graph.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <xmmintrin.h>

#include "Animation/Ease.h"
#include "Animation/FileManager.h"
#include "Animation/SequenceEvents.h"
#include "Animation/Sequencer.h"
#include "Animation/SyncInstance.h"
#include "Physics/RootMotionTracker.h"
#include "Platform/Tasks.h"
#include "Settings/Skeletons.h"

namespace Animation {

namespace {

constexpr float kMinTransitionSeconds = 0.01f;
constexpr float kSequenceEndBlendSeconds = 1.f;

float FiniteOrZero(float seconds) { return std::isfinite(seconds) ? seconds : 0.f; }

// ---- Decomposition of node matrices into SoA poses

// Lane `lane` of `out` from the scalar decomposition; a matrix it cannot decompose (two or more
// zero axes, such as the zero-filled scratch transform) reads as its translation, the identity
// rotation and scale 0, so that blends with it stay finite.
[[gnu::noinline]] void DecomposeLane(const Rig::Float4x4& m, int lane, Rig::SoaTransform& out) {
  Rig::Float3 t, s;
  Rig::Quaternion r;
  if (!Rig::ToAffine(m, &t, &r, &s)) {
    t = Rig::Column3(m, 3);
    r = Rig::Quaternion::Identity();
    s = Rig::Float3::Zero();
  }
  Rig::SetLane(out.translation, lane, t);
  Rig::SetLane(out.rotation, lane, r);
  Rig::SetLane(out.scale, lane, s);
}

// Four matrices (column 3's w ignored) decomposed at once, with the results of Rig::ToAffine to
// about 1e-7: translation = column 3, scale = signed axis lengths, rotation of the basis rebuilt
// favouring Z. Reciprocal square roots (one Newton step) stand in for square roots and divisions,
// which would make this the slowest step of a blending frame. Lanes with a zero axis or a
// degenerate basis take the scalar path.
[[gnu::always_inline]] inline void DecomposeGroup(const Rig::Float4x4 (&m)[4], Rig::SoaTransform& out) {
  using namespace Rig::simd;
  namespace soa = Rig::soa;
  Rig::SoaFloat3 c[4];
  for (int col = 0; col < 4; ++col) {
    const Rig::SimdFloat4 in[4] = {m[0].cols[col], m[1].cols[col], m[2].cols[col], m[3].cols[col]};
    Rig::SimdFloat4 t[4];
    Transpose4x4(in, t);
    c[col] = {t[0], t[1], t[2]};
  }
  const Rig::SimdFloat4 zero = Zero(), half = Splat(0.5f), minAxis = Splat(1e-16f), minCross = Splat(1e-30f);
  Rig::SimdFloat4 len2[3], absScale[3], inv[3];
  for (int i = 0; i < 3; ++i) {
    len2[i] = soa::Dot(c[i], c[i]);
    inv[i] = RSqrtNR(len2[i]);
    absScale[i] = Mul(len2[i], inv[i]);
  }
  Rig::SoaFloat3 o[3];
  o[2] = soa::Scale(c[2], inv[2]);
  // c2 × c0 points where (c2 / |c2|) × c0 does, and does not wait for the first square root.
  const Rig::SoaFloat3 y = soa::Cross(c[2], c[0]);
  const Rig::SimdFloat4 yLen2 = soa::Dot(y, y);
  o[1] = soa::Scale(y, RSqrtNR(yLen2));
  o[0] = soa::Cross(o[1], o[2]);  // unit already: o[1] and o[2] are orthonormal

  Rig::SimdFloat4 scale[3];
  for (int i = 0; i < 3; ++i)
    scale[i] = Select(CmpGt(soa::Dot(o[i], c[i]), zero), absScale[i], Neg(absScale[i]));

  // Rotation of the orthonormal basis by the trace method, every branch at once: the radicand and
  // the components are chosen per lane, then one reciprocal square root serves them all.
  const Rig::SimdFloat4 m00 = o[0].x, m11 = o[1].y, m22 = o[2].z;
  const Rig::SimdFloat4 a = Sub(o[1].z, o[2].y), b = Sub(o[2].x, o[0].z), cc = Sub(o[0].y, o[1].x);
  const Rig::SimdFloat4 p = Add(o[0].y, o[1].x), q = Add(o[0].z, o[2].x), r = Add(o[1].z, o[2].y);
  const Rig::SimdFloat4 one = One();
  const Rig::SimdFloat4 trace = Add(Add(m00, m11), m22);
  const Rig::SimdFloat4 useTrace = CmpGt(trace, zero);
  const Rig::SimdFloat4 pick1 = CmpGt(m11, m00);
  const Rig::SimdFloat4 pick2 = CmpGt(m22, Select(pick1, m11, m00));
  // _mm_andnot_ps(a, b) is (not a) and b.
  const Rig::SimdFloat4 noTrace = _mm_andnot_ps(useTrace, CmpEq(zero, zero));
  const Rig::SimdFloat4 case2 = _mm_and_ps(noTrace, pick2);
  const Rig::SimdFloat4 case1 = _mm_and_ps(noTrace, _mm_andnot_ps(pick2, pick1));
  const Rig::SimdFloat4 case0 = _mm_andnot_ps(pick1, _mm_andnot_ps(pick2, noTrace));
  Rig::SimdFloat4 radicand = Add(trace, one);
  radicand = Select(case0, Add(Sub(Sub(m00, m11), m22), one), radicand);
  radicand = Select(case1, Add(Sub(Sub(m11, m22), m00), one), radicand);
  radicand = Select(case2, Add(Sub(Sub(m22, m00), m11), one), radicand);
  const Rig::SimdFloat4 rs = RSqrtNR(radicand);
  const Rig::SimdFloat4 f = Mul(half, rs), big = Mul(Mul(half, radicand), rs);  // 0.5 / s and s / 2
  // (x, y, z, w) per case: trace (a, b, c, big) f; 0: (big, p, q, a); 1: (p, big, r, b); 2: (q, r, big, c).
  Rig::SoaQuaternion rot{Mul(a, f), Mul(b, f), Mul(cc, f), big};
  rot.x = Select(case0, big, Select(case1, Mul(p, f), Select(case2, Mul(q, f), rot.x)));
  rot.y = Select(case0, Mul(p, f), Select(case1, big, Select(case2, Mul(r, f), rot.y)));
  rot.z = Select(case0, Mul(q, f), Select(case1, Mul(r, f), Select(case2, big, rot.z)));
  rot.w = Select(case0, Mul(a, f), Select(case1, Mul(b, f), Select(case2, Mul(cc, f), rot.w)));

  out.translation = c[3];
  out.rotation = rot;
  out.scale = {scale[0], scale[1], scale[2]};

  const Rig::SimdFloat4 degenerate =
      _mm_or_ps(_mm_or_ps(CmpLe(len2[0], minAxis), CmpLe(len2[1], minAxis)),
                _mm_or_ps(CmpLe(len2[2], minAxis), CmpLe(yLen2, Mul(len2[2], minCross))));
  const int slow = MoveMask(degenerate);
  if (slow != 0)
    for (int lane = 0; lane < 4; ++lane)
      if (slow & (1 << lane)) DecomposeLane(m[lane], lane, out);
}

// `count` matrices (matrix i copied in by `load(i, m)`) decomposed into ⌈count / 4⌉ records;
// unused lanes of the last record are the identity.
template <class LoadMatrix>
void DecomposePose(size_t count, LoadMatrix load, std::span<Rig::SoaTransform> out) {
  const size_t groups = std::min(out.size(), (count + 3) / 4);
  const auto fill = [&](size_t g, Rig::Float4x4 (&m)[4]) {
    for (size_t lane = 0; lane < 4; ++lane) {
      const size_t i = 4 * g + lane;
      if (i < count)
        load(i, m[lane]);
      else
        m[lane] = Rig::Float4x4::Identity();
    }
  };
  size_t g = 0;
  for (; g + 2 <= groups; g += 2) {
    Rig::Float4x4 m0[4], m1[4];
    fill(g, m0);
    fill(g + 1, m1);
    DecomposeGroup(m0, out[g]);
    DecomposeGroup(m1, out[g + 1]);
  }
  for (; g < groups; ++g) {
    Rig::Float4x4 m[4];
    fill(g, m);
    DecomposeGroup(m, out[g]);
  }
}

// All 16 floats finite (x − x is 0 exactly for finite x, NaN otherwise).
inline bool IsFinite(const Rig::Float4x4& m) {
  using namespace Rig::simd;
  const Rig::SimdFloat4 zero = Zero();
  const auto finite = [zero](Rig::SimdFloat4 v) { return CmpEq(Sub(v, v), zero); };
  const Rig::SimdFloat4 ok = _mm_and_ps(_mm_and_ps(finite(m.cols[0]), finite(m.cols[1])),
                                        _mm_and_ps(finite(m.cols[2]), finite(m.cols[3])));
  return MoveMask(ok) == 0xF;
}

const RE::BSFixedString& UnequipEvent() {
  static const RE::BSFixedString name("AnimObjUnequip");
  return name;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Creation and destruction

Graph::Graph(RE::Actor* target) : actor(target), skeleton(Settings::GetSkeleton(target)) { CaptureLock(); }

std::shared_ptr<Graph> Graph::Create(RE::Actor* target) {
  if (target == nullptr) return nullptr;
  auto graph = std::make_shared<Graph>(target);
  const RE::TESObjectREFR::Loaded3DReadLock loaded = target->Lock3DForRead();
  if (loaded.Root() != nullptr) graph->OnSet3D(loaded.Root());
  return graph;
}

Graph::~Graph() {
  LeaveSync();
  // A request still queued would only load a file nobody receives.
  CancelPendingRequest();
  if (sequencer) {
    SequencerCancelRequest();
    // A script may wait for the end of every sequence it started, also one whose graph goes.
    PostSequenceEnded();
  }
  if (loadedData) Face::FaceAnimationRegistry::GetSingleton().Rekey(loadedData->faceKey, nullptr);
  RestoreEyeTargets();
  generator.reset();
  sequencer.reset();
  loadedData.reset();
}

void Graph::CaptureLock() {
  if (!actor) return;
  lockedCell = actor->GetParentCell();
  lockedRotation = actor->GetAngle();
  lockedPosition = actor->GetPosition();
}

void Graph::CreateLoadedData() {
  auto data = std::make_unique<LoadedData>();
  const size_t joints = static_cast<size_t>(skeleton->NumJoints());
  data->localMatrices.assign(joints, Rig::Float4x4::Identity());
  data->controlledJoints = skeleton->controlledJoints;
  data->pool.Reset((joints + 3) / 4, 4);
  data->gamePose = data->pool.Acquire();
  data->blendFrom = data->pool.Acquire();
  data->blendOutput = data->pool.Acquire();
  // The graph itself queues at most one event per transition; room for a few more from generators.
  data->events.reserve(8);
  if (Face::UsesEyeTargets(skeleton->name)) data->eyes = std::make_unique<Face::EyeTargetNodes>();
  loadedData = std::move(data);
}

GraphSetupInfo Graph::MakeSetupInfo() {
  GraphSetupInfo info;
  if (!loadedData) return info;
  // The generator is told the pose last written, and may use its setup to drop its output.
  MaterializeLastPose();
  LoadedData& d = *loadedData;
  info.localMatrices = d.localMatrices;
  if (d.root) {
    info.rootPreviousWorld = &d.root->previousWorld;
    info.rootWorld = &d.root->world;
  }
  info.gamePose = &d.gamePose;
  info.skeleton = skeleton.get();
  info.rootMotion = d.rootMotion.get();
  return info;
}

// ---------------------------------------------------------------------------------------------
// 3D

void Graph::OnSet3D(RE::NiAVObject* root) {
  if (WaitsForRaceSkeleton()) AdoptRaceSkeleton();
  nodes.clear();
  RestoreEyeTargets();
  SetHas3D(root != nullptr);
  if (root == nullptr) return;
  LoadedData& d = *loadedData;
  d.root = root;
  if (generator) generator->OnGraphSetup(MakeSetupInfo());
  std::span<const std::string> names;
  if (skeleton->data) names = skeleton->data->JointNames();
  nodes.reserve(names.size());
  for (const std::string& name : names) {
    RE::NiAVObject* node = root->GetObjectByName(name);
    nodes.push_back(node != nullptr ? &node->local : &d.scratchTransform);
  }
  if (d.eyes) {
    d.eyes->Lookup(root);
    SetFlag(EyeRedirectPending);
  }
  SetFlag(Actor3DChanged);
}

bool Graph::WaitsForRaceSkeleton() const {
  return actor && Settings::IsDefaultSkeleton(skeleton) && !Settings::IsDefaultSkeleton(Settings::GetSkeleton(actor.get()));
}

void Graph::AdoptRaceSkeleton() {
  if (loadedData) {
    // The awaited file was asked for the old skeleton: it is asked again for the new one.
    std::unique_ptr<FileID> awaited;
    if (HasFlag(LoadPending)) awaited = std::make_unique<FileID>(loadedData->pendingAnimation);
    RestoreEyeTargets();
    SetHas3D(false);
    if (awaited && savedAnimation && savedAnimation->file.empty()) savedAnimation = std::move(awaited);
  }
  skeleton = Settings::GetSkeleton(actor.get());
}

void Graph::OnSkeletonsLoaded() {
  if (HasFlag(HasGenerator | InTransition) || sequencer || !WaitsForRaceSkeleton()) return;
  if (!loadedData || !loadedData->root) {
    AdoptRaceSkeleton();
    return;
  }
  // Rebound to the same 3D: OnSet3D takes the skeleton first.
  const RE::NiPointer<RE::NiAVObject> root = loadedData->root;
  OnSet3D(root.get());
}

void Graph::SetHas3D(bool has3D) {
  if (has3D) {
    if (loadedData) return;
    SetFlag(NoActor3D, false);
    CreateLoadedData();
    if (savedAnimation && !savedAnimation->file.empty()) {
      loadedData->pendingTransitionTime = kRestartBlendSeconds;
      FileManager::GetSingleton().RequestAnimation(*savedAnimation, skeleton->name, weak_from_this());
    }
    savedAnimation.reset();
    // A sequence goes on at the phase it was in: the sequencer asks for that phase's file.
    if (sequencer) SequencerGraphLoaded();
    return;
  }
  if (savedAnimation) return;
  savedAnimation = std::make_unique<FileID>();
  // Under a sequence the generator plays a phase (or a play the sequence replaces): the sequencer
  // restarts its own phase, so no file of it is saved to start on its own.
  // The animation by its name too: a play of a file's second animation must not come back as its
  // first.
  if (generator && !sequencer) *savedAnimation = FileID(generator->GetSourceFile(), generator->GetSourceAnimation());
  generator.reset();
  // What was blending is abandoned with the state it blended; a flag left set would keep the graph
  // from ever falling idle.
  SetFlag(HasGenerator | InTransition, false);
  if (loadedData) {
    // The awaited file could never start now (its identity goes with LoadedData): withdraw it.
    CancelPendingRequest();
    Face::FaceAnimationRegistry::GetSingleton().Rekey(loadedData->faceKey, nullptr);
    loadedData.reset();
  }
  SetFlag(NoActor3D);
  SetFlag(PoseWritten, false);
  if (sequencer) SequencerGraphUnloaded();
  // The sequencer withdrew its request: nothing of it is awaited until the 3D returns.
  SetFlag(SequencerLoadPending, false);
}

void Graph::CancelPendingRequest() {
  if (!HasFlag(LoadPending) || !loadedData) return;
  FileManager::GetSingleton().CancelRequest(loadedData->pendingAnimation, weak_from_this());
  SetFlag(LoadPending, false);
}

void Graph::WithdrawPendingPlay() {
  CancelPendingRequest();
  if (savedAnimation) *savedAnimation = FileID();
}

// ---------------------------------------------------------------------------------------------
// Files

void Graph::LoadAndStart(const FileID& id, float transitionSeconds) {
  if (sequencer) DetachSequencer(false);
  if (loadedData) {
    // Before the request: the manager answers OnAnimationRequested inside it.
    loadedData->pendingTransitionTime = FiniteOrZero(transitionSeconds);
    FileManager::GetSingleton().RequestAnimation(id, skeleton->name, weak_from_this());
    return;
  }
  if (savedAnimation)
    *savedAnimation = id;
  else
    savedAnimation = std::make_unique<FileID>(id);
}

void Graph::OnAnimationRequested(const FileID& id) {
  if (!loadedData) return;
  if (sequencer && SequencerAwaits(id)) {
    SetFlag(SequencerLoadPending);
    return;
  }
  if (HasFlag(LoadPending)) {
    // A request for the same file again would give the same file: nothing to withdraw.
    if (loadedData->pendingAnimation != id)
      FileManager::GetSingleton().CancelRequest(loadedData->pendingAnimation, weak_from_this());
  } else {
    SetFlag(LoadPending);
  }
  loadedData->pendingAnimation = id;
}

void Graph::OnAnimationLoaded(const FileID& id, std::shared_ptr<IAnimationFile> file) {
  std::lock_guard lock(mutex);
  if (!loadedData) return;
  if (sequencer && SequencerTakesFile(id, file)) return;
  if (!HasFlag(LoadPending) || id != loadedData->pendingAnimation) return;
  SetFlag(LoadPending, false);
  if (!file) return;
  std::unique_ptr<Generator> next = file->CreateGenerator();
  // A file that plays nothing counts as a failed load rather than as a request to stop.
  if (next) StartTransition(std::move(next), loadedData->pendingTransitionTime);
}

void Graph::QueueEvent(RE::BSFixedString name, RE::BSFixedString payload) {
  if (!loadedData) return;
  loadedData->events.emplace_back(std::move(name), std::move(payload));
}

// ---------------------------------------------------------------------------------------------
// Transitions

void Graph::StartTransition(std::unique_ptr<Generator> next, float durationSeconds) {
  if (!loadedData) return;  // `next` goes with this frame
  // The current generator (holding the pose last written) is replaced or dropped below.
  MaterializeLastPose();
  LoadedData& d = *loadedData;
  const float duration = FiniteOrZero(durationSeconds);
  const bool requiresGamePose = next && next->RequiresGamePose();
  d.transitionElapsed = 0.f;
  d.transitionDuration = duration;

  TRANSITION_TYPE type;
  if (HasFlag(InTransition)) {
    SnapshotPose();
    type = next ? TRANSITION_TYPE::SnapshotToGenerator : TRANSITION_TYPE::TransitionToGame;
  } else if (HasFlag(HasGenerator)) {
    if (next) {
      SnapshotPose();
      type = TRANSITION_TYPE::SnapshotToGenerator;
    } else {
      type = TRANSITION_TYPE::GeneratorToGame;
    }
  } else {
    if (!next) return;
    type = TRANSITION_TYPE::GameToGenerator;
  }

  // The end actions capture only the graph (small enough to be stored without allocating).
  const auto dropGenerator = [this] {
    // On a frame without pose the last pose may still lie in the generator's buffer.
    MaterializeLastPose();
    generator.reset();
    SetFlag(HasGenerator, false);
  };
  switch (type) {
    case TRANSITION_TYPE::GameToGenerator:
      d.outgoingLayer = -1;
      d.incomingLayer = 0;
      gamePoseRequired = true;
      // The snapshot layer takes no part: a weight an earlier blend left there would fade toward
      // a stale pose.
      d.blendLayers[1].weight = 0.f;
      d.onTransitionEnd = [this, requiresGamePose] { gamePoseRequired = requiresGamePose; };
      break;
    case TRANSITION_TYPE::GeneratorToGame:
      d.outgoingLayer = 0;
      d.incomingLayer = -1;
      gamePoseRequired = true;
      d.blendLayers[1].weight = 0.f;
      d.onTransitionEnd = dropGenerator;
      break;
    case TRANSITION_TYPE::TransitionToGame:
      d.outgoingLayer = 1;
      d.incomingLayer = -1;
      gamePoseRequired = true;
      d.blendLayers[0].weight = 0.f;
      d.blendLayers[1].weight = 1.f;
      d.onTransitionEnd = dropGenerator;
      break;
    case TRANSITION_TYPE::SnapshotToGenerator:
      d.outgoingLayer = 1;
      d.incomingLayer = 0;
      gamePoseRequired = requiresGamePose;
      d.blendLayers[0].weight = 0.f;
      d.blendLayers[1].weight = 1.f;
      QueueEvent(UnequipEvent(), RE::BSFixedString());
      d.onTransitionEnd = nullptr;
      break;
  }

  if (generator) generator->OnDetach();
  SetFlag(InTransition);
  if (next) {
    generator = std::move(next);  // the previous generator (if any) is destroyed here
    SetRootMotionRequired(generator->RequiresRootMotion());
    generator->OnGraphSetup(MakeSetupInfo());
    if (generator->HasFaceAnimation()) {
      d.pendingTransitionTime = duration;
      AttachFace(true, duration);
      generator->SetFaceTarget(d.faceStub);
    } else {
      AttachFace(false, duration);
    }
    SetFlag(HasGenerator);
  } else {
    AttachFace(false, duration);
  }
}

void Graph::AdvanceTransition(float dtSeconds) {
  if (!loadedData) return;
  LoadedData& d = *loadedData;
  d.transitionElapsed += dtSeconds;
  // Written so that a NaN elapsed time ends the transition rather than keeping it forever.
  if (!(d.transitionElapsed < d.transitionDuration)) {
    if (d.onTransitionEnd) d.onTransitionEnd();
    SetFlag(InTransition, false);
    if (d.transitionDuration < kMinTransitionSeconds) d.transitionDuration = kMinTransitionSeconds;
    d.transitionElapsed = d.transitionDuration;
  }
}

float Graph::GetTransitionWeight() const {
  if (!loadedData || !(loadedData->transitionDuration > 0.f)) return 1.f;
  return Ease(loadedData->transitionElapsed / loadedData->transitionDuration);
}

// ---------------------------------------------------------------------------------------------
// Poses

void Graph::ReadGamePose() {
  if (!loadedData) return;
  LoadedData& d = *loadedData;
  // The node block is a Float4x4 whose column 3 holds (translation, uniform scale): the
  // decomposition reads only the translation of it, so w needs no replacing here.
  const size_t count = std::min(nodes.size(), d.localMatrices.size());
  DecomposePose(
      count, [this](size_t i, Rig::Float4x4& m) { std::memcpy(&m, nodes[i], sizeof(m)); }, d.gamePose.Span());
}

void Graph::SnapshotPose() {
  if (!loadedData) return;
  LoadedData& d = *loadedData;
  const std::span<Rig::SoaTransform> snapshot = d.blendFrom.Span();
  if (HasFlag(PoseWritten)) {
    MaterializeLastPose();
    DecomposePose(
        d.localMatrices.size(), [&d](size_t i, Rig::Float4x4& m) { m = d.localMatrices[i]; }, snapshot);
    return;
  }
  ReadGamePose();
  const std::span<Rig::SoaTransform> game = d.gamePose.Span();
  std::copy(game.begin(), game.end(), snapshot.begin());
}

void Graph::PrefetchPoseTargets() const {
  const LoadedData& d = *loadedData;
  const size_t count = std::min(d.localMatrices.size(), nodes.size());
  // In a crowd the actor's nodes are far out of cache: their lines are requested for writing now,
  // so that they arrive while the pose is sampled and composed instead of one by one at the writes.
  for (size_t i = 0; i < count; ++i) {
    const char* node = reinterpret_cast<const char*>(nodes[i]);
    __builtin_prefetch(node, 1, 3);
    __builtin_prefetch(node + sizeof(Rig::Float4x4) - 1, 1, 3);
  }
}

void Graph::ApplyPose(float /*dtSeconds*/, std::span<const Rig::SoaTransform> pose) {
  if (!loadedData) return;
  LoadedData& d = *loadedData;
  const size_t joints = d.localMatrices.size();
  if (joints < 2) {
    // A one-joint skeleton (the default one) only names the actor's root: never written. The flag
    // is set as after any pose, so a later snapshot reads localMatrices, not the game.
    SetFlag(PoseWritten);
    return;
  }
  const size_t count = std::min(joints, nodes.size());
  // Locals: a node write could alias the vectors' and the mask's members, reloaded otherwise.
  const RE::NiTransform* scratch = &d.scratchTransform;
  RE::NiTransform* const* targets = nodes.data();
  const OzzSkeleton::JointMask& controlled = d.controlledJoints;
  const auto write = [scratch, targets, &controlled](size_t i, const Rig::Float4x4& m) {
    RE::NiTransform* node = targets[i];
    if (node == scratch || !controlled[i] || !IsFinite(m)) return;
    std::memcpy(node, &m, sizeof(Rig::Float4x4));
  };
  const size_t groups = (joints + 3) / 4;
  if (!pose.empty() && pose.size() >= groups) {
    // Four matrices at a time through a buffer that stays in cache: in a crowd, a per-joint copy
    // kept in memory would cost as many cache misses as the node writes themselves. The copy is
    // composed only when asked for (MaterializeLastPose).
    for (size_t g = 0; 4 * g < count; ++g) {
      Rig::Float4x4 m[4];
      Rig::ComposeMatrices(pose[g], m);
      const size_t end = std::min(count, 4 * g + 4);
      for (size_t i = 4 * g; i < end; ++i) write(i, m[i - 4 * g]);
    }
    d.lastPose = pose.first(groups);
  } else {
    MaterializeLastPose();
    const Rig::Float4x4* matrices = d.localMatrices.data();
    for (size_t i = 0; i < count; ++i) write(i, matrices[i]);
  }
  SetFlag(PoseWritten);
  if (d.root) d.root->MarkForTransformUpdate();
}

void Graph::MaterializeLastPose() {
  if (!loadedData || loadedData->lastPose.empty()) return;
  LoadedData& d = *loadedData;
  const std::span<const Rig::SoaTransform> pose = d.lastPose;
  const size_t joints = d.localMatrices.size();
  const size_t fullGroups = joints / 4;
  Rig::Float4x4* out = d.localMatrices.data();
  for (size_t g = 0; g < fullGroups; ++g) Rig::ComposeMatrices(pose[g], out + 4 * g);
  if (4 * fullGroups < joints) {
    Rig::Float4x4 tail[4];
    Rig::ComposeMatrices(pose[fullGroups], tail);
    std::copy(tail, tail + (joints - 4 * fullGroups), out + 4 * fullGroups);
  }
  d.lastPose = {};
}

// ---------------------------------------------------------------------------------------------
// The frame

void Graph::Update(float dtSeconds, bool updatePose) {
  if (!loadedData) return;
  // The game posed the actor before this update only if the graph asked it to (the per-frame hook
  // reads the flag under `mutex`, just before the game's function).
  const bool gamePosed = updatePose && gamePoseRequired.load(std::memory_order_relaxed);
  if (HasFlag(EyeRedirectPending)) {
    ApplyEyeTargets();
    SetFlag(EyeRedirectPending, false);
  }
  if (HasFlag(Actor3DChanged)) {
    LoadedData& d = *loadedData;
    RE::BSFaceGenAnimationData* newKey = RE::GetFaceAnimationData(d.root.get());
    Face::FaceAnimationRegistry& registry = Face::FaceAnimationRegistry::GetSingleton();
    registry.Rekey(d.faceKey, newKey);
    d.faceKey = newKey;
    if (newKey != nullptr) registry.AddAnimatedFace(newKey);
    // A generator on its way out (a blend back to the game) keeps the face fading out: attached
    // again, the face would hold its last weights once the generator is gone.
    const bool blendingOut = HasFlag(InTransition) && d.incomingLayer < 0;
    if (generator && generator->HasFaceAnimation() && !blendingOut) {
      AttachFace(true, d.pendingTransitionTime);
      generator->SetFaceTarget(d.faceStub);
    }
    SetFlag(Actor3DChanged, false);
  }
  if (!generator) return;

  PrefetchPoseTargets();
  generator->Advance(dtSeconds);
  // Each step below may replace or destroy what the one before left: pointers are read afresh.
  if (sequencer) SequencerStep();
  if (syncInstance) SyncStep(dtSeconds);

  if (!updatePose) {
    if (HasFlag(InTransition)) AdvanceTransition(dtSeconds);
    ApplyPose(dtSeconds, {});
  } else if (generator) {
    if (gamePoseRequired.load(std::memory_order_relaxed)) ReadGamePose();
    if (loadedData->rootMotion) UpdateRootMotion(dtSeconds);
    // Generate may reuse or move (acquiring, the pool grows) the buffer the last pose lies in. A
    // clip always returns its whole buffer, whose pose replaces the last one below, and nothing
    // between needs it (a transition's end drops the generator before this frame's blend is
    // written). Another generator may return no pose, and the last one is then written again.
    if (generator->GetType() == GeneratorType::LinearClip)
      loadedData->lastPose = {};
    else
      MaterializeLastPose();
    const std::span<Rig::SoaTransform> out = generator->Generate(loadedData->pool, this);
    if (!HasFlag(InTransition)) {
      ApplyPose(dtSeconds, out);
    } else {
      // The end action may destroy the generator: its buffer stays in the pool's storage (nothing
      // acquires until the blend is done), and its weight is 0 by then.
      // A blend toward the game that began inside this update (a sequence's end) finds in the
      // nodes the graph's own last write, not a game pose: its first step waits for the next
      // frame, which the game poses. Held at weight 0, the game pose counts for nothing here.
      const bool holdFirstStep = !gamePosed && gamePoseRequired.load(std::memory_order_relaxed);
      if (!holdFirstStep) AdvanceTransition(dtSeconds);
      LoadedData& d = *loadedData;
      // Buffer addresses only now, after Generate's acquire.
      d.blendLayers[0].transform = out;
      d.blendLayers[1].transform = d.blendFrom.Span();
      const float m = GetTransitionWeight();
      if (d.outgoingLayer >= 0) d.blendLayers[static_cast<size_t>(d.outgoingLayer)].weight = 1.f - m;
      if (d.incomingLayer >= 0) d.blendLayers[static_cast<size_t>(d.incomingLayer)].weight = m;
      Rig::BlendingJob job;
      job.threshold = 1.f;
      job.layers = d.blendLayers;
      job.restPose = d.gamePose.Span();
      job.output = d.blendOutput.Span();
      job.Run();
      ApplyPose(dtSeconds, d.blendOutput.Span());
    }
  } else {
    ApplyPose(dtSeconds, {});
  }

  PushRootOutput(updatePose);
  loadedData->events.clear();
}

void Graph::PushRootOutput(bool poseUpdated) {
  if (!actor) return;
  if (!HasFlag(ControlsPosition)) {
    CaptureLock();
    return;
  }
  // The lock never drags the actor back across cells: a move elsewhere is taken as the new place.
  if (actor->GetParentCell() != lockedCell) CaptureLock();
  actor->SetAngleZ(lockedRotation.z);
  actor->SetPosition(lockedPosition);
  if (poseUpdated) {
    actor->SetPositionByAxis('X', lockedPosition.x);
    actor->SetPositionByAxis('Y', lockedPosition.y);
    actor->SetPositionByAxis('Z', lockedPosition.z);
    return;
  }
  Host::PostMainThreadTask([target = actor, position = lockedPosition] {
    if (RE::bhkCharacterController* controller = target ? target->GetCharController() : nullptr)
      controller->SetPosition(position);
  });
}

void Graph::DetachSequencer(bool transitionOut) {
  if (!sequencer) return;
  SequencerCancelRequest();
  sequencer.reset();
  SetFlag(SequencerLoadPending, false);
  if (transitionOut) StartTransition(nullptr, kSequenceEndBlendSeconds);
  PostSequenceEnded();
}

// ---------------------------------------------------------------------------------------------
// Face and eyes

void Graph::AttachFace(bool attach, float durationSeconds) {
  if (!loadedData) return;
  LoadedData& d = *loadedData;
  // A generator that stays current while the face fades out (a blend back to the game) keeps its
  // share of the stub and writes on: the fade goes from the clip's live weights.
  Face::AttachFace(d.faceStub, d.faceKey, attach, FiniteOrZero(durationSeconds));
}

void Graph::ApplyEyeTargets() {
  if (loadedData) Face::ApplyEyeTargets(loadedData->eyes.get());
}

void Graph::RestoreEyeTargets() {
  if (loadedData) Face::RestoreEyeTargets(loadedData->eyes.get());
}

// ---------------------------------------------------------------------------------------------
// Collaborators with files of their own.

void Graph::SequencerStep() { sequencer->Step(); }

bool Graph::SequencerAwaits(const FileID& id) const {
  return sequencer->HasRequestInFlight() && id == sequencer->awaitedFile;
}

bool Graph::SequencerTakesFile(const FileID& id, const std::shared_ptr<IAnimationFile>& file) {
  return sequencer->OnAnimationLoaded(id, file);
}

void Graph::SequencerGraphUnloaded() { sequencer->OnGraphUnloaded(); }

void Graph::SequencerGraphLoaded() { sequencer->OnGraphLoaded(); }

void Graph::SequencerCancelRequest() { sequencer->CancelRequest(); }

void Graph::PostSequenceEnded() { PostSequenceEvent(SequencePhaseChangeEvent{true, actor, 0, {}, session}); }

void Graph::SyncStep(float dtSeconds) {
  // A copy: the step may leave the group, and the group must outlive its own SyncGraph call.
  const std::shared_ptr<SyncInstance> group = syncInstance;
  // Captures two words, stored inside std::function without allocating.
  const bool synced = group->SyncGraph(
      this, [this, dtSeconds](Graph* owner, bool ownerUpdated) { FollowOwner(*owner, ownerUpdated, dtSeconds); });
  if (!synced) LeaveSync();
}

void Graph::FollowOwner(Graph& owner, bool ownerUpdated, float dtSeconds) {
  if (sequencer && owner.sequencer) {
    // A phase still loading on either side has no time to share this frame.
    if (sequencer->HasFlag(Sequencer::WaitingForPhaseFile) || owner.sequencer->HasFlag(Sequencer::WaitingForPhaseFile))
      return;
    if (sequencer->CurrentPhase() != owner.sequencer->CurrentPhase()) {
      sequencer->SetPhase(owner.sequencer->CurrentPhase());
      return;
    }
  }
  if (owner.lockedCell == lockedCell) {
    lockedRotation = owner.lockedRotation;
    lockedPosition = owner.lockedPosition;
  }
  // A paused owner (holding its last frame while its sequence blends back to the game, or waiting
  // for a file) has no time to share: its time plus the prediction lies past the end of the clip,
  // and taking it each frame made the follower wrap, and count a loop, every frame.
  if (owner.generator && generator && !owner.generator->paused) {
    // Before the owner's own step this frame, predict where its advance will take it.
    const float ownerDelta = ownerUpdated ? 0.f : dtSeconds * owner.generator->speed;
    generator->SyncTo(*owner.generator, ownerDelta, &owner);
  }
}

void Graph::SyncWithSelfAsOwner() {
  if (!syncInstance) syncInstance = std::make_shared<SyncInstance>();
  syncInstance->AddGraph(this, true);
}

void Graph::SyncTo(std::shared_ptr<SyncInstance> ownerGroup) {
  LeaveSync();
  syncInstance = std::move(ownerGroup);
  if (syncInstance) syncInstance->AddGraph(this, false);
}

void Graph::SyncTo(Graph& owner) {
  if (&owner == this) {
    // Its own group, which it leaves before it could join: it ends in none.
    LeaveSync();
    return;
  }
  std::shared_ptr<SyncInstance> ownerGroup;
  {
    std::lock_guard lock(owner.mutex);  // follower, then owner: the order of the sync step
    ownerGroup = owner.syncInstance;
  }
  SyncTo(std::move(ownerGroup));
}

void Graph::LeaveSync() {
  if (!syncInstance) return;
  syncInstance->RemoveGraph(this);
  syncInstance.reset();
}

// Runs before the new generator's OnGraphSetup, so its setup info carries the tracker. A tracker
// that already exists keeps its state.
void Graph::SetRootMotionRequired(bool required) {
  if (!loadedData) return;
  if (!required) {
    loadedData->rootMotion.reset();
  } else if (!loadedData->rootMotion) {
    loadedData->rootMotion = MakeOwned<Physics::RootMotionTracker>();
  }
}

void Graph::UpdateRootMotion(float dtSeconds) {
  LoadedData& d = *loadedData;
  if (!d.rootMotion) return;
  // Without a root the actor cannot have moved; time still runs.
  const Rig::Float4x4 still = Rig::Float4x4::Identity();
  const Rig::Float4x4& world = d.root ? d.root->world : still;
  const Rig::Float4x4& previousWorld = d.root ? d.root->previousWorld : still;
  d.rootMotion->Update(dtSeconds, world, previousWorld);
}

}  // namespace Animation
