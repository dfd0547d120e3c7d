#include "Serialization/GLTFImport.h"

#include <emmintrin.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <optional>
#include <unordered_map>

#include "Platform/FaceData.h"
#include "Rig/AnimationBuilder.h"
#include "Rig/Transform.h"
#include "Serialization/Streams.h"
#include "Util/Ascii.h"

namespace Serialization::GLTFImport {

namespace {

using Gltf::ElementType;
using Gltf::Error;
using Gltf::TargetPath;

using Animation::kInitialDurationSeconds;
constexpr float kPaddingKeySeconds = 1e-4f;

static_assert(RE::BSFaceGenAnimationData::kMorphCount == Animation::kFaceMorphCount);

// Why a channel's accessors could not be read: a skip for this channel, or the end of the load.
enum class Read { Ok, SkipChannel, FailLoad };

Read ReadFloats(const Gltf::Document& document, uint32_t accessor, ElementType type, std::vector<float>& out,
               Error* error) {
  *error = Gltf::ReadAccessorFloats(document, accessor, type, out);
  switch (*error) {
    case Error::None: return Read::Ok;
    // A channel whose accessor has another element type is unusable like any other.
    case Error::AccessorTypeMismatch: return Read::SkipChannel;
    // The data exists but cannot be had: an external buffer (never read), malformed sparse
    // indices or normalised 32-bit integers, memory.
    default: return Read::FailLoad;
  }
}

// Key values and node transforms beyond this magnitude, or composed along the skeleton beyond it,
// cannot be played: products of two such numbers still fit a float, products of more would not.
constexpr float kMaxMagnitude = 1e18f;

// The largest magnitude among `values`; NaN when one is not finite. On the bits: without the sign,
// a float's bits order as its magnitude does, and infinity and NaN are the largest patterns.
float MaxMagnitude(std::span<const float> values) {
  int32_t largest = 0;
  bool nan = false;
  size_t i = 0;
  if (values.size() >= 4) {
    // Four at a time in floats: on magnitudes, maxps orders finite values and infinity as their
    // bits do, but it passes NaN over (or on), so NaN is looked for apart.
    const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
    __m128 most = _mm_setzero_ps(), unordered = _mm_setzero_ps();
    for (; i + 4 <= values.size(); i += 4) {
      const __m128 v = _mm_loadu_ps(values.data() + i);
      most = _mm_max_ps(most, _mm_and_ps(v, magnitude));
      unordered = _mm_or_ps(unordered, _mm_cmpunord_ps(v, v));
    }
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, most);
    for (const float lane : lanes) largest = std::max(largest, std::bit_cast<int32_t>(lane));
    nan = _mm_movemask_ps(unordered) != 0;
  }
  for (; i < values.size(); ++i) largest = std::max(largest, std::bit_cast<int32_t>(values[i]) & 0x7FFFFFFF);
  return nan || largest >= 0x7F800000 ? NAN : std::bit_cast<float>(largest);
}

// Decoded accessors that several channels read, kept for the conversion so each is read once;
// the rest (and whatever passes the budget) is decoded into scratch space for its channel alone.
class AccessorCache {
 public:
  struct Floats {
    const std::vector<float>* values = nullptr;
    float maxMagnitude = 0.f;  // NaN: a value is not finite
  };

  AccessorCache(const Gltf::Document& document, std::vector<uint32_t> uses)
      : document_(document), uses_(std::move(uses)) {}

  Read Get(uint32_t accessor, ElementType type, std::vector<float>& scratch, Floats* out, Error* error) {
    const uint64_t key = uint64_t{accessor} << 8 | static_cast<uint8_t>(type);
    if (const auto it = entries_.find(key); it != entries_.end()) {
      *out = {&it->second.values, it->second.maxMagnitude};
      return Read::Ok;
    }
    const bool shared = accessor < uses_.size() && uses_[accessor] > 1 &&
                        document_.accessors[accessor].count * Gltf::ComponentCount(type) <= kBudgetFloats - cachedFloats_;
    std::vector<float> decoded;
    std::vector<float>& target = shared ? decoded : scratch;
    if (const Read read = ReadFloats(document_, accessor, type, target, error); read != Read::Ok) return read;
    const float magnitude = MaxMagnitude(target);
    if (!shared) {
      *out = {&scratch, magnitude};
      return Read::Ok;
    }
    cachedFloats_ += decoded.size();
    Entry& entry = entries_[key];
    entry = {std::move(decoded), magnitude};
    *out = {&entry.values, magnitude};
    return Read::Ok;
  }

