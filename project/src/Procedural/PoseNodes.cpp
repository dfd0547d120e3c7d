/*
 * Turns the settings of graph nodes into clips, sampled poses and joint indices at load, and
 * evaluates those nodes to whole poses or single vectors. SetCustomValues does the name and file
 * lookups once, so Evaluate works with plain indices and returns either a buffer from the pool or
 * a PVector. Model-space work goes through ModelMatrix, which fills the one scratch array of the
 * graph instance, so a matrix it returns must be used before the next call on that instance. Clip
 * playback keeps its state in per-instance data: Evaluate stores the speed and samples the current
 * phase, and AdvanceTime moves the phase for a later evaluation.
 */
#include "Procedural/PoseNodes.h"

#include <cmath>
#include <string>
#include <utility>

#include "Animation/FileManager.h"
#include "Animation/Generator.h"
#include "Animation/OzzAnimation.h"
#include "Procedural/NodeFamilies.h"
#include "Procedural/PGraph.h"
#include "Procedural/PoseUtil.h"
#include "Rig/BlendingJob.h"
#include "Rig/SamplingJob.h"
#include "Rig/Skeleton.h"
#include "Settings/OzzSkeleton.h"

namespace Animation::Procedural {

namespace {

constexpr float kMinDurationSeconds = 1e-5f;

// Graph files name clips relative to their own folder; graphs never nest.
std::shared_ptr<IAnimationFile> LoadClip(const OzzSkeleton& skeleton, const std::filesystem::path& folder,
                                         const std::string& file) {
  // "../Animations/Idle.glb" from a graph folder names the same cache entry as the clip played
  // directly (as do spellings with a trailing slash); a path that would leave the data folder keeps
  // its leading ".." and is refused.
  std::string path = (folder / file).lexically_normal().generic_string();
  while (path.size() > 1 && path.back() == '/') path.pop_back();  // "b.glb/" opens b.glb: one entry
  const FileID id(path, "");
  // Callers cast the result with dynamic_pointer_cast, which keeps null as null, so a null result
  // and a file of the wrong kind are rejected by the same test.
  return FileManager::GetSingleton().GetAnimationNow(id, skeleton.name, true);
}

// Answers null both for a list that is too short and for a value of another type, so callers need
// one check. The pointer points into `values` and lives no longer than that storage.
template <class T>
const T* ValueAt(std::span<PValue> values, std::size_t index) {
  return index < values.size() ? std::get_if<T>(&values[index]) : nullptr;
}

// ["bone": String, flag: Bool], shared by the bone readers and writers.
bool ReadBoneAndFlag(std::span<PValue> values, const OzzSkeleton& skeleton, std::uint16_t* bone, bool* flag) {
  const auto* name = ValueAt<std::string>(values, 0);
  const auto* space = ValueAt<bool>(values, 1);
  // The null tests come first because the name is dereferenced for the lookup. `flag` is written
  // only once the bone is resolved, so a failed read leaves the caller's flag as it was.
  if (name == nullptr || space == nullptr || !ResolveBone(skeleton, *name, bone)) return false;
  *flag = *space;
  return true;
}

// Each SoA record holds four joints, so a pose of 17 records accepts joints 0 to 67 and refuses
// 68. Unused lanes in the last record pass too: the test protects the memory access, not the
// skeleton's joint count.
bool HasJoint(std::span<const Rig::SoaTransform> pose, int joint) {
  return joint >= 0 && static_cast<std::size_t>(joint) < pose.size() * 4;
}

// The model matrix of `joint` after computing the pose's matrices up to it; null when the
// instance's skeleton or scratch cannot hold it.
const Rig::Float4x4* ModelMatrix(PGraphInstance& instance, std::span<const Rig::SoaTransform> pose, int joint) {
  if (instance.skeleton == nullptr || joint < 0 || joint >= instance.skeleton->NumJoints() ||
      static_cast<std::size_t>(joint) >= instance.modelMatrices.size()) {
    return nullptr;
  }
  // The matrices are recomputed on each call because the scratch array may still hold those of
  // another node's pose. Work stops at `joint`, so later entries must not be read as belonging to
  // this pose.
  if (!ComputeModelMatrices(instance, pose, joint)) return nullptr;
  return &instance.modelMatrices[static_cast<std::size_t>(joint)];
}

// The caller chooses w because a Float3 has none; the position readers pass 0.
PVector ToVector(Rig::Float3 v, float w) { return {v.x, v.y, v.z, w}; }
PVector ToVector(Rig::Quaternion q) { return {q.x, q.y, q.z, q.w}; }

}  // namespace

// ---- anim

PNodeTypeInfo PFullAnimationNode::MakeTypeInfo() {
  // List positions matter: the inputs follow the order of the Slot enum, and the custom values
  // follow the indices SetCustomValues reads. Reordering a list here means changing those numbers
  // as well, which holds for the other MakeTypeInfo methods too.
  return {"anim",
          {{"speedMod", PValueType::Float, true}},
          {{"file", PValueType::String}, {"syncId", PValueType::UInt64}},
          PValueType::Pose,
          &MakeNode<PFullAnimationNode>};
}

bool PFullAnimationNode::SetCustomValues(std::span<PValue> values, const OzzSkeleton& skeleton,
                                         const std::filesystem::path& folder) {
  const auto* file = ValueAt<std::string>(values, 0);
  const auto* sync = ValueAt<std::uint64_t>(values, 1);
  if (file == nullptr || sync == nullptr) return false;
  // Set before the clip is loaded, so a failed load leaves the new syncId beside the previous
  // `animation` and `rate`.
  syncId = *sync;
  auto clip = std::dynamic_pointer_cast<const IBasicAnimation>(LoadClip(skeleton, folder, *file));
  if (!clip) return false;
  const float duration = clip->GetDuration();
  // A 2 s clip gets rate 0.5, so a step of 0.1 s moves the phase by 0.05. A clip of length 0 gets
  // rate 0, which avoids the division and keeps the phase finite.
  rate = duration > kMinDurationSeconds ? 1.f / duration : duration;
  animation = std::move(clip);
  return true;
}

// The sampling context belongs to the instance data and not to the node, because the node is const
// during playback and several instances may play it at different phases.
std::unique_ptr<PNodeInstanceData> PFullAnimationNode::CreateInstanceData() const {
  auto data = std::make_unique<InstanceData>();
  if (animation) data->context = animation->CreateContext();
  return data;
}

PValue PFullAnimationNode::Evaluate(PNodeInstanceData* data, PoseBufferPool& pool, PGraphInstance& instance) const {
  auto* state = static_cast<InstanceData*>(data);
  // An unconnected slot leaves speedMod alone, so it keeps its initial 0 or whatever Synchronize
  // copied in from another node.
  if (state != nullptr && instance.IsConnected(*this, kSpeedMod)) {
    state->speedMod = instance.InputFloat(*this, kSpeedMod);
  }
  PoseBufferHandle out = pool.Acquire();
  // Sampling uses the phase left by the last advance; the speed stored above does not affect this
  // pose. Without a clip or instance data the buffer goes out just as the pool supplied it.
  if (animation && state != nullptr) animation->SampleAnimation(state->phase, out.Span(), state->context.get());
  return out;
}

void PFullAnimationNode::AdvanceTime(PNodeInstanceData* data, float dt) const {
  auto* state = static_cast<InstanceData*>(data);
  if (state == nullptr) return;
  // With rate 0.5, dt 0.1 and speedMod 0, phase 0.98 gives x = 1.03: one wrap and a new phase of
  // 0.03. With speedMod -2, phase 0.02 gives x = -0.03, whose floor is -1, so the phase becomes
  // 0.97 and this counts as a loop too.
  const float x = (state->speedMod + 1.f) * dt * rate + state->phase;
  if (!std::isfinite(x)) {
    // A NaN phase would stick for good; keep the last good one. The wrap count is unknowable, so
    // report a loop as a NaN advance always has.
    state->looped = true;
    return;
  }
  // floor and not truncation, since truncating -0.03 would give 0 and leave a negative phase. A
  // long step may cross several whole numbers, and subtracting the floor removes them all at once.
  const float wraps = std::floor(x);
  float phase = x - wraps;
  // Just below a whole number backwards, x - floor(x) rounds up to 1: that is the start again.
  if (phase >= 1.f) phase = 0.f;
  state->phase = phase;
  // Overwritten by every advance, so a loop must be read through HasLooped before the next one.
  // Several wraps in one step still show as a single true.
  state->looped = wraps != 0.f;
}

// Both data objects must come from nodes of this type, since the casts are unchecked. The sampling
// context and `looped` are not copied; without an advance, `looped` still tells about this node's
// own last step.
void PFullAnimationNode::Synchronize(PNodeInstanceData* mine, PNodeInstanceData* other, float dt) const {
  auto* own = static_cast<InstanceData*>(mine);
  const auto* source = static_cast<const InstanceData*>(other);
  if (own == nullptr || source == nullptr) return;
  own->phase = source->phase;
  own->speedMod = source->speedMod;
  // The copy has to come first, so that the advance starts from the source's phase and speed but
  // uses this node's own rate. From phase 0.5 at normal speed, a 4 s clip with dt 0.1 lands on
  // 0.525. A dt that is zero, negative or NaN leaves the copied phase unchanged.
  if (dt > 0.f) AdvanceTime(own, dt);
}

float PFullAnimationNode::GetAnimationDuration() const { return animation ? animation->GetDuration() : 0.f; }

bool PFullAnimationNode::HasLooped(const PNodeInstanceData* data) const {
  const auto* state = static_cast<const InstanceData*>(data);
  return state != nullptr && state->looped;
}

// ---- pose

PNodeTypeInfo PStaticPoseNode::MakeTypeInfo() {
  return {"pose", {}, {{"file", PValueType::String}}, PValueType::Pose, &MakeNode<PStaticPoseNode>};
}

bool PStaticPoseNode::SetCustomValues(std::span<PValue> values, const OzzSkeleton& skeleton,
                                      const std::filesystem::path& folder) {
  const auto* file = ValueAt<std::string>(values, 0);
  if (file == nullptr) return false;
  // The cast asks for OzzAnimation, narrower than the IBasicAnimation that the "anim" node
  // accepts, because the sampling below needs the track data itself.
  const auto clip = std::dynamic_pointer_cast<const OzzAnimation>(LoadClip(skeleton, folder, *file));
  if (!clip || !clip->animation || clip->animation->NumTracks() == 0) return false;
  const Rig::Animation& animation = *clip->animation;
  // The job writes into this storage, so it must have its full size before `job.output` is set;
  // resizing it afterwards would leave the span dangling.
  pose.assign(static_cast<std::size_t>(animation.NumSoaTracks()), Rig::SoaTransform::Identity());
  // A local context is enough because the clip is sampled only once. `pose` keeps its own records,
  // so nothing refers to the clip after this method returns.
  Rig::SamplingContext context(animation.NumTracks());
  Rig::SamplingJob job;
  job.animation = &animation;
  job.context = &context;
  job.ratio = 0.f;
  job.output = pose;
  // If sampling fails, `pose` already has its new size and may hold identity records, but the
  // false result makes the load fail.
  return job.Run();
}

PValue PStaticPoseNode::Evaluate(PNodeInstanceData*, PoseBufferPool& pool, PGraphInstance&) const {
  PoseBufferHandle out = pool.Acquire();
  // CopyPose stops at the shorter side, so a clip with fewer tracks than the buffer has room for
  // leaves the remaining records as the pool supplied them.
  CopyPose(pose, out.Span());
  return out;
}

// ---- base_pose

PNodeTypeInfo PBasePoseNode::MakeTypeInfo() {
  return {"base_pose", {}, {}, PValueType::Pose, &MakeNode<PBasePoseNode>};
}

PValue PBasePoseNode::Evaluate(PNodeInstanceData*, PoseBufferPool& pool, PGraphInstance& instance) const {
  PoseBufferHandle out = pool.Acquire();
  // The game's pose is copied and not handed on directly, so the result is a pool buffer like that
  // of the other pose nodes and the game's data stays untouched.
  if (instance.gamePose != nullptr) CopyPose(instance.gamePose->Span(), out.Span());
  return out;
}

// ---- blends

PNodeTypeInfo PBlend1DNode::MakeTypeInfo() {
  return {"blend_1d",
          {{"1", PValueType::Pose}, {"2", PValueType::Pose}, {"val", PValueType::Float}},
          {},
          PValueType::Pose,
          &MakeNode<PBlend1DNode>};
}

PValue PBlend1DNode::Evaluate(PNodeInstanceData*, PoseBufferPool& pool, PGraphInstance& instance) const {
  const float value = instance.InputFloat(*this, kValue);
  PoseBufferHandle out = pool.Acquire();
  const std::span<const Rig::SoaTransform> first = instance.InputPose(*this, kFirst);
  // The two weights always add up to 1 apart from rounding: val 0.25 takes 0.25 of "1" and 0.75 of
  // "2". The layers are a local array that the job only refers to, so they must outlive Run.
  const Rig::BlendingLayer layers[2] = {{value, first, {}}, {1.f - value, instance.InputPose(*this, kSecond), {}}};
  Rig::BlendingJob job;
  job.threshold = 1.f;
  job.layers = layers;
  job.restPose = first;
  job.output = out.Span();
  job.Run();
  return out;
}

PNodeTypeInfo PAdditiveBlendNode::MakeTypeInfo() {
  return {"blend_add",
          {{"add", PValueType::Pose}, {"full", PValueType::Pose}, {"val", PValueType::Float}},
          {},
          PValueType::Pose,
          &MakeNode<PAdditiveBlendNode>};
}

PValue PAdditiveBlendNode::Evaluate(PNodeInstanceData*, PoseBufferPool& pool, PGraphInstance& instance) const {
  const float value = instance.InputFloat(*this, kValue);
  PoseBufferHandle out = pool.Acquire();
  const Rig::BlendingLayer additive[1] = {{value, instance.InputPose(*this, kAdd), {}}};
  Rig::BlendingJob job;
  job.threshold = 1.f;
  // No ordinary layers are set, so the rest pose "full" is the whole base on which the additive
  // layer is applied. Passing "add" through `layers` would mix the two poses instead.
  job.additiveLayers = additive;
  job.restPose = instance.InputPose(*this, kFull);
  job.output = out.Span();
  job.Run();
  return out;
}

// ---- local_to_model

PNodeTypeInfo PLocalToModelNode::MakeTypeInfo() {
  return {"local_to_model",
          {{"pose", PValueType::Pose}, {"vec", PValueType::Vector}},
          {{"parentBone", PValueType::String}},
          PValueType::Vector,
          &MakeNode<PLocalToModelNode>};
}

bool PLocalToModelNode::SetCustomValues(std::span<PValue> values, const OzzSkeleton& skeleton,
                                        const std::filesystem::path&) {
  const auto* name = ValueAt<std::string>(values, 0);
  return name != nullptr && ResolveBone(skeleton, *name, &parentBone);
}

PValue PLocalToModelNode::Evaluate(PNodeInstanceData*, PoseBufferPool&, PGraphInstance& instance) const {
  const PVector& point = instance.InputVector(*this, kVector);
  // The incoming w is ignored, as the input is taken to be a point. For an unrotated, unscaled
  // bone at (0, 1, 0), the point (0, 0, 2) becomes (0, 1, 2) with w 1.
  const Rig::Float4x4* m = ModelMatrix(instance, instance.InputPose(*this, kPose), parentBone);
  // This fallback has w 0, while an affine matrix gives w 1, so the two outcomes differ even when
  // the point itself is the origin.
  if (m == nullptr) return PVector{};
  namespace s = Rig::simd;
  // The full column sum, so that w comes out of the matrix too (1 for an affine one).
  const Rig::SimdFloat4 result = s::MAdd(
      m->cols[0], s::Splat(point.x),
      s::MAdd(m->cols[1], s::Splat(point.y), s::MAdd(m->cols[2], s::Splat(point.z), m->cols[3])));
  return PVector::From(result);
}

// ---- bone readers

PNodeTypeInfo PGetBonePositionNode::MakeTypeInfo() {
  return {"get_bone_pos",
          {{"input", PValueType::Pose}},
          {{"bone", PValueType::String}, {"ms", PValueType::Bool}},
          PValueType::Vector,
          &MakeNode<PGetBonePositionNode>};
}

bool PGetBonePositionNode::SetCustomValues(std::span<PValue> values, const OzzSkeleton& skeleton,
                                           const std::filesystem::path&) {
  return ReadBoneAndFlag(values, skeleton, &bone, &modelSpace);
}

PValue PGetBonePositionNode::Evaluate(PNodeInstanceData*, PoseBufferPool&, PGraphInstance& instance) const {
  const std::span<const Rig::SoaTransform> pose = instance.InputPose(*this, kInput);
  // Model space needs the matrices of the bone's ancestors, which ModelMatrix computes and checks
  // against skeleton and scratch size. The local branch reads one lane of the pose, so HasJoint is
  // the only check it needs.
  if (modelSpace) {
    const Rig::Float4x4* m = ModelMatrix(instance, pose, bone);
    return m != nullptr ? ToVector(MatrixTranslation(*m), 0.f) : PVector{};
  }
  return HasJoint(pose, bone) ? ToVector(GetJointTranslation(pose, bone), 0.f) : PVector{};
}

PNodeTypeInfo PGetBoneRotationNode::MakeTypeInfo() {
  return {"get_bone_rot",
          {{"pose", PValueType::Pose}},
          {{"bone", PValueType::String}, {"is_ms", PValueType::Bool}},
          PValueType::Vector,
          &MakeNode<PGetBoneRotationNode>};
}

bool PGetBoneRotationNode::SetCustomValues(std::span<PValue> values, const OzzSkeleton& skeleton,
                                           const std::filesystem::path&) {
  return ReadBoneAndFlag(values, skeleton, &bone, &modelSpace);
}

PValue PGetBoneRotationNode::Evaluate(PNodeInstanceData*, PoseBufferPool&, PGraphInstance& instance) const {
  const std::span<const Rig::SoaTransform> pose = instance.InputPose(*this, kPose);
  if (modelSpace) {
    const Rig::Float4x4* m = ModelMatrix(instance, pose, bone);
    // Going through MatrixRotation removes the scale that the ancestors' matrices carry, so the
    // quaternion holds rotation alone. The local branch returns the stored quaternion without
    // normalising it.
    return m != nullptr ? ToVector(MatrixRotation(*m)) : PVector{};
  }
  return HasJoint(pose, bone) ? ToVector(GetJointRotation(pose, bone)) : PVector{};
}

// ---- bone writers

namespace {
// The writers also need the parent, and refuse roots: a model-space write needs a parent frame,
// and local-space writes are refused alike so that the flag cannot make a graph loadable.
bool ReadWriterValues(std::span<PValue> values, const OzzSkeleton& skeleton, std::uint16_t* bone,
                      std::uint16_t* parent, bool* modelSpace) {
  // The bone must be resolved first because the parent lookup uses its index. When a root is
  // refused, `bone` and `modelSpace` have already been written but `parent` has not.
  if (!ReadBoneAndFlag(values, skeleton, bone, modelSpace)) return false;
  const int parentJoint = ParentOf(skeleton, *bone);
  if (parentJoint < 0) return false;
  *parent = static_cast<std::uint16_t>(parentJoint);
  return true;
}
}  // namespace

PNodeTypeInfo PSetBonePositionNode::MakeTypeInfo() {
  return {"set_bone_pos",
          {{"pose", PValueType::Pose}, {"position", PValueType::Vector}},
          {{"bone", PValueType::String}, {"is_ms", PValueType::Bool}},
          PValueType::Pose,
          &MakeNode<PSetBonePositionNode>};
}

bool PSetBonePositionNode::SetCustomValues(std::span<PValue> values, const OzzSkeleton& skeleton,
                                           const std::filesystem::path&) {
  return ReadWriterValues(values, skeleton, &bone, &parent, &modelSpace);
}

PValue PSetBonePositionNode::Evaluate(PNodeInstanceData*, PoseBufferPool& pool, PGraphInstance& instance) const {
  const Rig::Float3 position = instance.InputVector(*this, kPosition).Xyz();
  PoseBufferHandle out = pool.Acquire();
  const std::span<Rig::SoaTransform> pose = out.Span();
  // The copy comes before anything else, because both the single-bone write and the parent matrix
  // below work on this buffer. It also makes the early return for a missing joint yield the input
  // pose.
  CopyPose(instance.InputPose(*this, kPose), pose);
  if (!HasJoint(pose, bone)) return out;
  if (!modelSpace) {
    SetJointTranslation(pose, bone, position);
    return out;
  }
  // Only the parent's frame matters, and it depends on joints before it alone.
  const Rig::Float4x4* parentMatrix = ModelMatrix(instance, pose, parent);
  // For an unrotated, unscaled parent at (0, 1, 0), the model position (0, 1.5, 0) is stored as
  // the local translation (0, 0.5, 0). The bone's children keep their local values and so move
  // along with it in model space.
  if (parentMatrix != nullptr) SetJointTranslation(pose, bone, Rig::TransformPoint(Rig::Invert(*parentMatrix), position));
  return out;
}

PNodeTypeInfo PSetBoneRotationNode::MakeTypeInfo() {
  return {"set_bone_rot",
          {{"pose", PValueType::Pose}, {"rot", PValueType::Vector}},
          {{"bone", PValueType::String}, {"is_ms", PValueType::Bool}},
          PValueType::Pose,
          &MakeNode<PSetBoneRotationNode>};
}

bool PSetBoneRotationNode::SetCustomValues(std::span<PValue> values, const OzzSkeleton& skeleton,
                                           const std::filesystem::path&) {
  return ReadWriterValues(values, skeleton, &bone, &parent, &modelSpace);
}

PValue PSetBoneRotationNode::Evaluate(PNodeInstanceData*, PoseBufferPool& pool, PGraphInstance& instance) const {
  const Rig::Quaternion rotation = instance.InputVector(*this, kRotation).AsQuaternion();
  PoseBufferHandle out = pool.Acquire();
  const std::span<Rig::SoaTransform> pose = out.Span();
  CopyPose(instance.InputPose(*this, kPose), pose);
  if (!HasJoint(pose, bone)) return out;
  if (!modelSpace) {
    SetJointRotation(pose, bone, rotation);
    return out;
  }
  const Rig::Float4x4* parentMatrix = ModelMatrix(instance, pose, parent);
  // Model rotation is parent times local, so the local one is the parent's inverse times the
  // wanted rotation, in that order. The conjugate serves as the inverse because MatrixRotation
  // yields a unit quaternion for a regular matrix. If the parent is turned 90 degrees about Z and
  // the same rotation is wanted, the bone gets the identity.
  if (parentMatrix != nullptr) SetJointRotation(pose, bone, Rig::Conjugate(MatrixRotation(*parentMatrix)) * rotation);
  return out;
}

// ---- registration

void RegisterPoseNodes() {
  // The names in the trailing pairs, such as "syncId" here, repeat custom value names from
  // MakeTypeInfo, so a rename has to be made in both places.
  PNodeRegistry::Register(TypeInfoOf<PFullAnimationNode>(),
                          {"Plays an animation file (relative to the graph's folder) in a loop; speedMod adds to the "
                           "speed (0 normal, -1 frozen, -2 backwards); anim nodes of the same syncId keep in step "
                           "across graphs.",
                           {{"syncId", "0"}}});
  PNodeRegistry::Register(TypeInfoOf<PStaticPoseNode>(), {"The first frame of an animation file, held still."});
  PNodeRegistry::Register(TypeInfoOf<PBasePoseNode>(),
                          {"The pose the game's own animation gives the actor this frame."});
  PNodeRegistry::Register(TypeInfoOf<PBlend1DNode>(),
                          {"Mixes two poses: val 1 gives pose 1, val 0 gives pose 2, between them a blend."});
  PNodeRegistry::Register(TypeInfoOf<PAdditiveBlendNode>(),
                          {"Adds the difference that pose add makes on top of pose full, scaled by val."});
  PNodeRegistry::Register(TypeInfoOf<PLocalToModelNode>(),
                          {"Turns a point given in a bone's own frame into a point in the skeleton's model space."});
  PNodeRegistry::Register(TypeInfoOf<PGetBonePositionNode>(),
                          {"Reads a bone's position: in model space when ms is true, else relative to its parent.",
                           {{"ms", "true"}}});
  PNodeRegistry::Register(TypeInfoOf<PSetBonePositionNode>(),
                          {"Moves one bone to a position (in model space when is_ms is true); the rest of the pose "
                           "stays as it is.",
                           {{"is_ms", "true"}}});
  PNodeRegistry::Register(TypeInfoOf<PGetBoneRotationNode>(),
                          {"Reads a bone's rotation as a quaternion: in model space when is_ms is true, else "
                           "relative to its parent.",
                           {{"is_ms", "true"}}});
  PNodeRegistry::Register(TypeInfoOf<PSetBoneRotationNode>(),
                          {"Turns one bone to a rotation quaternion (in model space when is_ms is true); the rest "
                           "of the pose stays as it is.",
                           {{"is_ms", "true"}}});
}

}  // namespace Animation::Procedural
