/*
 * Records the node transforms of actors frame by frame and writes them as one animated binary glTF
 * file. The recorder fixes its actors and their node lists on construction, from the race skeleton
 * models, and each accepted Record call then appends one sample per actor and per node, repeating
 * old values where the live ones are missing. The writer relies on those equal lengths: it lays
 * out nodes, adds channels only for what leaves its static transform, and packs JSON and floats
 * into a single file. Non-finite values abort the export before the file is opened.
 */
#include "record/Capture.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "Serialization/GltfWriter.h"

namespace vyrsim {

// The translation column gets a 1 in its fourth lane before the matrix is split, as an affine
// matrix needs. A matrix that cannot be split gives a default NodeTransform. The node's own
// uniform scale is multiplied onto the scale found in the matrix.
NodeTransform DecomposeLocal(const RE::NiTransform& local) {
  Rig::Float4x4 m = local.AsMatrix();
  m.cols[3] = Rig::simd::SetLane(m.cols[3], 3, 1.f);
  NodeTransform out;
  Rig::Float3 scale;
  if (!Rig::ToAffine(m, &out.translation, &out.rotation, &scale)) return {};
  out.rotation = Rig::Normalize(out.rotation);
  out.scale = scale * local.scale;
  return out;
}

// The three turns do not commute, so the order Z, X, Y must stay as it is. Scale keeps its
// default, which leaves the actor node's scale free to show presence in the export.
NodeTransform ActorPlacement(const RE::Actor& actor) {
  const RE::NiPoint3 p = actor.GetPosition();
  const RE::NiPoint3 a = actor.GetAngle();
  NodeTransform t;
  t.translation = {p.x, p.y, p.z};
  t.rotation = Rig::Normalize(Rig::QuaternionFromAxisAngle({0, 0, 1}, a.z) * Rig::QuaternionFromAxisAngle({1, 0, 0}, a.x) *
                              Rig::QuaternionFromAxisAngle({0, 1, 0}, a.y));
  return t;
}

// The world is held by reference and must outlive the recorder. Actors without a race or a
// loadable skeleton model are left out for the whole recording, and actors that appear later are
// not added.
PoseRecorder::PoseRecorder(Game::World& world) : world_(world) {
  for (const RE::NiPointer<RE::Actor>& actor : world.GetActors()) {
    const RE::TESRace* race = actor->GetRace();
    if (!race) continue;
    const RE::NiPointer<RE::NiAVObject> model = world.Models().Load(race->GetSkeletonModelPath());
    if (!model) continue;
    RecordedActor recorded;
    recorded.formID = actor->GetFormID();
    const char* display = actor->GetDisplayFullName();
    // An actor with no display name is named by its form ID in eight hex digits: 0x14 gives
    // "00000014".
    recorded.name = display && *display ? std::string(display) : fmt::format("{:08X}", recorded.formID);
    // Pre-order: every parent lands before its children.
    std::unordered_map<const RE::NiAVObject*, int> indexOf;
    RE::ForEachPreOrder(*model, [&](RE::NiAVObject& node) {
      const int index = static_cast<int>(recorded.nodeNames.size());
      // The model's root gets parent -1 even if it hangs under something else, since that parent
      // is not part of the recorded list.
      const auto parent = node.GetParent() && &node != model.get() ? indexOf.find(node.GetParent()) : indexOf.end();
      indexOf.emplace(&node, index);
      recorded.nodeNames.emplace_back(std::string_view(node.GetName()));
      recorded.parents.push_back(parent == indexOf.end() ? -1 : parent->second);
      recorded.rest.push_back(DecomposeLocal(node.local));
      return true;
    });
    // Both vectors grow together: Record pairs actor i with binding i.
    recording_.actors.push_back(std::move(recorded));
    bindings_.emplace_back();
  }
}

void PoseRecorder::Record(float gameSeconds) {
  // Times count from the first recorded frame: frames at 12.0 s and 12.5 s are stored as 0 and
  // 0.5.
  if (recording_.times.empty()) firstSeconds_ = gameSeconds;
  const float time = gameSeconds - firstSeconds_;
  // Key times must rise: a zero-length frame adds nothing to the recording.
  if (!recording_.times.empty() && !(time > recording_.times.back())) return;
  // Taken before the push, so this is the index of the new sample; zero also means that there is
  // no earlier sample to repeat.
  const std::size_t sample = recording_.times.size();
  recording_.times.push_back(time);
  for (std::size_t i = 0; i < recording_.actors.size(); ++i) {
    RecordedActor& recorded = recording_.actors[i];
    Binding& binding = bindings_[i];
    const std::size_t count = recorded.NodeCount();
    // The actor is looked up by form ID for each sample instead of being kept as a pointer, so one
    // that no longer exists comes back as null.
    RE::TESForm* form = world_.LookupByID(recorded.formID);
    RE::Actor* actor = form ? form->As<RE::Actor>() : nullptr;
    const RE::NiPointer<RE::NiAVObject> root = actor ? actor->Get3D() : nullptr;
    // The name search runs only when the actor's 3D root has changed. Losing the root also counts
    // as a change and clears the old node pointers, so none is kept from a model that is gone.
    if (root.get() != binding.root) {
      binding.root = root.get();
      binding.nodes.assign(count, nullptr);
      // Node 0 is bound to the live root directly, whatever its name. Other nodes are found by
      // name, and those the live model lacks take the fallback below.
      if (root)
        for (std::size_t n = 0; n < count; ++n)
          binding.nodes[n] = n == 0 ? root.get() : root->GetObjectByName(recorded.nodeNames[n]);
    }
    recorded.present.push_back(root ? 1 : 0);
    // An actor that exists without 3D still gets its current placement; one that cannot be found
    // repeats its last, or the default on the first sample.
    recorded.placement.push_back(actor ? ActorPlacement(*actor)
                                       : (sample ? recorded.placement[sample - 1] : NodeTransform{}));
    // Exactly `count` entries are pushed per sample, found or not. That is what lets node n of
    // sample k be read at k * count + n, here and in the export.
    for (std::size_t n = 0; n < count; ++n) {
      const RE::NiAVObject* node = root ? binding.nodes[n] : nullptr;
      if (node) {
        recorded.locals.push_back(DecomposeLocal(node->local));
        recorded.worldPositions.push_back(Rig::Column3(node->world, 3));
      } else {
        // A missing node holds its last local transform, or the rest transform on the first
        // sample.
        recorded.locals.push_back(sample ? recorded.locals[(sample - 1) * count + n] : recorded.rest[n]);
        recorded.worldPositions.push_back(sample ? recorded.worldPositions[(sample - 1) * count + n]
                                                 : Rig::Float3{});
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// GLB

namespace {

using Serialization::GltfWriter::AppendJsonFloat;
using Serialization::GltfWriter::AppendJsonString;

// Thrown from deep within the JSON and buffer helpers and caught in WriteCaptureGlb, which turns
// it into an error message.
struct NotFinite {};

// Collects the binary buffer and the JSON for its views and accessors. One view is made per
// accessor, so a single index serves for both lists.
class GlbBuilder {
 public:
  // A tightly packed float accessor over a new view; returns its index.
  std::size_t AddFloats(const std::vector<float>& values, std::size_t components, const char* type,
                        const std::vector<float>& min = {}, const std::vector<float>& max = {}) {
    for (const float v : values)
      if (!std::isfinite(v)) throw NotFinite{};
    const std::size_t offset = bin_.size();
    bin_.resize(offset + values.size() * sizeof(float));
    if (!values.empty()) std::memcpy(bin_.data() + offset, values.data(), values.size() * sizeof(float));
    const std::size_t index = accessorCount_++;
    if (index) views_ += ',';
    views_ += fmt::format("{{\"buffer\":0,\"byteOffset\":{},\"byteLength\":{}}}", offset, values.size() * sizeof(float));
    if (index) accessors_ += ',';
    // 5126 is glTF's code for 32-bit floats. The count is in elements, not floats: 12 floats with
    // 3 components make 4.
    accessors_ += fmt::format("{{\"bufferView\":{},\"componentType\":5126,\"count\":{},\"type\":\"{}\"", index,
                              values.size() / components, type);
    // Bounds are written only when given. glTF requires them on the key times of an animation,
    // which is the one call that passes them.
    if (!min.empty()) {
      accessors_ += ",\"min\":";
      AppendArray(accessors_, min);
      accessors_ += ",\"max\":";
      AppendArray(accessors_, max);
    }
    accessors_ += '}';
    return index;
  }

  static void AppendArray(std::string& json, const std::vector<float>& values) {
    json += '[';
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (!std::isfinite(values[i])) throw NotFinite{};
      if (i) json += ',';
      AppendJsonFloat(json, values[i]);
    }
    json += ']';
  }

  std::string& Accessors() { return accessors_; }
  std::string& Views() { return views_; }
  std::vector<std::uint8_t>& Bin() { return bin_; }

 private:
  std::string accessors_, views_;
  std::vector<std::uint8_t> bin_;
  std::size_t accessorCount_ = 0;
};

bool SameFloat3(Rig::Float3 a, Rig::Float3 b) { return a.x == b.x && a.y == b.y && a.z == b.z; }

// Differences below these are the rounding of matrix decomposition, not movement.
constexpr float kUnitsTolerance = 1e-5f;
// For small angles this lets through a turn of about 0.0028 radians, or 0.16 degrees: half of it
// is 0.0014, whose cosine is 1e-6 below one.
constexpr float kRotationTolerance = 1e-6f;  // of 1 - |cos(half angle)|

bool Near(Rig::Float3 a, Rig::Float3 b) {
  return std::fabs(a.x - b.x) <= kUnitsTolerance && std::fabs(a.y - b.y) <= kUnitsTolerance &&
         std::fabs(a.z - b.z) <= kUnitsTolerance;
}
// The absolute value makes q and -q equal, since both stand for the same rotation.
bool Near(Rig::Quaternion a, Rig::Quaternion b) { return 1.f - std::fabs(Rig::Dot(a, b)) <= kRotationTolerance; }

// The text begins with a comma, so the node object must already hold a member; callers write the
// name first. A scale of exactly one is left out because it is glTF's default.
void AppendNodeTransform(std::string& json, const NodeTransform& t) {
  json += ",\"translation\":";
  GlbBuilder::AppendArray(json, {t.translation.x, t.translation.y, t.translation.z});
  json += ",\"rotation\":";
  GlbBuilder::AppendArray(json, {t.rotation.x, t.rotation.y, t.rotation.z, t.rotation.w});
  if (!SameFloat3(t.scale, Rig::Float3::One())) {
    json += ",\"scale\":";
    GlbBuilder::AppendArray(json, {t.scale.x, t.scale.y, t.scale.z});
  }
}

// GLB fields are little-endian on any host, so the bytes are written low first: 2 becomes 02 00 00
// 00.
void AppendU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

// `error` must not be null; it is written only on failure. The file is opened after everything has
// been assembled, so an earlier failure leaves an existing file untouched.
bool WriteCaptureGlb(const Recording& recording, const std::filesystem::path& file, std::string* error) {
  if (recording.SampleCount() == 0 || recording.actors.empty()) {
    *error = "nothing was recorded (no frame ran, or no actor has a skeleton model)";
    return false;
  }
  const std::size_t samples = recording.SampleCount();
  GlbBuilder glb;
  std::string nodes, channels, samplers, animations;
  std::size_t nodeCount = 1, samplerCount = 0;
  // Each actor's channels form its own animation, named after it.
  const auto closeAnimation = [&](const std::string& name) {
    // An actor that never left its static pose gets no animation, as glTF does not allow empty
    // channel or sampler lists.
    if (samplerCount == 0) return;
    if (!animations.empty()) animations += ',';
    animations += "{\"name\":";
    AppendJsonString(animations, name);
    animations += ",\"channels\":[" + channels + "],\"samplers\":[" + samplers + "]}";
    channels.clear();
    samplers.clear();
    // Sampler indices are local to an animation, so they start again from zero for the next actor.
    samplerCount = 0;
  };
  try {
    // One set of key times is stored and shared as the input of every sampler.
    const std::size_t times = glb.AddFloats(recording.times, 1, "SCALAR", {recording.times.front()},
                                            {recording.times.back()});
    // One channel: `values` holds `components` floats per sample.
    const auto channel = [&](std::size_t node, const char* path, const std::vector<float>& values,
                             std::size_t components, bool step) {
      const std::size_t output = glb.AddFloats(values, components, components == 4 ? "VEC4" : "VEC3");
      if (samplerCount) {
        samplers += ',';
        channels += ',';
      }
      samplers += fmt::format("{{\"input\":{},\"output\":{},\"interpolation\":\"{}\"}}", times, output,
                              step ? "STEP" : "LINEAR");
      // Channel and sampler are added in pairs, so the count before the increment is the index of
      // the sampler just written.
      channels += fmt::format("{{\"sampler\":{},\"target\":{{\"node\":{},\"path\":\"{}\"}}}}", samplerCount, node, path);
      ++samplerCount;
    };
    // Translation, rotation (kept in one hemisphere from key to key, so that interpolation takes
    // the short way) and scale of one node over the samples; a channel only where a value leaves
    // the node's static transform.
    const auto channels3 = [&](std::size_t node, const NodeTransform& fixed,
                               const std::function<const NodeTransform&(std::size_t)>& at) {
      std::vector<float> t, r, s;
      bool moves = false, turns = false, scales = false;
      // Starting from the static rotation puts the first key in its hemisphere too. If the
      // previous key is (0, 0, 0, 1) and the next is (0, 0, 0, -1), the second is negated and the
      // two match.
      Rig::Quaternion previous = fixed.rotation;
      for (std::size_t k = 0; k < samples; ++k) {
        const NodeTransform& v = at(k);
        Rig::Quaternion q = v.rotation;
        if (Rig::Dot(q, previous) < 0.f) q = {-q.x, -q.y, -q.z, -q.w};
        previous = q;
        t.insert(t.end(), {v.translation.x, v.translation.y, v.translation.z});
        r.insert(r.end(), {q.x, q.y, q.z, q.w});
        s.insert(s.end(), {v.scale.x, v.scale.y, v.scale.z});
        // Values are compared with the static transform, not with the previous key, so a slow
        // drift is caught, and so is a pose held steadily away from rest.
        moves = moves || !Near(v.translation, fixed.translation);
        turns = turns || !Near(v.rotation, fixed.rotation);
        scales = scales || !Near(v.scale, fixed.scale);
      }
      if (moves) channel(node, "translation", t, 3, false);
      if (turns) channel(node, "rotation", r, 4, false);
      if (scales) channel(node, "scale", s, 3, false);
    };

    // Node 0 turns Z-up into Y-up: -90 degrees about X.
    const float half = std::sqrt(0.5f);
    // The quaternion (-0.7071, 0, 0, 0.7071) takes +Z to +Y and +Y to -Z.
    nodes += "{\"name\":\"Z up\",\"rotation\":[";
    AppendJsonFloat(nodes, -half);
    nodes += ",0,0,";
    AppendJsonFloat(nodes, half);
    nodes += "],\"children\":[";
    std::vector<std::size_t> actorNodes;
    // Indices are handed out before any actor is written, because node 0 lists its children first.
    // Actors with 3 and 5 skeleton nodes start at 1 and 5, leaving 11 as the total.
    for (const RecordedActor& actor : recording.actors) {
      actorNodes.push_back(nodeCount);
      nodeCount += 1 + actor.NodeCount();
    }
    for (std::size_t a = 0; a < actorNodes.size(); ++a) {
      if (a) nodes += ',';
      nodes += std::to_string(actorNodes[a]);
    }
    nodes += "]}";

    for (std::size_t a = 0; a < recording.actors.size(); ++a) {
      const RecordedActor& actor = recording.actors[a];
      const std::size_t base = actorNodes[a];
      const std::size_t count = actor.NodeCount();
      nodes += ",{\"name\":";
      AppendJsonString(nodes, actor.name);
      AppendNodeTransform(nodes, actor.placement.front());
      // An actor absent from the first sample starts hidden, by zero scale, in its static
      // transform as well.
      if (!actor.present.front()) nodes += ",\"scale\":[0,0,0]";
      nodes += fmt::format(",\"children\":[{}]}}", base + 1);
      for (std::size_t n = 0; n < count; ++n) {
        nodes += ",{\"name\":";
        AppendJsonString(nodes, actor.nodeNames[n]);
        AppendNodeTransform(nodes, actor.rest[n]);
        std::string children;
        // The search can start after n because parents come before their children in the recorded
        // list.
        for (std::size_t c = n + 1; c < count; ++c)
          if (actor.parents[c] == static_cast<int>(n)) {
            if (!children.empty()) children += ',';
            children += std::to_string(base + 1 + c);
          }
        if (!children.empty()) {
          nodes += ",\"children\":[";
          nodes += children;
          nodes += ']';
        }
        nodes += '}';
      }
      NodeTransform fixedPlacement = actor.placement.front();
      channels3(base, fixedPlacement, [&](std::size_t k) -> const NodeTransform& { return actor.placement[k]; });
      bool everAbsent = false;
      std::vector<float> visible;
      for (std::size_t k = 0; k < samples; ++k) {
        const float v = actor.present[k] ? 1.f : 0.f;
        visible.insert(visible.end(), {v, v, v});
        everAbsent = everAbsent || !actor.present[k];
      }
      // Presence becomes a scale of one or zero. STEP makes the actor vanish at the key; linear
      // keys would shrink it over the interval. Placement scale does not vary, so channels3 adds
      // no second scale channel for this node.
      if (everAbsent) channel(base, "scale", visible, 3, true);
      for (std::size_t n = 0; n < count; ++n)
        channels3(base + 1 + n, actor.rest[n],
                  [&](std::size_t k) -> const NodeTransform& { return actor.locals[k * count + n]; });
      closeAnimation(actor.name);
    }
  } catch (const NotFinite&) {
    *error = "a recorded transform is not finite";
    return false;
  }

  std::string json = "{\"asset\":{\"version\":\"2.0\",\"generator\":\"vyrsim --capture\"},\"scene\":0,"
                     "\"scenes\":[{\"name\":\"Capture\",\"nodes\":[0]}],\"nodes\":[" + nodes + "]";
  if (!animations.empty()) json += ",\"animations\":[" + animations + "]";
  json += ",\"accessors\":[" + glb.Accessors() + "],\"bufferViews\":[" + glb.Views() + "]";
  std::vector<std::uint8_t>& bin = glb.Bin();
  // The byte length goes into the JSON before the JSON is padded, since the chunk size written
  // later must include the padding.
  json += fmt::format(",\"buffers\":[{{\"byteLength\":{}}}]}}", bin.size());
  while (json.size() % 4) json += ' ';
  const std::size_t binPadded = (bin.size() + 3) / 4 * 4;
  // A 12-byte file header, then an 8-byte header before each of the two chunks. The sum is 64-bit
  // so that it can exceed the format's 32-bit length field and be refused below.
  const std::uint64_t total = 12 + 8 + json.size() + 8 + binPadded;
  if (total > 0xFFFFFFFFull) {
    *error = "the recording is too large for a GLB file (4 GiB)";
    return false;
  }
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(total));
  AppendU32(out, 0x46546C67u);  // "glTF"
  AppendU32(out, 2);
  AppendU32(out, static_cast<std::uint32_t>(total));
  AppendU32(out, static_cast<std::uint32_t>(json.size()));
  AppendU32(out, 0x4E4F534Au);  // "JSON"
  out.insert(out.end(), json.begin(), json.end());
  AppendU32(out, static_cast<std::uint32_t>(binPadded));
  AppendU32(out, 0x004E4942u);  // "BIN\0"
  out.insert(out.end(), bin.begin(), bin.end());
  // Growing to the computed total supplies whatever zero bytes the binary chunk needs as padding.
  out.resize(static_cast<std::size_t>(total), 0);

  std::ofstream stream(file, std::ios::binary | std::ios::trunc);
  stream.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
  // Closing flushes the buffered bytes, so a write that fails only at that point still shows in
  // the test that follows.
  stream.close();
  if (!stream) {
    *error = "cannot write " + file.string();
    return false;
  }
  return true;
}

}  // namespace vyrsim
