/*
 * Implements the graph nodes that produce numbers and vectors. SetCustomValues stores a node's
 * parameters, and Evaluate then combines them with inputs read through the graph instance and with
 * the per-play state it is handed. The two filters only note the time step in AdvanceTime and
 * apply it in Evaluate, while the random walk does its phase changes and draws in AdvanceTime and
 * is merely read by Evaluate. A new step therefore has to be given to AdvanceTime before the
 * Evaluate that should show it.
 */
#include "Procedural/ValueNodes.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <random>
#include <utility>

#include "Procedural/NodeFamilies.h"
#include "Procedural/PGraph.h"
#include "Util/Ascii.h"

namespace Animation::Procedural {

namespace {

constexpr PValueType kFloat = PValueType::Float;
constexpr PValueType kVector = PValueType::Vector;

// One sequence for every "smooth_rand" of the process; the lock keeps a node's three draws
// consecutive even when several actors update at once.
struct RandomSource {
  std::mutex mutex;
  std::mt19937 engine;  // default seed 5489
};

// The function-local static is built on first use, and C++ makes that construction thread-safe.
// Draw and ResetRandomForTesting both reach the engine through here and take its mutex themselves.
RandomSource& Random() {
  static RandomSource source;
  return source;
}

// 24 high bits of one 32-bit output: exactly representable, in [0, 1).
float ToUnit(std::uint32_t u) { return static_cast<float>(u >> 8) * (1.f / 16777216.f); }

// N is deduced from the caller's array, so the array's length decides how many engine outputs are
// consumed. Changing a length shifts every later draw in the process.
template <std::size_t N>
void Draw(float (&out)[N]) {
  RandomSource& source = Random();
  std::lock_guard lock(source.mutex);
  for (float& r : out) r = ToUnit(static_cast<std::uint32_t>(source.engine()));
}

// The cast is unchecked: data must be non-null and come from the CreateInstanceData of the same
// Node type.
template <class Node>
typename Node::InstanceData& StateOf(PNodeInstanceData* data) {
  return *static_cast<typename Node::InstanceData*>(data);
}

// Quaternion multiplication does not commute, so a must stay on the left; swapping the arguments
// would apply the two rotations in the opposite order.
PVector Hamilton(const PVector& a, const PVector& b) {
  const Rig::Quaternion q = a.AsQuaternion() * b.AsQuaternion();
  return {q.x, q.y, q.z, q.w};
}

// The slots named "1" and "2" are read as input indices 0 and 1 by the Evaluate methods. The empty
// list means these types take no custom values.
PNodeTypeInfo TwoVectorType(std::string_view typeName, std::unique_ptr<PNode> (*factory)()) {
  return {typeName, {{"1", kVector}, {"2", kVector}}, {}, kVector, factory};
}

}  // namespace

std::uint64_t Fnv1a64(std::string_view text) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (const char c : text) {
    // The cast stops a byte of 0x80 or above from being sign-extended where char is signed, which
    // would flip the upper 56 bits of the hash. The multiplication wraps modulo 2^64, as unsigned
    // arithmetic defines.
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ull;
  }
  return hash;
}

// Only the engine is reset. Walks already running keep their phase and values, so a repeatable
// test also needs fresh instances.
void ResetRandomForTesting() {
  RandomSource& source = Random();
  std::lock_guard lock(source.mutex);
  source.engine.seed(std::mt19937::default_seed);
}

// ---- constants and construction

PNodeTypeInfo PFixedValueNode::MakeTypeInfo() {
  // The position in this list is the index SetCustomValues reads, here values[0]; the two must be
  // changed together, and the same holds for the other types below.
  return {"fixed_val", {}, {{"val", kFloat}}, kFloat, &MakeNode<PFixedValueNode>};
}

PValue PFixedValueNode::Evaluate(PNodeInstanceData*, PoseBufferPool&, PGraphInstance&) const { return value; }

bool PFixedValueNode::SetCustomValues(std::span<PValue> values, const OzzSkeleton&, const std::filesystem::path&) {
  if (values.size() < 1) return false;
  // std::get throws when the entry holds another type, so the caller must supply values of the
  // declared types, not just enough of them.
  value = std::get<float>(values[0]);
  return true;
}

