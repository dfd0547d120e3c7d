#include "Serialization/GLTFImport.h"

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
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

constexpr float kInitialDurationSeconds = 0.001f;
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

// double → float; beyond the float range (where the conversion is undefined) ±infinity.
float ToFloat(double value) {
  if (value > double(FLT_MAX)) return INFINITY;
  if (value < -double(FLT_MAX)) return -INFINITY;
  return static_cast<float>(value);
}

// Grows `keys` for `more` keys geometrically: one channel after another may append to one list.
template <class Vector>
void ReserveMore(Vector& keys, size_t more) {
  const size_t needed = keys.size() + more;
  if (needed > keys.capacity()) keys.reserve(std::max(needed, keys.capacity() * 2));
}

struct Builder {
  const GltfAssetData& data;
  const Gltf::Animation& animation;
  Rig::RawAnimation& raw;
  std::unique_ptr<Animation::RawFaceAnimationData>& face;
  std::vector<int> nodeToJoint;
  std::vector<float> times, values;
  uint32_t timesAccessor = UINT32_MAX;  // the accessor `times` holds, reused by later samplers
  // Why the last channel was skipped or the load failed, for reports.
  const char* reason = nullptr;
  Error readError = Error::None;
  std::vector<int> filledFaceChannels;

  Read Skip(const char* why) {
    reason = why;
    return Read::SkipChannel;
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

  // Whether the keys all usable channels declare stay within kMaxImportKeys.
  bool DeclaredKeysFit() const {
    uint64_t declared = 0;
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
    }
    return true;
  }

  Read ReadTimes(uint32_t accessor) {
    if (accessor == timesAccessor) return Read::Ok;
    timesAccessor = UINT32_MAX;
    const Read read = Checked(ReadFloats(Doc(), accessor, ElementType::Scalar, times, &readError));
    if (read == Read::Ok) timesAccessor = accessor;
    return read;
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
    if (const Read read = ReadTimes(sampler->input); read != Read::Ok) return read;
    if (const Read read = Checked(
            ReadFloats(Doc(), sampler->output, rotation ? ElementType::Vec4 : ElementType::Vec3, values, &readError));
        read != Read::Ok)
      return read;

    const size_t n = static_cast<size_t>(count);
    Rig::RawAnimation::JointTrack& track = raw.tracks[static_cast<size_t>(joint)];
    for (size_t i = 0; i < n; ++i)
      if (times[i] > raw.duration) raw.duration = times[i];
    const float* v = values.data();
    switch (channel.path) {
      case TargetPath::Translation:
        ReserveMore(track.translations, n);
        for (size_t i = 0; i < n; ++i, v += 3) track.translations.push_back({times[i], {v[0], v[1], v[2]}});
        break;
      case TargetPath::Rotation:
        ReserveMore(track.rotations, n);
        for (size_t i = 0; i < n; ++i, v += 4) track.rotations.push_back({times[i], {v[0], v[1], v[2], v[3]}});
        break;
      default:
        ReserveMore(track.scales, n);
        for (size_t i = 0; i < n; ++i, v += 3) track.scales.push_back({times[i], {v[0], v[1], v[2]}});
        break;
    }
    return Read::Ok;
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
      if (taken[index] || (face && !face->faceTracks[index].keyframes.empty())) continue;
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
    // The declared bound, not the last key: files say how long their face animation is.
    const float maxTime = ToFloat(input.max[0]);
    if (const Read read = ReadTimes(sampler->input); read != Read::Ok) return read;
    if (const Read read = Checked(ReadFloats(Doc(), sampler->output, ElementType::Scalar, values, &readError));
        read != Read::Ok)
      return read;
    const size_t n = static_cast<size_t>(input.count);

    if (!face) {
      face = std::make_unique<Animation::RawFaceAnimationData>();
      face->duration = maxTime;
    }
    for (const auto& [target, index] : mapped) face->faceTracks[index].keyframes.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      const float t = times[i];
      // NaN stays NaN (and is refused by the track builder), as min/max keep their first operand.
      const float ratio = t == 0.f ? 0.f : std::min(std::max(t / maxTime, 0.f), 1.f);
      for (const auto& [target, index] : mapped)
        face->faceTracks[index].keyframes.push_back(
            {Rig::TrackInterpolation::Linear, ratio, values[i * numTargets + target]});
    }
    // A channel that only says "zero" leaves room for a later channel with data.
    filledFaceChannels.clear();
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

std::unique_ptr<Animation::RawOzzAnimation> BuildRaw(const GltfAssetData& data, const Gltf::Animation& animation,
                                                     const Animation::OzzSkeleton& skeleton, ImportReport* report) {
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
  raw.tracks.resize(numJoints);
  raw.name = animation.name;

  Builder builder{data, animation, raw, result->faceData, {}, {}, {}};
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
        report->failure = builder.readError == Error::BufferNotInMemory
                              ? std::string("its data is in an external buffer file, which is never read")
                              : std::string("an accessor cannot be read (") + std::string(Gltf::ToString(builder.readError)) + ")";
      return nullptr;
    }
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

std::unique_ptr<GltfAssetData> ParseBytes(std::vector<uint8_t>&& bytes) {
  // A text file parses in place once padded; a GLB's JSON is followed by its BIN chunk (or is
  // copied by the reader), so it is handed over as it is.
  if (bytes.empty() || bytes[0] != 'g') bytes.resize(bytes.size() + Gltf::kPaddingBytes, 0);
  Gltf::ParseResult parsed = Gltf::Parse(std::move(bytes));
  if (parsed.error != Error::None) return nullptr;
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

std::unique_ptr<GltfAssetData> LoadGltfAsset(const std::filesystem::path& path) {
  try {
    std::vector<uint8_t> bytes;
    if (!Streams::ReadFileDecompressed(path, bytes)) return nullptr;
    return ParseBytes(std::move(bytes));
  } catch (...) {
    return nullptr;
  }
}

std::unique_ptr<GltfAssetData> LoadGltfAssetFromMemory(std::span<const uint8_t> bytes) {
  try {
    std::vector<uint8_t> plain;
    if (!Streams::DecompressAuto(bytes, plain)) return nullptr;
    return ParseBytes(std::move(plain));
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
    return BuildRaw(data, animation, skeleton, report);
  } catch (...) {
    return nullptr;
  }
}

std::unique_ptr<Animation::OzzAnimation> ConvertAnimation(const GltfAssetData& data, const Gltf::Animation& animation,
                                                          const Animation::OzzSkeleton& skeleton) {
  try {
    const std::unique_ptr<Animation::RawOzzAnimation> raw = BuildRaw(data, animation, skeleton, nullptr);
    if (!raw) return nullptr;
    auto clip = std::make_unique<Animation::OzzAnimation>();
    clip->animation = Rig::AnimationBuilder::Build(*raw->animation);
    if (!clip->animation) return nullptr;
    if (raw->faceData) {
      auto face = std::make_unique<Animation::FaceAnimationData>();
      face->duration = raw->faceData->duration;
      for (size_t k = 0; k < Animation::kFaceMorphCount; ++k) {
        std::unique_ptr<Rig::FloatTrack> track = Rig::FloatTrackBuilder::Build(raw->faceData->faceTracks[k]);
        if (!track) return nullptr;
        face->faceTracks[k] = std::move(*track);
      }
      clip->faceData = std::move(face);
    }
    return clip;
  } catch (...) {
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
