#include "Serialization/GLTFExport.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cerrno>
#include <cstring>
#include <limits>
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

uint32_t ExportBufferBuilder::AddAccessor(ElementType type, size_t count, Group group, std::span<const float> elements) {
  const size_t components = Gltf::ComponentCount(type);
  if (count == 0 || elements.size() != count * components) throw std::invalid_argument("accessor element count");
  if (geometryOffset_) throw std::logic_error("animation data after the placeholder vertex");
  const size_t bytes = elements.size() * sizeof(float);
  // A full hash: blocks come from the file, and a weak one would let a crafted file make every
  // lookup compare against every block.
  const std::string_view content(reinterpret_cast<const char*>(elements.data()), bytes);
  const uint64_t hash = std::hash<std::string_view>{}(content);
  auto& byHash = blocksByHash_[static_cast<size_t>(group)];

  for (auto [it, end] = byHash.equal_range(hash); it != end; ++it) {
    const Block& block = blocks_[it->second];
    if (block.length == bytes && std::memcmp(asset_.bin.data() + block.offset, elements.data(), bytes) == 0)
      return block.accessor;
  }

  // glTF bounds: one value per component, the block's real extremes.
  std::vector<float> min(elements.begin(), elements.begin() + long(components));
  std::vector<float> max = min;
  for (size_t i = components; i < elements.size(); i += components)
    for (size_t c = 0; c < components; ++c) {
      min[c] = std::min(min[c], elements[i + c]);
      max[c] = std::max(max[c], elements[i + c]);
    }

  const auto index = static_cast<uint32_t>(asset_.accessors.size());
  blocks_.push_back({asset_.bin.size(), bytes, index});
  asset_.accessors.push_back({.bufferView = 0,
                              .byteOffset = asset_.bin.size(),
                              .componentType = Gltf::ComponentType::Float,
                              .count = count,
                              .type = type,
                              .min = std::move(min),
                              .max = std::move(max)});
  const auto* first = reinterpret_cast<const uint8_t*>(elements.data());
  asset_.bin.insert(asset_.bin.end(), first, first + bytes);
  byHash.emplace(hash, static_cast<uint32_t>(blocks_.size() - 1));
  return index;
}

uint32_t ExportBufferBuilder::AddPlaceholderVertex() {
  if (!geometryOffset_) {
    geometryOffset_ = asset_.bin.size();
    asset_.bin.resize(asset_.bin.size() + 3 * sizeof(float), 0);
    vertexAccessor_ = static_cast<uint32_t>(asset_.accessors.size());
    asset_.accessors.push_back({.bufferView = 1,
                                .componentType = Gltf::ComponentType::Float,
                                .count = 1,
                                .type = ElementType::Vec3,
                                .min = {0.f, 0.f, 0.f},
                                .max = {0.f, 0.f, 0.f}});
  }
  return vertexAccessor_;
}

uint32_t ExportBufferBuilder::AddSampler(GltfWriter::Animation& animation, uint32_t input, uint32_t output) {
  const uint64_t key = uint64_t{input} << 32 | output;
  const auto [it, added] = samplersByAccessors_.try_emplace(key, static_cast<uint32_t>(animation.samplers.size()));
  if (added) animation.samplers.push_back({input, output, GltfWriter::Interpolation::Linear});
  return it->second;
}

Asset ExportBufferBuilder::Finish() && {
  asset_.bufferViews.clear();
  const uint64_t animationBytes = geometryOffset_.value_or(asset_.bin.size());
  if (animationBytes > 0) asset_.bufferViews.push_back({0, 0, animationBytes});
  // Vertex data may not share a view with animation data.
  if (geometryOffset_) asset_.bufferViews.push_back({0, *geometryOffset_, 3 * sizeof(float), kArrayBufferTarget});
  return std::move(asset_);
}

// ---------------------------------------------------------------------------------------------
// CreateOptimizedAsset

namespace {

constexpr std::string_view kMorphTargetName = "_MorphTarget_";
constexpr uint32_t kPointsMode = 0;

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
  const uint32_t input = builder.AddAccessor(ElementType::Scalar, keys.size(), Group::KeyTimes, times);
  const uint32_t output = builder.AddAccessor(valueType, keys.size(), valueGroup, values);
  animation.channels.push_back({builder.AddSampler(animation, input, output), node, path});
}