PNodeTypeInfo PFixedVectorNode::MakeTypeInfo() {
  return {"fixed_vec", {}, {{"x", kFloat}, {"y", kFloat}, {"z", kFloat}, {"w", kFloat}}, kVector,
          &MakeNode<PFixedVectorNode>};
}

PValue PFixedVectorNode::Evaluate(PNodeInstanceData*, PoseBufferPool&, PGraphInstance&) const { return vector; }

bool PFixedVectorNode::SetCustomValues(std::span<PValue> values, const OzzSkeleton&, const std::filesystem::path&) {
  // The length is tested before anything is written, so a refused list leaves the vector as it
  // was.
  if (values.size() < 4) return false;
  vector = {std::get<float>(values[0]), std::get<float>(values[1]), std::get<float>(values[2]),
            std::get<float>(values[3])};
  return true;
}

PNodeTypeInfo PMakeVectorNode::MakeTypeInfo() {
  return {"make_vec", {{"x", kFloat}, {"y", kFloat}, {"z", kFloat}, {"w", kFloat}}, {}, kVector,
          &MakeNode<PMakeVectorNode>};
}

PValue PMakeVectorNode::Evaluate(PNodeInstanceData*, PoseBufferPool&, PGraphInstance& instance) const {
  // Indices 0 to 3 follow the slot order x, y, z, w declared in MakeTypeInfo.
  return PVector{instance.InputFloat(*this, 0), instance.InputFloat(*this, 1), instance.InputFloat(*this, 2),
                 instance.InputFloat(*this, 3)};
}

// ---- component-wise arithmetic

PNodeTypeInfo PAddVectorsNode::MakeTypeInfo() { return TwoVectorType("add_vecs", &MakeNode<PAddVectorsNode>); }
PNodeTypeInfo PSubtractVectorsNode::MakeTypeInfo() { return TwoVectorType("sub_vecs", &MakeNode<PSubtractVectorsNode>); }
PNodeTypeInfo PMultiplyVectorsNode::MakeTypeInfo() { return TwoVectorType("mult_vecs", &MakeNode<PMultiplyVectorsNode>); }
PNodeTypeInfo PDivideVectorsNode::MakeTypeInfo() { return TwoVectorType("div_vecs", &MakeNode<PDivideVectorsNode>); }

PValue PAddVectorsNode::Evaluate(PNodeInstanceData*, PoseBufferPool&, PGraphInstance& instance) const {
  return PVector::From(Rig::simd::Add(instance.InputVector(*this, 0).Load(), instance.InputVector(*this, 1).Load()));
}
PValue PSubtractVectorsNode::Evaluate(PNodeInstanceData*, PoseBufferPool&, PGraphInstance& instance) const {
  return PVector::From(Rig::simd::Sub(instance.InputVector(*this, 0).Load(), instance.InputVector(*this, 1).Load()));
}
PValue PMultiplyVectorsNode::Evaluate(PNodeInstanceData*, PoseBufferPool&, PGraphInstance& instance) const {
  return PVector::From(Rig::simd::Mul(instance.InputVector(*this, 0).Load(), instance.InputVector(*this, 1).Load()));
}
PValue PDivideVectorsNode::Evaluate(PNodeInstanceData*, PoseBufferPool&, PGraphInstance& instance) const {
  // The w lane is divided too: two inputs that both carry w 0 give NaN there (0 / 0) even when x,
  // y and z divide normally.
  return PVector::From(Rig::simd::Div(instance.InputVector(*this, 0).Load(), instance.InputVector(*this, 1).Load()));
}

// ---- quaternion products

PNodeTypeInfo PAddRotationVectorsNode::MakeTypeInfo() {
  return TwoVectorType("add_rot_vecs", &MakeNode<PAddRotationVectorsNode>);
}
PNodeTypeInfo PSubtractRotationVectorsNode::MakeTypeInfo() {
  return TwoVectorType("sub_rot_vecs", &MakeNode<PSubtractRotationVectorsNode>);
}

PValue PAddRotationVectorsNode::Evaluate(PNodeInstanceData*, PoseBufferPool&, PGraphInstance& instance) const {
  return Hamilton(instance.InputVector(*this, 0), instance.InputVector(*this, 1));
}
PValue PSubtractRotationVectorsNode::Evaluate(PNodeInstanceData*, PoseBufferPool&, PGraphInstance& instance) const {
  const PVector& b = instance.InputVector(*this, 1);
  // Negating x, y and z gives the conjugate, which equals the inverse only for a unit quaternion.
  // If input 2 has length 2, the result is 4 times as long as a true inverse would give.
  return Hamilton(instance.InputVector(*this, 0), PVector{-b.x, -b.y, -b.z, b.w});
}