 private:
  // 64 MiB of decoded floats at most.
  static constexpr uint64_t kBudgetFloats = uint64_t(1) << 24;
  struct Entry {
    std::vector<float> values;
    float maxMagnitude = 0.f;
  };
  const Gltf::Document& document_;
  std::vector<uint32_t> uses_;  // channels reading each accessor
  std::unordered_map<uint64_t, Entry> entries_;
  uint64_t cachedFloats_ = 0;
};

// double → float; beyond the float range (where the conversion is undefined) ±infinity.
float ToFloat(double value) {
  if (value > double(FLT_MAX)) return INFINITY;
  if (value < -double(FLT_MAX)) return -INFINITY;
  return static_cast<float>(value);
}

// Grows `keys` by `more` keys, geometrically (one channel after another may append to one list),
// and returns the first new one for the caller to fill: a plain store loop, where appending one
// key at a time checks the capacity every time.
template <class Vector>
typename Vector::value_type* AppendKeys(Vector& keys, size_t more) {
  const size_t have = keys.size();
  if (have + more > keys.capacity()) keys.reserve(std::max(have + more, keys.capacity() * 2));
  keys.resize(have + more);
  return keys.data() + have;
}

// The later of `from` (never NaN) and the latest of `n` times, four at a time; NaN times are
// passed over (the builder refuses them).
float LatestTime(const float* times, size_t n, float from) {
  __m128 latest = _mm_set1_ps(from);
  size_t i = 0;
  // maxps keeps its second operand when the first is NaN.
  for (; i + 4 <= n; i += 4) latest = _mm_max_ps(_mm_loadu_ps(times + i), latest);
  alignas(16) float lanes[4];
  _mm_store_ps(lanes, latest);
  float result = from;
  for (const float l : lanes)
    if (l > result) result = l;
  for (; i < n; ++i)
    if (times[i] > result) result = times[i];
  return result;
}

// Translation or scale keys (time, x, y, z) from times and packed x, y, z values.
template <class Key>
void CopyVectorKeys(Key* out, const float* times, const float* values, size_t n) {
  static_assert(sizeof(Key) == 4 * sizeof(float) && offsetof(Key, value) == sizeof(float));
  // The last key reads no further than its own three values.
  for (size_t i = 0; i + 1 < n; ++i) {
    const __m128 v = _mm_loadu_ps(values + 3 * i);                                     // x, y, z, next x
    const __m128 tx = _mm_shuffle_ps(_mm_set_ss(times[i]), v, _MM_SHUFFLE(1, 0, 0, 0));  // t, t, x, y
    const __m128 key = _mm_shuffle_ps(tx, v, _MM_SHUFFLE(2, 1, 2, 0));                   // t, x, y, z
    _mm_storeu_ps(&out[i].time, key);  // the whole key: time and value lie in its 16 bytes
  }
  if (n > 0) out[n - 1] = {times[n - 1], {values[3 * n - 3], values[3 * n - 2], values[3 * n - 1]}};
}

// How an import runs: appending keys, or only checking what would be appended (for reports).
enum class Mode { Keys, CheckOnly };

struct Builder {
  const GltfAssetData& data;
  const Gltf::Animation& animation;
  Rig::RawAnimation& raw;
  std::unique_ptr<Animation::RawFaceAnimationData>& face;
  Mode mode = Mode::Keys;
  std::vector<int> nodeToJoint;
  std::optional<AccessorCache> cache;
  std::vector<float> timeScratch, valueScratch, ratioScratch;
  // The largest magnitude each joint's translation and scale keys reach (-1: no keys), for the
  // check of what the skeleton composes.
  std::vector<float> maxTranslation, maxScale;
  // Why the last channel was skipped or the load failed, for reports.
  const char* reason = nullptr;
  Error readError = Error::None;
  bool valuesRefused = false;  // the load failed on a channel's values, `reason` says how
  std::vector<int> filledFaceChannels;
  bool faceFilled = false;  // CheckOnly: a weights channel made face data
  std::array<bool, Animation::kFaceMorphCount> faceKeyed{};  // CheckOnly: channels with keys