bool NeedsDurationKey(const Rig::RawAnimation& joints) {
  for (const Rig::RawAnimation::JointTrack& track : joints.tracks)
    if ((!track.rotations.empty() && track.rotations.back().time >= joints.duration) ||
        (!track.translations.empty() && track.translations.back().time >= joints.duration))
      return false;
  return true;
}

// The importer takes a clip's duration from its last joint key (there is no duration in glTF):
// when the kept keys end before the duration (NeedsDurationKey), the first written channel gets a
// key at the duration holding its last value, which samples the same. A clip whose channels all
// lost their keys gets one identity rotation key on joint 0 there, the rest pose every channel
// held.
void AddDurationKey(Rig::RawAnimation& joints) {
  for (Rig::RawAnimation::JointTrack& track : joints.tracks) {
    if (!track.rotations.empty()) {
      track.rotations.push_back({joints.duration, track.rotations.back().value});
      return;
    }
    if (!track.translations.empty()) {
      track.translations.push_back({joints.duration, track.translations.back().value});
      return;
    }
  }
  if (!joints.tracks.empty()) joints.tracks.front().rotations.push_back({joints.duration, Rig::Quaternion::Identity()});
}

// glTF requires unit rotations. The runtime normalises every key (zero → identity) before it
// samples, so writing them normalised plays the same; keys already unit within float noise stay
// bit for bit as they are, and non-finite ones too (the writer refuses them).
bool NeedsNormalizing(const Rig::Quaternion& q) {
  const float len2 = Rig::Dot(q, q);
  return std::isfinite(len2) && !Rig::IsNormalizedEst(q);
}
bool HasRotationsToNormalize(const Rig::RawAnimation& joints) {
  for (const Rig::RawAnimation::JointTrack& track : joints.tracks)
    for (const Rig::RotationKey& key : track.rotations)
      if (NeedsNormalizing(key.value)) return true;
  return false;
}
void NormalizeRotations(Rig::RawAnimation& joints) {
  for (Rig::RawAnimation::JointTrack& track : joints.tracks)
    for (Rig::RotationKey& key : track.rotations)
      if (NeedsNormalizing(key.value)) key.value = Rig::Normalize(key.value);
}

// A face channel carries information when it has two or more keys, or one key that is not 0 (NaN
// included, which then fails the write).
bool CarriesFaceData(const Rig::RawFloatTrack& track) {
  return track.keyframes.size() >= 2 || (track.keyframes.size() == 1 && !(track.keyframes[0].value == 0.f));
}

// A face track's value at `ratio` as the runtime samples it: the first value before the first key,
// the last after the last, step keys held, linear keys interpolated; 0 without keys. `cursor`
// carries the search between calls with rising ratios.
float SampleFace(const std::vector<Rig::RawFloatTrack::Keyframe>& keys, float ratio, size_t& cursor) {
  if (keys.empty()) return 0.f;
  while (cursor + 1 < keys.size() && keys[cursor + 1].ratio <= ratio) ++cursor;
  const Rig::RawFloatTrack::Keyframe& a = keys[cursor];
  if (cursor + 1 == keys.size() || ratio <= a.ratio || a.interpolation == Rig::TrackInterpolation::Step)
    return a.value;
  const Rig::RawFloatTrack::Keyframe& b = keys[cursor + 1];
  return a.value + (b.value - a.value) * (ratio - a.ratio) / (b.ratio - a.ratio);
}

// What the export writes of one clip.
struct ClipToWrite {
  std::string name;
  const Rig::RawAnimation* joints = nullptr;
  const Animation::RawFaceAnimationData* face = nullptr;
};