// ---- range mapping

PNodeTypeInfo PTransformRangeNode::MakeTypeInfo() {
  return {"transform_range",
          {{"input", kFloat}},
          {{"oldMin", kFloat}, {"oldMax", kFloat}, {"newMin", kFloat}, {"newMax", kFloat}},
          kFloat,
          &MakeNode<PTransformRangeNode>};
}

bool PTransformRangeNode::SetCustomValues(std::span<PValue> values, const OzzSkeleton&, const std::filesystem::path&) {
  if (values.size() < 4) return false;
  oldMin = std::get<float>(values[0]);
  const float oldMax = std::get<float>(values[1]);
  newMin = std::get<float>(values[2]);
  newMax = std::get<float>(values[3]);
  // The slope is computed once here, which is why oldMax is not kept as a member. Mapping 0..10
  // onto 100..200 gives a scale of 10.
  scale = (newMax - newMin) / (oldMax - oldMin);
  return true;
}

PValue PTransformRangeNode::Evaluate(PNodeInstanceData*, PoseBufferPool&, PGraphInstance& instance) const {
  // With 0..10 mapped onto 100..200, input 3 gives 130, input 12 gives 220 and is cut to 200, and
  // input -1 gives 90 and is raised to 100. A NaN fails both comparisons below and is returned
  // unchanged.
  const float mapped = (instance.InputFloat(*this, 0) - oldMin) * scale + newMin;
  float v = mapped;
  if (newMin > v) v = newMin;
  if (mapped > newMax) v = newMax;  // last, and against the unclamped value: a reversed range ends high
  return v;
}

// ---- filters

PNodeTypeInfo PSmoothValNode::MakeTypeInfo() {
  return {"smooth_val", {{"input", kFloat}}, {{"percent", kFloat}}, kFloat, &MakeNode<PSmoothValNode>};
}

std::unique_ptr<PNodeInstanceData> PSmoothValNode::CreateInstanceData() const { return std::make_unique<InstanceData>(); }

bool PSmoothValNode::SetCustomValues(std::span<PValue> values, const OzzSkeleton&, const std::filesystem::path&) {
  if (values.size() < 1) return false;
  // The limits keep the filter moving towards its input at any step of up to one second. At 0 the
  // value stays at the first input it saw.
  percent = std::clamp(std::get<float>(values[0]), 0.f, 1.f);
  return true;
}

// A clip played backwards (a negative speed) still lets time pass for a filter: a negative step
// would push the value away from its input, faster every frame, until it overflowed.
void PSmoothValNode::AdvanceTime(PNodeInstanceData* data, float dt) const {
  // The step is overwritten, not added up: of two calls before one Evaluate, only the second
  // counts. Each Evaluate applies the stored step again.
  StateOf<PSmoothValNode>(data).dt = std::fabs(dt);
}

PValue PSmoothValNode::Evaluate(PNodeInstanceData* data, PoseBufferPool&, PGraphInstance& instance) const {
  InstanceData& state = StateOf<PSmoothValNode>(data);
  const float x = instance.InputFloat(*this, 0);
  // A value that is not finite (an input that was for a frame) would never come back to a finite
  // input: the filter starts again from the input, as on its first evaluation.
  if (!state.started || !std::isfinite(state.value)) {
    // Starting at the input avoids a visible glide from the initial 0 when the graph begins to
    // play.
    state.started = true;
    state.value = x;
  } else {
    // With percent 0.5 and a step of 0.1 s the factor is 0.05, so from 0 towards a constant 10 the
    // value goes to 0.5, then 0.975, with each step smaller than the last.
    state.value = std::lerp(state.value, x, state.dt * percent);
  }
  return state.value;
}

PNodeTypeInfo PLimitROCNode::MakeTypeInfo() {
  return {"limit_roc", {{"input", kFloat}}, {{"roc", kFloat}}, kFloat, &MakeNode<PLimitROCNode>};
}

std::unique_ptr<PNodeInstanceData> PLimitROCNode::CreateInstanceData() const { return std::make_unique<InstanceData>(); }