  Read Skip(const char* why) {
    reason = why;
    return Read::SkipChannel;
  }
  // Values that cannot be played fail the file rather than the channel alone: a rewrite of the
  // file (optimize) must not drop them silently, and a play must not show half a pose.
  Read CheckValues(const AccessorCache::Floats& values) {
    if (std::isnan(values.maxMagnitude)) reason = "its values are not all finite";
    else if (values.maxMagnitude > kMaxMagnitude) reason = "its values are too large to play (beyond 1e18)";
    else return Read::Ok;
    valuesRefused = true;
    return Read::FailLoad;
  }
  Read Checked(Read read) {
    if (read == Read::SkipChannel) reason = "an accessor has another element type";
    if (read == Read::FailLoad) reason = "an accessor cannot be read";
    return read;
  }

  const Gltf::Document& Doc() const { return data.asset; }

  // Targets of the mesh of the weights channel's node that could map to face channels.
  size_t WeightTargets(const Gltf::AnimationChannel& channel) const {
    const Gltf::Node& node = Doc().nodes[*channel.node];
    if (!node.mesh) return 0;
    const auto names = data.meshTargetNames.find(*node.mesh);
    return names == data.meshTargetNames.end() ? 0 : std::min(names->second.size(), Animation::kFaceMorphCount);
  }

  // Whether the keys all usable channels declare stay within kMaxImportKeys; counts, on the way,
  // how many channels read each accessor.
  bool DeclaredKeysFit() {
    uint64_t declared = 0;
    std::vector<uint32_t> uses(Doc().accessors.size(), 0);
    for (const Gltf::AnimationChannel& channel : animation.channels) {
      if (!channel.node || *channel.node >= Doc().nodes.size()) continue;
      const Gltf::AnimationSampler* sampler = Sampler(channel);
      if (!sampler) continue;
      const uint64_t perKey = channel.path == TargetPath::Weights ? WeightTargets(channel)
                              : nodeToJoint[*channel.node] >= 0 ? 1
                                                                : 0;
      const uint64_t count = Doc().accessors[sampler->input].count;
      if (perKey == 0) continue;
      if (count > kMaxImportKeys / perKey) return false;
      declared += count * perKey;
      if (declared > kMaxImportKeys) return false;
      ++uses[sampler->input];
      ++uses[sampler->output];
    }
    cache.emplace(Doc(), std::move(uses));
    return true;
  }

  Read Floats(uint32_t accessor, ElementType type, std::vector<float>& scratch, AccessorCache::Floats* out) {
    return Checked(cache->Get(accessor, type, scratch, out, &readError));
  }

  const Gltf::AnimationSampler* Sampler(const Gltf::AnimationChannel& channel) const {
    if (channel.sampler >= animation.samplers.size()) return nullptr;
    const Gltf::AnimationSampler& sampler = animation.samplers[channel.sampler];
    const size_t numAccessors = Doc().accessors.size();
    if (sampler.input >= numAccessors || sampler.output >= numAccessors) return nullptr;
    return &sampler;
  }