// Adds the weights channel of one clip: every channel of `channels` (the file's face channels) at
// the union of the clip's key ratios, plus ratio 1, so that each channel re-imports with its value
// at each of its own key times and the input's max bound (the face duration on import) is the
// duration. Times that would read back to the ratio of the time before are left out, as the
// re-imported keys must rise. False when the face keys could not build or the values would not
// fit a GLB.
bool AddFaceChannel(ExportBufferBuilder& builder, GltfWriter::Animation& animation,
                    const Animation::RawFaceAnimationData& face, std::span<const size_t> channels, uint32_t node,
                    std::vector<float>& times, std::vector<float>& values) {
  std::vector<float> ratios;
  bool animated = false;
  for (const size_t k : channels) {
    const Rig::RawFloatTrack& track = face.faceTracks[k];
    if (!track.Validate()) return false;  // key ratios must rise within [0, 1], as the builder needs
    animated = animated || track.keyframes.size() > 1;
    for (const Rig::RawFloatTrack::Keyframe& key : track.keyframes) ratios.push_back(key.ratio);
  }
  const float duration = face.duration;
  if (animated && !(duration > 0.f)) return false;
  if (duration > 0.f) ratios.push_back(1.f);
  std::sort(ratios.begin(), ratios.end());
  ratios.erase(std::unique(ratios.begin(), ratios.end()), ratios.end());

  times.clear();
  std::vector<float> kept;
  float previousRead = -1.f;
  for (const float ratio : ratios) {
    const float t = ratio * duration;
    // As the importer reads it back.
    const float read = t == 0.f ? 0.f : std::min(std::max(t / duration, 0.f), 1.f);
    if (!times.empty() && !(t > times.back() && read > previousRead)) continue;
    times.push_back(t);
    kept.push_back(ratio);
    previousRead = read;
  }
  if (kept.size() * channels.size() > (uint64_t{1} << 32) / sizeof(float)) return false;

  values.assign(kept.size() * channels.size(), 0.f);
  for (size_t c = 0; c < channels.size(); ++c) {
    const std::vector<Rig::RawFloatTrack::Keyframe>& keys = face.faceTracks[channels[c]].keyframes;
    size_t cursor = 0;
    for (size_t i = 0; i < kept.size(); ++i) values[i * channels.size() + c] = SampleFace(keys, kept[i], cursor);
  }
  const uint32_t input = builder.AddAccessor(ElementType::Scalar, times.size(), Group::KeyTimes, times);
  const uint32_t output = builder.AddAccessor(ElementType::Scalar, values.size(), Group::FaceWeights, values);
  animation.channels.push_back({builder.AddSampler(animation, input, output), node, Gltf::TargetPath::Weights});
  return true;
}

std::vector<uint8_t> BuildAsset(std::span<const ClipToWrite> clips, const Animation::OzzSkeleton& skeleton,
                                std::span<const std::string> faceNames) {
  ExportBufferBuilder builder;
  Asset& asset = builder.Asset();

  size_t keys = 0;
  for (const ClipToWrite& clip : clips)
    for (const Rig::RawAnimation::JointTrack& track : clip.joints->tracks)
      keys += track.rotations.size() * 5 + track.translations.size() * 4;
  asset.bin.reserve(keys * sizeof(float));

  const int numJoints = skeleton.NumJoints();
  asset.nodes.reserve(size_t(numJoints) + 1);
  for (int j = 0; j < numJoints; ++j)
    asset.nodes.push_back({.name = skeleton.data->JointNames()[j],
                           .translation = Rig::Float3::Zero(),
                           .rotation = Rig::Quaternion::Identity(),
                           .scale = Rig::Float3::One()});

  // The face channels any clip animates, in channel order: the morph targets of the one mesh.
  std::vector<size_t> faceChannels;
  for (size_t k = 0; k < Animation::kFaceMorphCount; ++k)
    for (const ClipToWrite& clip : clips)
      if (clip.face && CarriesFaceData(clip.face->faceTracks[k])) {
        faceChannels.push_back(k);
        break;
      }
  const auto morphNode = static_cast<uint32_t>(asset.nodes.size());
  if (!faceChannels.empty()) {
    std::vector<std::string> names;
    for (const size_t k : faceChannels) names.push_back(k < faceNames.size() ? faceNames[k] : std::string());
    asset.nodes.push_back({.name = std::string(kMorphTargetName), .mesh = 0});
    asset.meshes.push_back({.name = std::string(kMorphTargetName),
                            .mode = kPointsMode,
                            .targets = std::vector<GltfWriter::Attributes>(faceChannels.size()),
                            .targetNames = std::move(names)});
  }

  std::vector<float> times, values;
  for (const ClipToWrite& clip : clips) {
    GltfWriter::Animation animation{.name = clip.name};
    builder.StartAnimation();
    for (int j = 0; j < numJoints; ++j) {
      const Rig::RawAnimation::JointTrack& track = clip.joints->tracks[size_t(j)];
      const auto node = static_cast<uint32_t>(j);
      AddJointChannel(builder, animation, track.rotations, node, Gltf::TargetPath::Rotation, ElementType::Vec4,
                      Group::RotationValues, times, values);
      AddJointChannel(builder, animation, track.translations, node, Gltf::TargetPath::Translation, ElementType::Vec3,
                      Group::TranslationValues, times, values);
    }
    if (clip.face && !faceChannels.empty() &&
        !AddFaceChannel(builder, animation, *clip.face, faceChannels, morphNode, times, values))
      return {};
    if (animation.channels.empty()) return {};
    asset.animations.push_back(std::move(animation));
  }

  if (!asset.meshes.empty()) {
    // A valid mesh for the names: one point, and one morph target per face channel.
    const uint32_t vertex = builder.AddPlaceholderVertex();
    GltfWriter::Mesh& mesh = asset.meshes.front();
    mesh.attributes = {{"POSITION", vertex}};
    for (GltfWriter::Attributes& target : mesh.targets) target = {{"POSITION", vertex}};
  }
  const Asset finished = std::move(builder).Finish();
  std::vector<uint8_t> out;
  if (GltfWriter::WriteGlb(finished, out) != GltfWriter::WriteError::None) return {};
  return out;
}

}  // namespace