bool PLimitROCNode::SetCustomValues(std::span<PValue> values, const OzzSkeleton&, const std::filesystem::path&) {
  if (values.size() < 1) return false;
  // A negative rate becomes 0, which keeps -m at or below m in Evaluate. With 0 as the first
  // argument, std::max also returns 0 for NaN.
  roc = std::max(0.f, std::get<float>(values[0]));
  return true;
}

// As "smooth_val": backwards, the value still follows its input.
void PLimitROCNode::AdvanceTime(PNodeInstanceData* data, float dt) const {
  StateOf<PLimitROCNode>(data).dt = std::fabs(dt);
}

PValue PLimitROCNode::Evaluate(PNodeInstanceData* data, PoseBufferPool&, PGraphInstance& instance) const {
  InstanceData& state = StateOf<PLimitROCNode>(data);
  const float x = instance.InputFloat(*this, 0);
  // As "smooth_val": a value that is not finite starts again from the input.
  if (!state.started || !std::isfinite(state.value)) {
    state.started = true;
    state.value = x;
    return x;
  }
  const float d = x - state.value;
  // With roc 2 and a step of 0.25 s, m is 0.5, so a value of 1 following an input of 3 moves
  // through 1.5, 2 and 2.5 to 3. Once the distance is within m the step is the distance itself, so
  // the value lands on the input without passing it.
  const float m = state.dt * roc;
  float step = d;
  if (d < -m) step = -m;
  if (d > m) step = m;
  state.value += step;
  return state.value;
}

// ---- smoothed random walk

PNodeTypeInfo PSmoothedRandNode::MakeTypeInfo() {
  return {"smooth_rand",
          {},
          {{"dur_min", kFloat},
           {"dur_max", kFloat},
           {"diff_min", kFloat},
           {"diff_max", kFloat},
           {"delay_min", kFloat},
           {"delay_max", kFloat},
           {"edge", kFloat},
           {"syncId", PValueType::UInt64}},
          kFloat,
          &MakeNode<PSmoothedRandNode>};
}

std::unique_ptr<PNodeInstanceData> PSmoothedRandNode::CreateInstanceData() const {
  return std::make_unique<InstanceData>();
}

bool PSmoothedRandNode::SetCustomValues(std::span<PValue> values, const OzzSkeleton&, const std::filesystem::path&) {
  if (values.size() < 8) return false;
  // The floor of 0.1 keeps Evaluate from dividing by a zero duration. It is applied before the
  // swap, so 2 and 0 become 2 and 0.1, then the range 0.1..2.
  durMin = std::max(std::get<float>(values[0]), 0.1f);
  durMax = std::max(std::get<float>(values[1]), 0.1f);
  if (durMin > durMax) std::swap(durMin, durMax);
  diffMin = std::get<float>(values[2]);
  diffMax = std::get<float>(values[3]);
  if (diffMin > diffMax) std::swap(diffMin, diffMax);
  delayMin = std::get<float>(values[4]);
  delayMax = std::get<float>(values[5]);
  if (delayMin > delayMax) std::swap(delayMin, delayMax);
  edge = std::get<float>(values[6]);
  // The lower limit keeps the divisions by edge in AdvanceTime away from zero, and the upper one
  // keeps the two bands from meeting: at 0.49 they end at 0.49 and 0.51.
  if (edge < 0.01f) edge = 0.01f;
  if (edge > 0.49f) edge = 0.49f;
  syncId = std::get<std::uint64_t>(values[7]);
  return true;
}