  Read ImportJointChannel(const Gltf::AnimationChannel& channel, int joint) {
    const Gltf::AnimationSampler* sampler = Sampler(channel);
    if (!sampler) return Skip("its sampler or an accessor index is out of range");
    if (channel.path != TargetPath::Translation && channel.path != TargetPath::Rotation &&
        channel.path != TargetPath::Scale)
      return Skip("its target path is not translation, rotation, scale or weights");
    // Cubic splines hold three output elements per key and fall out here.
    const uint64_t count = Doc().accessors[sampler->input].count;
    if (Doc().accessors[sampler->output].count != count)
      return Skip("its times and values differ in count (a cubic-spline sampler?)");
    const bool rotation = channel.path == TargetPath::Rotation;
    AccessorCache::Floats times, values;
    if (const Read read = Floats(sampler->input, ElementType::Scalar, timeScratch, &times); read != Read::Ok) return read;
    if (const Read read = Floats(sampler->output, rotation ? ElementType::Vec4 : ElementType::Vec3, valueScratch, &values);
        read != Read::Ok)
      return read;
    if (const Read read = CheckValues(values); read != Read::Ok) return read;

    const size_t n = static_cast<size_t>(count);
    const size_t j = static_cast<size_t>(joint);
    if (channel.path == TargetPath::Translation) maxTranslation[j] = std::max(maxTranslation[j], values.maxMagnitude);
    if (channel.path == TargetPath::Scale) maxScale[j] = std::max(maxScale[j], values.maxMagnitude);
    if (mode == Mode::CheckOnly) return Read::Ok;
    const float* t = times.values->data();
    raw.duration = LatestTime(t, n, raw.duration);
    const float* v = values.values->data();
    Rig::RawAnimation::JointTrack& track = raw.tracks[j];
    switch (channel.path) {
      case TargetPath::Translation: CopyVectorKeys(AppendKeys(track.translations, n), t, v, n); break;
      case TargetPath::Rotation: {
        Rig::RotationKey* out = AppendKeys(track.rotations, n);
        for (size_t i = 0; i < n; ++i) {
          out[i].time = t[i];
          _mm_storeu_ps(&out[i].value.x, _mm_loadu_ps(v + 4 * i));
        }
        break;
      }
      default: CopyVectorKeys(AppendKeys(track.scales, n), t, v, n); break;
    }
    return Read::Ok;
  }

  bool FaceChannelKeyed(size_t index) const {
    return mode == Mode::CheckOnly ? faceKeyed[index] : face && !face->faceTracks[index].keyframes.empty();
  }

