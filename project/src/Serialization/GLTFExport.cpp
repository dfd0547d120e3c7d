#include "Serialization/GLTFExport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "Serialization/GLTFImport.h"
#include "Serialization/Streams.h"

namespace Serialization::GLTFExport {

namespace fs = std::filesystem;
using GltfWriter::Asset;
using ElementType = Gltf::ElementType;
using Group = ExportBufferBuilder::Group;

float ToleranceForLevel(uint8_t level) {
  switch (level) {
    case 0:
    case 1: return 0.f;
    case 2: return 1e-7f;
    case 3: return 1e-6f;
    default: return 1e-5f;
  }
}

// ---------------------------------------------------------------------------------------------
// ExportBufferBuilder

namespace {

bool SameBits(const std::vector<float>& bounds, float value) {
  return bounds.size() == 1 && std::bit_cast<uint32_t>(bounds[0]) == std::bit_cast<uint32_t>(value);
}

}  // namespace

uint32_t ExportBufferBuilder::AddAccessor(float min, float max, ElementType type, size_t count, Group group,
                                          std::span<const float> elements) {
  const size_t components = Gltf::ComponentCount(type);
  if (elements.size() != count * components) throw std::invalid_argument("accessor element count");
  const size_t bytes = elements.size() * sizeof(float);
  // A full hash: blocks come from the file, and a weak one would let a crafted file make every
  // lookup compare against every block.
  const std::string_view content(reinterpret_cast<const char*>(elements.data()), bytes);
  const uint64_t hash = std::hash<std::string_view>{}(content);
  auto& byHash = blocksByHash_[static_cast<size_t>(group)];

  uint32_t blockIndex = UINT32_MAX;
  for (auto [it, end] = byHash.equal_range(hash); it != end; ++it) {
    const Block& block = blocks_[it->second];
    if (block.length == bytes && std::memcmp(asset_.bin.data() + block.offset, elements.data(), bytes) == 0) {
      blockIndex = it->second;
      break;
    }
  }
  if (blockIndex == UINT32_MAX) {
    blockIndex = static_cast<uint32_t>(blocks_.size());
    blocks_.push_back({asset_.bin.size(), bytes, {}});
    const auto* first = reinterpret_cast<const uint8_t*>(elements.data());
    asset_.bin.insert(asset_.bin.end(), first, first + bytes);
    byHash.emplace(hash, blockIndex);
  }

  Block& block = blocks_[blockIndex];
  for (const uint32_t accessor : block.accessors) {
    const GltfWriter::Accessor& a = asset_.accessors[accessor];
    if (SameBits(a.min, min) && SameBits(a.max, max)) return accessor;
  }
  const auto index = static_cast<uint32_t>(asset_.accessors.size());
  asset_.accessors.push_back({.bufferView = 0,
                              .byteOffset = block.offset,
                              .componentType = Gltf::ComponentType::Float,
                              .count = count,
                              .type = type,
                              .min = {min},
                              .max = {max}});
  block.accessors.push_back(index);
  return index;
}

uint32_t ExportBufferBuilder::AddSampler(GltfWriter::Animation& animation, uint32_t input, uint32_t output) {
  const uint64_t key = uint64_t{input} << 32 | output;
  const auto [it, added] = samplersByAccessors_.try_emplace(key, static_cast<uint32_t>(animation.samplers.size()));
  if (added) animation.samplers.push_back({input, output, GltfWriter::Interpolation::Linear});
  return it->second;
}

Asset ExportBufferBuilder::Finish() && {
  asset_.bufferViews.clear();
  if (!asset_.bin.empty()) asset_.bufferViews.push_back({0, 0, asset_.bin.size()});
  return std::move(asset_);
}

// ---------------------------------------------------------------------------------------------
// CreateOptimizedAsset

namespace {

constexpr std::string_view kMorphTargetName = "_MorphTarget_";

void Store(const Rig::Quaternion& q, float* out) {
  out[0] = q.x;
  out[1] = q.y;
  out[2] = q.z;
  out[3] = q.w;
}
void Store(const Rig::Float3& t, float* out) {
  out[0] = t.x;
  out[1] = t.y;
  out[2] = t.z;
}

// Adds the sampler and channel of one joint channel; nothing for a channel without keys (it
// re-imports as the identity it holds).
template <class Key>
void AddJointChannel(ExportBufferBuilder& builder, GltfWriter::Animation& animation, const std::vector<Key>& keys,
                     uint32_t node, Gltf::TargetPath path, ElementType valueType, Group valueGroup,
                     std::vector<float>& times, std::vector<float>& values) {
  if (keys.empty()) return;
  const size_t components = Gltf::ComponentCount(valueType);
  times.resize(keys.size());
  values.resize(keys.size() * components);
  float* value = values.data();
  for (size_t i = 0; i < keys.size(); ++i, value += components) {
    times[i] = keys[i].time;
    Store(keys[i].value, value);
  }
  const uint32_t input =
      builder.AddAccessor(times.front(), times.back(), ElementType::Scalar, keys.size(), Group::KeyTimes, times);
  const uint32_t output = builder.AddAccessor(0.f, 0.f, valueType, keys.size(), valueGroup, values);
  animation.channels.push_back({builder.AddSampler(animation, input, output), node, path});
}

// The face channels that carry information: two or more keys, or one key that is not 0 (NaN
// included, which then fails the write). False when their keys could not build.
bool AddFaceChannels(ExportBufferBuilder& builder, GltfWriter::Animation& animation,
                     const Animation::RawFaceAnimationData& face, std::span<const std::string> faceNames,
                     std::vector<float>& times, std::vector<float>& values) {
  std::vector<const Rig::RawFloatTrack*> tracks;
  std::vector<std::string> names;
  for (size_t k = 0; k < face.faceTracks.size(); ++k) {
    const std::vector<Rig::RawFloatTrack::Keyframe>& keys = face.faceTracks[k].keyframes;
    if (keys.size() >= 2 || (keys.size() == 1 && !(keys[0].value == 0.f))) {
      tracks.push_back(&face.faceTracks[k]);
      names.push_back(k < faceNames.size() ? faceNames[k] : std::string());
    }
  }
  if (tracks.empty()) return true;

  const Rig::RawFloatTrack* reference = tracks.front();
  for (const Rig::RawFloatTrack* track : tracks)
    if (track->keyframes.size() > 1) {
      reference = track;
      break;
    }
  // Key times must rise strictly, as they would have to for the face tracks to build.
  for (const Rig::RawFloatTrack* track : tracks)
    if (!track->Validate()) return false;
  if (reference->keyframes.size() > 1 && !(face.duration > 0.f)) return false;

  Asset& asset = builder.Asset();
  const auto node = static_cast<uint32_t>(asset.nodes.size());
  asset.nodes.push_back({.name = std::string(kMorphTargetName), .mesh = static_cast<uint32_t>(asset.meshes.size())});
  asset.meshes.push_back(
      {.name = std::string(kMorphTargetName), .attributes = {{"POSITION", 0}}, .targetNames = std::move(names)});

  const size_t n = reference->keyframes.size();
  times.clear();
  for (const Rig::RawFloatTrack::Keyframe& key : reference->keyframes) times.push_back(key.ratio * face.duration);
  values.clear();
  values.reserve(n * tracks.size());
  for (size_t i = 0; i < n; ++i)
    for (const Rig::RawFloatTrack* track : tracks)
      values.push_back(track->keyframes[std::min(i, track->keyframes.size() - 1)].value);

  const uint32_t input = builder.AddAccessor(0.f, face.duration, ElementType::Scalar, n, Group::KeyTimes, times);
  const uint32_t output = builder.AddAccessor(0.f, 0.f, ElementType::Scalar, values.size(), Group::FaceWeights, values);
  animation.channels.push_back({builder.AddSampler(animation, input, output), node, Gltf::TargetPath::Weights});
  return true;
}

std::vector<uint8_t> BuildAsset(const Rig::RawAnimation& joints, const Animation::RawFaceAnimationData* face,
                                const Animation::OzzSkeleton& skeleton, std::span<const std::string> faceNames) {
  ExportBufferBuilder builder;
  Asset& asset = builder.Asset();

  size_t keys = 0;
  for (const Rig::RawAnimation::JointTrack& track : joints.tracks)
    keys += track.rotations.size() * 5 + track.translations.size() * 4;
  asset.bin.reserve(keys * sizeof(float));

  const int numJoints = skeleton.NumJoints();
  asset.nodes.reserve(size_t(numJoints) + 1);
  for (int j = 0; j < numJoints; ++j)
    asset.nodes.push_back({.name = skeleton.data->JointNames()[j],
                           .translation = Rig::Float3::Zero(),
                           .rotation = Rig::Quaternion::Identity(),
                           .scale = Rig::Float3::One()});

  GltfWriter::Animation animation{.name = "Animation"};
  std::vector<float> times, values;
  for (int j = 0; j < numJoints; ++j) {
    const Rig::RawAnimation::JointTrack& track = joints.tracks[j];
    const auto node = static_cast<uint32_t>(j);
    AddJointChannel(builder, animation, track.rotations, node, Gltf::TargetPath::Rotation, ElementType::Vec4,
                    Group::RotationValues, times, values);
    AddJointChannel(builder, animation, track.translations, node, Gltf::TargetPath::Translation, ElementType::Vec3,
                    Group::TranslationValues, times, values);
  }
  if (face && !AddFaceChannels(builder, animation, *face, faceNames, times, values)) return {};

  if (animation.channels.empty()) {
    // Everything held its rest value and lost its keys; an animation must have a channel.
    if (numJoints == 0) return {};
    const std::vector<Rig::RotationKey> rest = {{0.f, Rig::Quaternion::Identity()}};
    AddJointChannel(builder, animation, rest, 0, Gltf::TargetPath::Rotation, ElementType::Vec4, Group::RotationValues,
                    times, values);
  }

  asset.animations.push_back(std::move(animation));
  const Asset finished = std::move(builder).Finish();
  std::vector<uint8_t> out;
  if (GltfWriter::WriteGlb(finished, out) != GltfWriter::WriteError::None) return {};
  return out;
}

}  // namespace

std::vector<uint8_t> CreateOptimizedAsset(const Animation::RawOzzAnimation& raw, const Animation::OzzSkeleton& skeleton,
                                          uint8_t level, std::span<const std::string> faceNames,
                                          Rig::RawAnimation* exported) {
  try {
    if (!raw.animation) return {};
    const Rig::RawAnimation& input = *raw.animation;
    if (input.NumTracks() != skeleton.NumJoints() || !input.Validate()) return {};

    const Rig::RawAnimation* joints = &input;
    Rig::RawAnimation optimized;
    if (level >= 1 && skeleton.data) {
      Rig::AnimationOptimizer optimizer;
      optimizer.setting = {.tolerance = ToleranceForLevel(level), .distance = kOptimizerDistance};
      if (!optimizer.Optimize(input, *skeleton.data, &optimized)) return {};
      joints = &optimized;
    }
    if (exported) *exported = *joints;
    return BuildAsset(*joints, raw.faceData.get(), skeleton, faceNames);
  } catch (...) {
    return {};
  }
}

std::vector<uint8_t> CreateOptimizedAsset(const Animation::RawOzzAnimation& raw, const Animation::OzzSkeleton& skeleton,
                                          uint8_t level) {
  return CreateOptimizedAsset(raw, skeleton, level, GLTFImport::GetFaceMorphNames());
}

// ---------------------------------------------------------------------------------------------
// Files

namespace {

void Print(const PrintFunction& print, std::string_view line) {
  if (print) print(line);
}

bool WriteAll(int fd, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), std::min<size_t>(bytes.size(), size_t(1) << 30));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes = bytes.subspan(size_t(n));
  }
  return true;
}