std::vector<uint8_t> CreateOptimizedFile(std::span<const NamedClip> clips, const Animation::OzzSkeleton& skeleton,
                                         uint8_t level, std::span<const std::string> faceNames,
                                         Rig::RawAnimation* exported) {
  try {
    if (clips.empty()) return {};
    std::vector<Rig::RawAnimation> written(clips.size());
    std::vector<ClipToWrite> toWrite;
    for (size_t i = 0; i < clips.size(); ++i) {
      const Animation::RawOzzAnimation* raw = clips[i].raw;
      if (!raw || !raw->animation) return {};
      const Rig::RawAnimation& input = *raw->animation;
      if (input.NumTracks() != skeleton.NumJoints() || !input.Validate()) return {};

      const Rig::RawAnimation* joints = &input;
      Rig::RawAnimation normalized;
      if (HasRotationsToNormalize(input)) {
        normalized = input;
        NormalizeRotations(normalized);
        joints = &normalized;
      }
      if (level >= 1 && skeleton.data) {
        Rig::AnimationOptimizer optimizer;
        optimizer.setting = {.tolerance = ToleranceForLevel(level), .distance = kOptimizerDistance};
        if (!optimizer.Optimize(*joints, *skeleton.data, &written[i])) return {};
        joints = &written[i];
      } else if (joints == &normalized) {
        written[i] = std::move(normalized);
        joints = &written[i];
      }
      if (NeedsDurationKey(*joints)) {
        if (joints != &written[i]) written[i] = *joints;
        AddDurationKey(written[i]);
        joints = &written[i];
      }
      if (i == 0 && exported) *exported = *joints;
      toWrite.push_back({clips[i].name, joints, raw->faceData.get()});
    }
    return BuildAsset(toWrite, skeleton, faceNames);
  } catch (...) {
    return {};
  }
}

std::vector<uint8_t> CreateOptimizedAsset(const Animation::RawOzzAnimation& raw, const Animation::OzzSkeleton& skeleton,
                                          uint8_t level, std::span<const std::string> faceNames,
                                          Rig::RawAnimation* exported) {
  const NamedClip clip{std::string(kAnimationName), &raw};
  return CreateOptimizedFile(std::span(&clip, 1), skeleton, level, faceNames, exported);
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

constexpr std::string_view kTempPrefix = ".vyr-optimize-";
constexpr std::string_view kTempSuffix = ".tmp";

std::string TempName(pid_t pid, uint64_t serial) {
  return std::string(kTempPrefix) + std::to_string(pid) + "-" + std::to_string(serial) + std::string(kTempSuffix);
}

// The process id in a name of our temporary pattern (".vyr-optimize-PID-N.tmp"), or 0.
pid_t TempOwner(std::string_view name) {
  if (!name.starts_with(kTempPrefix) || !name.ends_with(kTempSuffix)) return 0;
  name = name.substr(kTempPrefix.size(), name.size() - kTempPrefix.size() - kTempSuffix.size());
  const size_t dash = name.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == name.size()) return 0;
  uint64_t pid = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    if (i == dash) continue;
    if (name[i] < '0' || name[i] > '9') return 0;
    if (i < dash) pid = std::min<uint64_t>(pid * 10 + uint64_t(name[i] - '0'), uint64_t(1) << 31);
  }
  return pid > 0 && pid < (uint64_t(1) << 31) ? static_cast<pid_t>(pid) : 0;
}