  Read ImportWeightsChannel(const Gltf::AnimationChannel& channel) {
    const Gltf::Node& node = Doc().nodes[*channel.node];
    if (!node.mesh) return Skip("its node has no mesh");
    const auto names = data.meshTargetNames.find(*node.mesh);
    if (names == data.meshTargetNames.end()) return Skip("its mesh has no \"targetNames\"");
    const size_t numTargets = names->second.size();

    // Target k → face channel, when the name is a game morph and that channel has no keys yet.
    // Two targets of one name: the first takes the channel.
    const std::map<std::string, int>& faceIndex = GetFaceMorphIndexMap();
    std::vector<std::pair<size_t, size_t>> mapped;  // (target, face channel)
    std::array<bool, Animation::kFaceMorphCount> taken{};
    for (size_t k = 0; k < numTargets; ++k) {
      const auto it = faceIndex.find(names->second[k]);
      if (it == faceIndex.end()) continue;
      const size_t index = static_cast<size_t>(it->second);
      if (taken[index] || FaceChannelKeyed(index)) continue;
      taken[index] = true;
      mapped.emplace_back(k, index);
    }
    if (mapped.empty()) return Skip("no target name is a free face channel");

    const Gltf::AnimationSampler* sampler = Sampler(channel);
    if (!sampler) return Skip("its sampler or an accessor index is out of range");
    const Gltf::Accessor& input = Doc().accessors[sampler->input];
    const Gltf::Accessor& output = Doc().accessors[sampler->output];
    if (output.count / numTargets != input.count) return Skip("its values are not one per target and key");
    if (input.max.empty()) return Skip("its times have no max bound");
    AccessorCache::Floats times, values;
    if (const Read read = Floats(sampler->input, ElementType::Scalar, timeScratch, &times); read != Read::Ok) return read;
    if (const Read read = Floats(sampler->output, ElementType::Scalar, valueScratch, &values); read != Read::Ok)
      return read;
    if (const Read read = CheckValues(values); read != Read::Ok) return read;
    const size_t n = static_cast<size_t>(input.count);
    const std::vector<float>& t = *times.values;
    // The declared bound, not the last key: files say how long their face animation is. A bound
    // that cannot be one (0 or less, not finite) while keys lie after 0 would fold every key onto
    // one ratio: the last key time stands in for it.
    float maxTime = ToFloat(input.max[0]);
    if (!(maxTime > 0.f && std::isfinite(maxTime))) {
      float last = 0.f;
      for (size_t i = 0; i < n; ++i)
        if (std::isfinite(t[i])) last = std::max(last, t[i]);
      if (last > 0.f) maxTime = last;
    }
    const std::vector<float>& w = *values.values;

    // A channel that only says "zero" leaves room for a later channel with data.
    filledFaceChannels.clear();
    if (mode == Mode::CheckOnly) {
      faceFilled = true;
      for (const auto& [target, index] : mapped) {
        bool nonZero = false;
        for (size_t i = 0; i < n && !nonZero; ++i) nonZero = w[i * numTargets + target] != 0.f;
        if (nonZero) {
          faceKeyed[index] = true;
          filledFaceChannels.push_back(static_cast<int>(index));
        }
      }
      return Read::Ok;
    }
    if (!face) face = std::make_unique<Animation::RawFaceAnimationData>();
    // The first channel with a length gives the face's. A channel keyed at 0 only, under a bound
    // that is no duration, has none (an infinite one would write its time-0 key at 0 * inf on
    // export) and leaves the length to a later channel.
    if (!(face->duration > 0.f) && maxTime > 0.f && std::isfinite(maxTime)) face->duration = maxTime;
    // NaN stays NaN (and is refused by the track builder), as min/max keep their first operand.
    std::vector<float>& ratios = ratioScratch;  // not timeScratch: the times may lie there
    ratios.resize(n);
    for (size_t i = 0; i < n; ++i) ratios[i] = t[i] == 0.f ? 0.f : std::min(std::max(t[i] / maxTime, 0.f), 1.f);
    for (const auto& [target, index] : mapped) {
      Rig::RawFloatTrack::Keyframe* keys = AppendKeys(face->faceTracks[index].keyframes, n);
      for (size_t i = 0; i < n; ++i) keys[i] = {Rig::TrackInterpolation::Linear, ratios[i], w[i * numTargets + target]};
    }
    for (const auto& [target, index] : mapped) {
      auto& keys = face->faceTracks[index].keyframes;
      if (std::all_of(keys.begin(), keys.end(), [](const Rig::RawFloatTrack::Keyframe& key) { return key.value == 0.f; }))
        keys.clear();
      else
        filledFaceChannels.push_back(static_cast<int>(index));
    }
    return Read::Ok;
  }
};

// Why the pose cannot be played when it cannot: a joint whose node transform is not finite, or whose
// translations and scales, composed from the root down, pass kMaxMagnitude. Empty when it can.
std::string ComposedFailure(const Animation::OzzSkeleton& skeleton, const std::vector<Rig::Transform>& fallback,
                            const std::vector<float>& maxTranslation, const std::vector<float>& maxScale) {
  if (!skeleton.data) return {};
  const auto parents = skeleton.data->JointParents();
  const auto names = skeleton.data->JointNames();
  std::vector<float> modelScale(parents.size()), reach(parents.size());
  for (size_t j = 0; j < parents.size(); ++j) {
    const Rig::Transform& node = fallback[j];
    const float nodeValues[] = {node.translation.x, node.translation.y, node.translation.z, node.rotation.x,
                                node.rotation.y,    node.rotation.z,    node.rotation.w,    node.scale.x,
                                node.scale.y,       node.scale.z};
    // Keyed paths never show the node's value, but a node that says NaN is a broken file.
    if (!(MaxMagnitude(nodeValues) <= kMaxMagnitude))
      return "the transform of the node for joint \"" + names[j] + "\" is not finite or too large to play";
    const float t = maxTranslation[j] >= 0.f ? maxTranslation[j]
                                              : std::max({std::fabs(node.translation.x), std::fabs(node.translation.y),
                                                          std::fabs(node.translation.z)});
    const float sc = maxScale[j] >= 0.f ? maxScale[j]
                                         : std::max({std::fabs(node.scale.x), std::fabs(node.scale.y), std::fabs(node.scale.z)});
    const int p = parents[j];
    const float parentScale = p < 0 ? 1.f : modelScale[static_cast<size_t>(p)];
    modelScale[j] = parentScale * sc;
    // Each axis of a translation reaches at most |t|·√3 once rotated.
    reach[j] = (p < 0 ? 0.f : reach[static_cast<size_t>(p)]) + parentScale * t * 1.7320508f;
    if (!(modelScale[j] <= kMaxMagnitude) || !(reach[j] <= kMaxMagnitude))
      return "joint \"" + names[j] + "\" overflows when composed with its parents (scale or reach beyond 1e18)";
  }
  return {};
}

std::unique_ptr<Animation::RawOzzAnimation> BuildRaw(const GltfAssetData& data, const Gltf::Animation& animation,
                                                     const Animation::OzzSkeleton& skeleton, ImportReport* report,
                                                     Mode mode) {
  const Gltf::Document& document = data.asset;
  const size_t numJoints = static_cast<size_t>(skeleton.NumJoints());

  // Lower-cased joint name → joint; of several joints with one folded name, the last.
  std::unordered_map<std::string, int> jointByName;
  jointByName.reserve(numJoints);
  if (skeleton.data) {
    const auto names = skeleton.data->JointNames();
    for (size_t j = 0; j < numJoints; ++j) jointByName.insert_or_assign(Util::ToLowerAscii(names[j]), int(j));
  }

  auto result = std::make_unique<Animation::RawOzzAnimation>();
  result->animation = std::make_unique<Rig::RawAnimation>();
  Rig::RawAnimation& raw = *result->animation;
  raw.duration = kInitialDurationSeconds;
  raw.tracks.resize(mode == Mode::Keys ? numJoints : 0);
  raw.name = animation.name;

  Builder builder{data, animation, raw, result->faceData, mode};
  builder.maxTranslation.assign(numJoints, -1.f);
  builder.maxScale.assign(numJoints, -1.f);
  if (report) *report = {};
  // Joints without keys take the file's node transform, else the identity.
  std::vector<Rig::Transform> fallback(numJoints);
  builder.nodeToJoint.assign(document.nodes.size(), -1);
  for (size_t n = 0; n < document.nodes.size(); ++n) {
    const Gltf::Node& node = document.nodes[n];
    const auto override = data.nodeNameOverrides.find(n);
    const std::string& name = override != data.nodeNameOverrides.end() ? override->second : node.name;
    const auto joint = jointByName.find(Util::ToLowerAscii(name));
    if (joint == jointByName.end()) {
      if (report) report->unmatchedNodes.push_back(static_cast<uint32_t>(n));
      continue;
    }
    builder.nodeToJoint[n] = joint->second;
    fallback[static_cast<size_t>(joint->second)] = {node.translation, node.rotation, node.scale};
  }

  if (!builder.DeclaredKeysFit()) {
    if (report) report->failure = "its channels declare more than 2^24 keys";
    return nullptr;
  }
  for (size_t c = 0; c < animation.channels.size(); ++c) {
    const Gltf::AnimationChannel& channel = animation.channels[c];
    ChannelReport* entry = nullptr;
    if (report) {
      report->channels.push_back({c, channel.node, -1, channel.path, 0, {}, {}});
      entry = &report->channels.back();
    }
    if (!channel.node || *channel.node >= document.nodes.size()) {
      if (entry) entry->skipped = "it has no target node, or the node index is out of range";
      continue;
    }
    builder.reason = nullptr;
    builder.filledFaceChannels.clear();
    Read read = Read::SkipChannel;
    if (channel.path == TargetPath::Weights) {
      read = builder.ImportWeightsChannel(channel);
    } else if (const int joint = builder.nodeToJoint[*channel.node]; joint >= 0) {
      if (entry) entry->joint = joint;
      read = builder.ImportJointChannel(channel, joint);
    } else {
      builder.reason = "its node matches no joint";
    }
    if (entry) {
      if (read == Read::Ok) {
        const Gltf::AnimationSampler* sampler = builder.Sampler(channel);
        entry->keys = sampler ? static_cast<size_t>(document.accessors[sampler->input].count) : 0;
        entry->faceChannels = builder.filledFaceChannels;
      } else {
        entry->skipped = builder.reason ? builder.reason : "unusable";
      }
    }
    if (read == Read::FailLoad) {
      if (report)
        report->failure = builder.valuesRefused ? "channel " + std::to_string(c) + ": " + builder.reason
                          : builder.readError == Error::BufferNotInMemory
                              ? std::string("its data is in an external buffer file, which is never read")
                              : std::string("an accessor cannot be read (") + std::string(Gltf::ToString(builder.readError)) + ")";
      return nullptr;
    }
  }
  builder.cache.reset();  // the decoded accessors are not needed past this point

  if (std::string failure = ComposedFailure(skeleton, fallback, builder.maxTranslation, builder.maxScale);
      !failure.empty()) {
    if (report) report->failure = std::move(failure);
    return nullptr;
  }
  if (mode == Mode::CheckOnly) {
    if (builder.faceFilled) result->faceData = std::make_unique<Animation::RawFaceAnimationData>();
    return result;
  }
  for (size_t j = 0; j < numJoints; ++j) {
    Rig::RawAnimation::JointTrack& track = raw.tracks[j];
    if (track.translations.empty()) track.translations.push_back({kPaddingKeySeconds, fallback[j].translation});
    if (track.rotations.empty()) track.rotations.push_back({kPaddingKeySeconds, fallback[j].rotation});
    if (track.scales.empty()) track.scales.push_back({kPaddingKeySeconds, fallback[j].scale});
  }
  if (result->faceData)
    for (Rig::RawFloatTrack& track : result->faceData->faceTracks)
      if (track.keyframes.empty()) track.keyframes.push_back({Rig::TrackInterpolation::Linear, 0.f, 0.f});
  return result;
}

std::unique_ptr<GltfAssetData> ParseBytes(std::vector<uint8_t>&& bytes, std::string* failure) {
  // A text file parses in place once padded; a GLB's JSON is followed by its BIN chunk (or is
  // copied by the reader), so it is handed over as it is.
  static_assert(Gltf::kPaddingBytes <= Streams::kSpareBytes, "the reader leaves room for the padding");
  if (bytes.empty() || bytes[0] != 'g') bytes.resize(bytes.size() + Gltf::kPaddingBytes, 0);
  Gltf::ParseResult parsed = Gltf::Parse(std::move(bytes));
  if (parsed.error != Error::None) {
    if (failure) *failure = "it is not valid glTF (" + std::string(Gltf::ToString(parsed.error)) + ")";
    return nullptr;
  }
  auto data = std::make_unique<GltfAssetData>();
  data->asset = std::move(parsed.document);
  const Gltf::Document& document = data->asset;
  for (size_t m = 0; m < document.meshes.size(); ++m)
    if (document.meshes[m].targetNames) data->meshTargetNames.emplace(m, *document.meshes[m].targetNames);
  for (size_t n = 0; n < document.nodes.size(); ++n)
    if (document.nodes[n].originalName) data->nodeNameOverrides.emplace(n, *document.nodes[n].originalName);
  return data;
}

}  // namespace