// Writes `bytes` to a new file in the target's folder and renames it over the target once it is
// complete and on disk, so that a failure at any point (disk full, a crash) never leaves the
// target half-written: an in-place rewrite must not destroy the user's only copy.
bool ReplaceFile(const fs::path& requested, std::span<const uint8_t> bytes) {
  std::error_code ec;
  fs::path target = requested;
  if (fs::is_symlink(target, ec)) {
    target = fs::canonical(requested, ec);
    if (ec) return false;
  }
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");

  static std::atomic<uint64_t> serial{0};
  fs::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    temp = folder / (".vyr-optimize-" + std::to_string(::getpid()) + "-" + std::to_string(serial++) + ".tmp");
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;

  // A rewritten file keeps the permissions of the one it replaces.
  struct stat previous {};
  if (::stat(target.c_str(), &previous) == 0 && S_ISREG(previous.st_mode)) ::fchmod(fd, previous.st_mode & 07777);

  bool ok = WriteAll(fd, bytes) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(temp.c_str(), target.c_str()) == 0;
  if (!ok) {
    ::unlink(temp.c_str());
    return false;
  }
  // Make the rename itself durable; the data is already safe either way.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

}  // namespace

bool OptimizeFile(const fs::path& source, const fs::path& target, uint8_t level, const Animation::OzzSkeleton& skeleton,
                  const PrintFunction& print) {
  std::string_view failure = "Failed to load file.";
  try {
    std::unique_ptr<Animation::RawOzzAnimation> raw;
    {
      const std::unique_ptr<GLTFImport::GltfAssetData> data = GLTFImport::LoadGltfAsset(source);
      if (!data || data->asset.animations.empty()) {
        Print(print, failure);
        return false;
      }
      failure = "Failed to load anim.";
      raw = GLTFImport::BuildRawAnimation(*data, data->asset.animations.front(), skeleton);
    }
    if (!raw) {
      Print(print, failure);
      return false;
    }
    failure = "Failed to save file.";
    const std::vector<uint8_t> glb = CreateOptimizedAsset(*raw, skeleton, level);
    raw.reset();
    std::vector<uint8_t> compressed;
    if (glb.empty() || !Streams::GzipCompress(glb, compressed, Z_DEFAULT_COMPRESSION) ||
        !ReplaceFile(target, compressed)) {
      Print(print, failure);
      return false;
    }
    return true;
  } catch (...) {
    Print(print, failure);
    return false;
  }
}