// Drives the walk as two alternating phases, hold and transition. A call ends at most one phase,
// however long the step, and draws random numbers only when it does.
void PSmoothedRandNode::AdvanceTime(PNodeInstanceData* data, float dt) const {
  InstanceData& state = StateOf<PSmoothedRandNode>(data);
  // Backwards (a negative speed) the walk goes on as forwards: a negative step would end its
  // phase every frame, and the value would jump by a whole step every other frame.
  state.elapsed += std::fabs(dt);
  // Stated as the condition for staying in the phase, so a NaN elapsed fails it, falls through and
  // is reset to 0 below.
  if (state.elapsed >= 0.f && state.elapsed <= state.duration) return;
  state.elapsed = 0.f;  // the overshoot is dropped, not carried into the next phase
  if (!state.holding) {
    float r[1];
    Draw(r);
    // The draw lies in [0, 1), so the delay starts at delayMin and stays within the range. Delays
    // are not raised to a minimum; a zero or negative one makes the hold end on the next call with
    // a non-zero step.
    state.duration = r[0] * (delayMax - delayMin) + delayMin;
    state.holding = true;
    // The target just reached becomes the start of the next transition; without this the value
    // would jump back when that transition begins.
    state.from = state.to;
    return;
  }
  // The three draws are, in order, the duration, the size of the step and its direction.
  float r[3];
  Draw(r);
  state.duration = r[0] * (durMax - durMin) + durMin;
  state.holding = false;
  const float step = r[1] * (diffMax - diffMin) + diffMin;
  float c = state.to;
  // Near either end the chance of stepping back towards the middle grows linearly to certainty.
  float up = 0.5f;
  // With edge 0.2 and c at 0.05, up is 0.15 / 0.2 * 0.5 + 0.5 = 0.875. At 0 it reaches 1, which
  // beats every draw because draws stay below 1.
  if (c < edge) {
    up = (edge - c) / edge * 0.5f + 0.5f;
  } else if (c > 1.f - edge) {
    // The mirror case: with edge 0.2 and c at 0.95, up is 0.5 - 0.15 / 0.2 * 0.5 = 0.125, so seven
    // times in eight the walk steps down.
    up = 0.5f - (c - (1.f - edge)) / edge * 0.5f;
  }
  c = (up > r[2]) ? c + step : c - step;
  // A step that would leave the range stops at its end, so a move can be shorter than diffMin.
  if (c >= 1.f) c = 1.f;
  else if (c <= 0.f) c = 0.f;
  state.to = c;
}

PValue PSmoothedRandNode::Evaluate(PNodeInstanceData* data, PoseBufferPool&, PGraphInstance&) const {
  const InstanceData& state = StateOf<PSmoothedRandNode>(data);
  // During a hold the value is the last target, which is also the 0.5 of a new instance.
  if (state.holding) return state.to;
  if (state.elapsed == 0.f) return state.from;
  // AdvanceTime ends a phase once elapsed passes duration, so t stays at or below 1 here.
  const float t = state.elapsed / state.duration;
  float e;
  // Cubic ease in and out; both halves give 0.5 at t = 0.5, so they join without a jump. Going
  // from 0.4 to 0.6, t = 0.25 gives e = 0.0625 and the value 0.4125, and t = 0.75 gives e = 0.9375
  // and 0.5875.
  if (t < 0.5f) {
    e = 4.f * t * t * t;
  } else {
    const float u = 2.f - 2.f * t;
    e = 1.f - u * u * u / 2.f;
  }
  return std::lerp(state.from, state.to, e);
}

// Both pointers must hold this node type's state. The parameters are not copied.
void PSmoothedRandNode::Synchronize(PNodeInstanceData* mine, PNodeInstanceData* other, float dt) const {
  InstanceData& state = StateOf<PSmoothedRandNode>(mine);
  const InstanceData& source = StateOf<PSmoothedRandNode>(other);
  state.duration = source.duration;
  state.elapsed = source.elapsed;
  state.from = source.from;
  state.holding = source.holding;
  state.to = source.to;
  // If this step ends the copied phase, the next one is drawn here with this node's own ranges,
  // and the two walks part from then on.
  if (dt > 0.f) AdvanceTime(mine, dt);
}

// ---- variables

PNodeTypeInfo PVariableNode::MakeTypeInfo() {
  return {"var", {}, {{"name", PValueType::String}, {"defVal", kFloat}}, kFloat, &MakeNode<PVariableNode>};
}

bool PVariableNode::SetCustomValues(std::span<PValue> values, const OzzSkeleton&, const std::filesystem::path&) {
  if (values.size() < 2) return false;
  // Lowering the case before hashing gives "Speed" and "speed" the same syncId.
  name = Util::ToLowerAscii(std::get<std::string>(values[0]));
  defaultValue = std::get<float>(values[1]);
  syncId = Fnv1a64(name);
  return true;
}

std::unique_ptr<PNodeInstanceData> PVariableNode::CreateInstanceData() const {
  auto data = std::make_unique<InstanceData>();
  // The default is copied when the instance is created, so SetCustomValues has to run first.
  data->value = defaultValue;
  return data;
}