std::unique_ptr<GltfAssetData> LoadGltfAsset(const std::filesystem::path& path, std::string* failure) {
  try {
    std::vector<uint8_t> bytes;
    Streams::Status status = Streams::Status::Ok;
    if (!Streams::ReadFileDecompressed(path, bytes, Streams::kMaxAnimationFileBytes, &status)) {
      if (failure) *failure = Streams::Describe(status);
      return nullptr;
    }
    return ParseBytes(std::move(bytes), failure);
  } catch (...) {
    if (failure) *failure = Streams::Describe(Streams::Status::OutOfMemory);
    return nullptr;
  }
}

std::unique_ptr<GltfAssetData> LoadGltfAssetFromMemory(std::span<const uint8_t> bytes) {
  try {
    std::vector<uint8_t> plain;
    if (!Streams::DecompressAuto(bytes, plain)) return nullptr;
    return ParseBytes(std::move(plain), nullptr);
  } catch (...) {
    return nullptr;
  }
}

const Gltf::Animation* SelectAnimation(const GltfAssetData& data, std::string_view id) {
  const std::vector<Gltf::Animation>& animations = data.asset.animations;
  if (animations.empty()) return nullptr;
  if (id.empty()) return &animations.front();
  for (const Gltf::Animation& animation : animations)
    if (animation.name.size() == id.size() && Util::ToLowerAscii(animation.name) == id) return &animation;
  return nullptr;
}