OptimizeMode OptimizeMode::FromWord(std::string_view word) {
  if (word == "test") return {.testSeries = true};
  size_t i = 0;
  while (i < word.size() && (word[i] == ' ' || (word[i] >= '\t' && word[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < word.size() && (word[i] == '+' || word[i] == '-')) negative = word[i++] == '-';
  unsigned value = 0;
  bool digits = false;
  for (; i < word.size() && word[i] >= '0' && word[i] <= '9'; ++i) {
    digits = true;
    value = std::min(value * 10 + unsigned(word[i] - '0'), 256u);  // saturates: clamped below
  }
  if (!digits || negative) return {};
  return {.level = static_cast<uint8_t>(std::min(value, 255u))};
}

fs::path TestSeriesPath(const fs::path& source, uint8_t level) {
  fs::path base = source;
  base.replace_extension();
  return fs::path(base.native() + "_" + std::to_string(level) + ".glb");
}

bool Optimize(const fs::path& source, OptimizeMode mode, const Animation::OzzSkeleton& skeleton,
              const PrintFunction& print) {
  if (!mode.testSeries) return OptimizeFile(source, source, mode.level, skeleton, print);
  for (uint8_t level = 0; level <= 4; ++level)
    if (!OptimizeFile(source, TestSeriesPath(source, level), level, skeleton, print)) return false;
  return true;
}

}  // namespace Serialization::GLTFExport