// A process killed while writing (where unnamed files are not available) leaves its complete
// temporary behind; the next rewrite in that folder removes those whose process is gone.
void RemoveStaleTemporaries(const fs::path& folder) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const pid_t owner = TempOwner(it->path().filename().native());
    if (owner == 0 || owner == ::getpid()) continue;
    if (::kill(owner, 0) == 0 || errno != ESRCH) continue;  // alive, or not ours to judge
    std::error_code ignored;
    if (it->symlink_status(ignored).type() == fs::file_type::regular) fs::remove(it->path(), ignored);
  }
}

// Writes `bytes` beside the target and renames the result over it once it is complete and on
// disk, so that a failure at any point (disk full, a crash) never leaves the target half-written:
// an in-place rewrite must not destroy the user's only copy. Where the file system allows, the
// data goes to an unnamed file (O_TMPFILE) that gets a name only when complete, so a process
// killed while writing leaves nothing behind. A target the user may not write is refused, even
// where the folder would allow replacing it.
bool ReplaceFile(const fs::path& requested, std::span<const uint8_t> bytes) {
  std::error_code ec;
  fs::path target = requested;
  if (fs::is_symlink(target, ec)) {
    target = fs::canonical(requested, ec);
    if (ec) return false;
  }
  if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0 && errno != ENOENT) return false;
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  RemoveStaleTemporaries(folder);

  // A rewritten file keeps the permissions of the one it replaces.
  struct stat previous {};
  const bool replacing = ::stat(target.c_str(), &previous) == 0 && S_ISREG(previous.st_mode);
  const auto write = [&](int fd) {
    if (replacing) ::fchmod(fd, previous.st_mode & 07777);
    return WriteAll(fd, bytes) && ::fsync(fd) == 0;
  };

  static std::atomic<uint64_t> serial{0};
  fs::path temp;
  bool named = false;  // whether `temp` exists (and must go on failure)
  if (const int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666); fd >= 0) {
    // Complete and on disk, it gets a name (rename cannot take an unnamed file).
    bool ok = write(fd);
    for (int attempt = 0; attempt < 8 && ok && !named; ++attempt) {
      temp = folder / TempName(::getpid(), serial++);
      named = ::linkat(fd, "", AT_FDCWD, temp.c_str(), AT_EMPTY_PATH) == 0;
      if (!named && errno == ENOENT) {
        // AT_EMPTY_PATH needs a capability; the descriptor's /proc link does not.
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        named = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) == 0;
      }
      if (!named && errno != EEXIST) break;
    }
    if (::close(fd) != 0 && named) {
      ::unlink(temp.c_str());
      return false;
    }
    if (!ok) return false;  // the data could not be written: a named file would not do better
  }
  if (!named) {
    int fd = -1;
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
      temp = folder / TempName(::getpid(), serial++);
      fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd < 0 && errno != EEXIST) return false;
    }
    if (fd < 0) return false;
    named = true;
    const bool ok = write(fd);
    if (::close(fd) != 0 || !ok) {
      ::unlink(temp.c_str());
      return false;
    }
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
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

// Whether two paths name one file (a rewrite in place).
bool SameFile(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  return a == b || fs::equivalent(a, b, ec);
}

}  // namespace

bool OptimizeFile(const fs::path& source, const fs::path& target, uint8_t level, const Animation::OzzSkeleton& skeleton,
                  const PrintFunction& print) {
  std::string_view failure = "Failed to load file.";
  try {
    std::vector<std::unique_ptr<Animation::RawOzzAnimation>> raws;
    std::vector<NamedClip> clips;
    {
      const std::unique_ptr<GLTFImport::GltfAssetData> data = GLTFImport::LoadGltfAsset(source);
      if (!data || data->asset.animations.empty()) {
        Print(print, failure);
        return false;
      }
      failure = "Failed to load anim.";
      // In place, every animation of the file is kept (under its own name); a copy written
      // elsewhere holds the first.
      const std::vector<Gltf::Animation>& animations = data->asset.animations;
      const size_t count = animations.size() > 1 && SameFile(source, target) ? animations.size() : 1;
      for (size_t i = 0; i < count; ++i) {
        raws.push_back(GLTFImport::BuildRawAnimation(*data, animations[i], skeleton));
        if (!raws.back()) {
          Print(print, failure);
          return false;
        }
        clips.push_back({count == 1 ? std::string(kAnimationName) : animations[i].name, raws.back().get()});
      }
    }
    failure = "Failed to save file.";
    const std::vector<uint8_t> glb = CreateOptimizedFile(clips, skeleton, level, GLTFImport::GetFaceMorphNames());
    clips.clear();
    raws.clear();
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