std::unique_ptr<Animation::RawOzzAnimation> BuildRawAnimation(const GltfAssetData& data,
                                                              const Gltf::Animation& animation,
                                                              const Animation::OzzSkeleton& skeleton,
                                                              ImportReport* report) {
  try {
    return BuildRaw(data, animation, skeleton, report, Mode::Keys);
  } catch (...) {
    return nullptr;
  }
}

bool CheckAnimation(const GltfAssetData& data, const Gltf::Animation& animation, const Animation::OzzSkeleton& skeleton,
                    ImportReport& report) {
  try {
    return BuildRaw(data, animation, skeleton, &report, Mode::CheckOnly) != nullptr;
  } catch (...) {
    report.failure = "there is not enough memory to read it";
    return false;
  }
}

std::unique_ptr<Animation::OzzAnimation> ConvertAnimation(const GltfAssetData& data, const Gltf::Animation& animation,
                                                          const Animation::OzzSkeleton& skeleton, ImportReport* report) {
  try {
    const std::unique_ptr<Animation::RawOzzAnimation> raw = BuildRaw(data, animation, skeleton, report, Mode::Keys);
    if (!raw) return nullptr;
    auto clip = std::make_unique<Animation::OzzAnimation>();
    clip->animation = Rig::AnimationBuilder::Build(*raw->animation);
    if (!clip->animation) {
      if (report) report->failure = "the animation builder refuses its keys (times not ascending, or outside the clip)";
      return nullptr;
    }
    raw->animation.reset();  // the raw keys are not needed while the face tracks build
    if (raw->faceData) {
      auto face = std::make_unique<Animation::FaceAnimationData>();
      face->duration = raw->faceData->duration;
      for (size_t k = 0; k < Animation::kFaceMorphCount; ++k) {
        std::unique_ptr<Rig::FloatTrack> track = Rig::FloatTrackBuilder::Build(raw->faceData->faceTracks[k]);
        if (!track) {
          if (report) report->failure = "the track builder refuses a face channel's keys (times not ascending, or not finite)";
          return nullptr;
        }
        face->faceTracks[k] = std::move(*track);
      }
      clip->faceData = std::move(face);
    }
    return clip;
  } catch (...) {
    if (report) report->failure = "there is not enough memory to import it";
    return nullptr;
  }
}

const std::vector<std::string>& GetFaceMorphNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> list;
    list.reserve(Animation::kFaceMorphCount);
    for (const std::string_view name : RE::BSFaceGenAnimationData::GetMorphNames()) list.emplace_back(name);
    return list;
  }();
  return names;
}

const std::map<std::string, int>& GetFaceMorphIndexMap() {
  static const std::map<std::string, int> index = [] {
    std::map<std::string, int> map;
    const std::vector<std::string>& names = GetFaceMorphNames();
    // A name held twice would map to its later index.
    for (size_t i = 0; i < names.size(); ++i) map.insert_or_assign(names[i], int(i));
    return map;
  }();
  return index;
}

}  // namespace Serialization::GLTFImport