PValue PVariableNode::Evaluate(PNodeInstanceData* data, PoseBufferPool&, PGraphInstance&) const {
  return StateOf<PVariableNode>(data).value;
}

// The time step is ignored because a variable has no motion of its own; the other instance's
// current value is simply taken over.
void PVariableNode::Synchronize(PNodeInstanceData* mine, PNodeInstanceData* other, float) const {
  StateOf<PVariableNode>(mine).value = StateOf<PVariableNode>(other).value;
}

float PVariableNode::GetValue(const PNodeInstanceData* data) const {
  return static_cast<const InstanceData*>(data)->value;
}

// The method can be const because the number lives in the instance's data, not in the shared node:
// other instances of the graph keep their values, and this one's next Evaluate returns the new
// number.
void PVariableNode::SetValue(PNodeInstanceData* data, float newValue) const {
  static_cast<InstanceData*>(data)->value = newValue;
}

// ---- registration

void RegisterValueNodes() {
  // The order of these calls is the order in which PNodeRegistry::All lists the types. The pairs
  // name custom values from each type's MakeTypeInfo, so renaming one there means renaming it
  // here.
  PNodeRegistry::Register(TypeInfoOf<PFixedValueNode>(), {"A constant number.", {{"val", "0"}}});
  PNodeRegistry::Register(TypeInfoOf<PFixedVectorNode>(),
                          {"A constant vector (a quaternion when it is a rotation: w 1 is no turn).",
                           {{"x", "0"}, {"y", "0"}, {"z", "0"}, {"w", "1"}}});
  PNodeRegistry::Register(TypeInfoOf<PMakeVectorNode>(), {"A vector built from four numbers."});
  PNodeRegistry::Register(TypeInfoOf<PAddVectorsNode>(), {"1 + 2, component by component."});
  PNodeRegistry::Register(TypeInfoOf<PSubtractVectorsNode>(), {"1 - 2, component by component."});
  PNodeRegistry::Register(TypeInfoOf<PMultiplyVectorsNode>(), {"1 x 2, component by component."});
  PNodeRegistry::Register(TypeInfoOf<PDivideVectorsNode>(), {"1 / 2, component by component."});
  PNodeRegistry::Register(TypeInfoOf<PAddRotationVectorsNode>(),
                          {"Rotation 2 followed by rotation 1 (the quaternion product 1 x 2)."});
  PNodeRegistry::Register(TypeInfoOf<PSubtractRotationVectorsNode>(),
                          {"Rotation 1 with rotation 2 taken away (1 x the conjugate of 2)."});
  PNodeRegistry::Register(TypeInfoOf<PTransformRangeNode>(),
                          {"Maps input from oldMin..oldMax onto newMin..newMax, clamped to the new range.",
                           {{"oldMin", "0"}, {"oldMax", "1"}, {"newMin", "0"}, {"newMax", "1"}}});
  PNodeRegistry::Register(TypeInfoOf<PSmoothValNode>(),
                          {"Follows its input smoothly, covering the fraction percent of the remaining distance "
                           "per second.",
                           {{"percent", "1"}}});
  PNodeRegistry::Register(TypeInfoOf<PLimitROCNode>(),
                          {"Follows its input at no more than roc units per second.", {{"roc", "1"}}});
  // With these numbers a walk at 0.5 moves to somewhere between 0.2 and 0.4 or between 0.6 and
  // 0.8, up or down with equal chance, because 0.5 lies outside both edge bands.
  PNodeRegistry::Register(TypeInfoOf<PSmoothedRandNode>(),
                          {"A random walk between 0 and 1: it holds for a random delay, then eases by a random "
                           "step over a random duration (seconds); edge keeps it away from 0 and 1.",
                           {{"dur_min", "0.5"},
                            {"dur_max", "1"},
                            {"diff_min", "0.1"},
                            {"diff_max", "0.3"},
                            {"delay_min", "0"},
                            {"delay_max", "0.5"},
                            {"edge", "0.2"},
                            {"syncId", "0"}}});
  // Only defVal is given a text here; the variable's name has none.
  PNodeRegistry::Register(TypeInfoOf<PVariableNode>(),
                          {"A number that scripts and commands set by name while the graph plays (names ignore "
                           "letter case); defVal until then.",
                           {{"defVal", "0"}}});
}

}  // namespace Animation::Procedural
