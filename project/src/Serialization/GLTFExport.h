#pragma once
// The optimized export: an imported clip's joint tracks thinned by the keyframe optimizer at a
// level, written as a self-contained, valid GLB (one node per skeleton joint, one animation
// "Animation" (one per clip for a file rewritten in place), and, with face animation, a
// "_MorphTarget_" node and a one-point mesh with a morph target per face channel, whose
// "targetNames" extras carry the channel names), gzip-compressed on disk.
//
// Offline work (allocates, may take milliseconds). Thread: any; no shared state except the
// importer's face-name table, which is built once, thread-safely.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Animation/OzzAnimation.h"
#include "Rig/AnimationOptimizer.h"
#include "Rig/RawAnimation.h"
#include "Serialization/GltfWriter.h"
#include "Settings/OzzSkeleton.h"

namespace Serialization::GLTFExport {

// Errors are measured this far (model-space units) from each joint, for every level ≥ 1.
inline constexpr float kOptimizerDistance = 1.f;

// Optimizer tolerance of a level: 1 → 0, 2 → 1e-7, 3 → 1e-6, 4..255 → 1e-5. Level 0 means no
// optimization (the raw keys are written as they are); this returns 0 for it.
float ToleranceForLevel(uint8_t level);

// The asset under construction, with byte-identical data blocks stored once. Blocks are appended
// back to back into the one buffer in creation order; every animation accessor points at buffer
// view 0 (the placeholder vertex of the face mesh has view 1, after them).
// Thread: one builder per export call, used by one thread.
class ExportBufferBuilder {
 public:
  // Data groups: a block is shared only with a block of the same group.
  enum class Group : uint8_t { RotationValues = 0, KeyTimes = 1, TranslationValues = 2, FaceWeights = 3 };

  // Adds `count` (≥ 1) float elements of `type` (scalar, vec3 or vec4; `elements` must hold count
  // × components floats, std::invalid_argument otherwise) and returns the accessor's index. Its
  // min and max hold one value per component, the block's real bounds. When the group already
  // holds the same bytes, their accessor is returned.
  uint32_t AddAccessor(Gltf::ElementType type, size_t count, Group group, std::span<const float> elements);

  // The one vertex (0, 0, 0) of the face placeholder mesh, in a buffer view of its own after the
  // animation data (glTF forbids vertex data and animation data in one view). The same accessor
  // on every call; no AddAccessor may follow it (std::logic_error).
  uint32_t AddPlaceholderVertex();

  // Starts the next animation: samplers are shared only within one animation.
  void StartAnimation() { samplersByAccessors_.clear(); }
  // Index of a sampler with these accessors, added when no earlier sampler of the current
  // animation has exactly them. Every call until the next StartAnimation passes the same
  // `animation`.
  uint32_t AddSampler(GltfWriter::Animation& animation, uint32_t input, uint32_t output);

  GltfWriter::Asset& Asset() { return asset_; }
  // Sets the buffer views (view 0 over the animation data, view 1 over the placeholder vertex when
  // there is one) and hands the asset over.
  GltfWriter::Asset Finish() &&;

  static constexpr uint32_t kArrayBufferTarget = 34962;

 private:
  struct Block {
    uint64_t offset = 0;  // bytes into the buffer
    uint64_t length = 0;
    uint32_t accessor = 0;
  };

  GltfWriter::Asset asset_;
  std::vector<Block> blocks_;
  std::unordered_multimap<uint64_t, uint32_t> blocksByHash_[4];  // per group: content hash → block
  std::unordered_map<uint64_t, uint32_t> samplersByAccessors_;   // input << 32 | output → sampler
  std::optional<uint64_t> geometryOffset_;                       // where the placeholder vertex starts
  uint32_t vertexAccessor_ = 0;
};

// The name of the animation in a file of one clip.
inline constexpr std::string_view kAnimationName = "Animation";

// Builds the GLB bytes for `raw` (the joint tracks must match the skeleton's joints one to one):
// for level ≥ 1 the joint tracks are first optimized at ToleranceForLevel(level) and
// kOptimizerDistance. Per joint j, a rotation then a translation sampler and channel on node j;
// scale is not exported; a channel without keys gets neither. Rotation keys off unit length (by
// more than the runtime's loose test) are written normalised, zero as the identity, which plays
// the same (the runtime normalises every key). The re-imported clip has the same
// duration: when the written keys end earlier (trailing holds dropped), the first written channel
// gets a key at the duration holding its value (joint 0 an identity rotation key when no channel
// kept a key). Face tracks with two or more keys, or one non-zero key, are exported with their
// names from `faceNames` (index = face channel), all at one set of times: the union of their key
// times and the face duration, each channel sampled there, so that each re-imports with its values
// at its own key times and the same face duration.
// Empty result when the raw animation is missing, its track count differs from the joint count,
// its joint or exported face tracks would not build (times not finite or not rising), the
// optimizer refuses it, or the writer does (a non-finite value, a name that is not UTF-8). `raw`
// is not changed. `exported`, when not null, receives the joint animation as written (the
// optimized one for level ≥ 1, with its duration key), also when the writing fails afterwards.
std::vector<uint8_t> CreateOptimizedAsset(const Animation::RawOzzAnimation& raw, const Animation::OzzSkeleton& skeleton,
                                          uint8_t level, std::span<const std::string> faceNames,
                                          Rig::RawAnimation* exported = nullptr);
// The same with the game's face morph names (GLTFImport::GetFaceMorphNames).
std::vector<uint8_t> CreateOptimizedAsset(const Animation::RawOzzAnimation& raw, const Animation::OzzSkeleton& skeleton,
                                          uint8_t level);

// One clip of a file with several animations, written under its own name.
struct NamedClip {
  std::string name;
  const Animation::RawOzzAnimation* raw = nullptr;
};
// Several clips as one file, each as CreateOptimizedAsset writes one, under its name and in order;
// the face mesh's targets are the face channels any clip animates, and each clip with face data
// writes all of them. One clip named kAnimationName gives exactly CreateOptimizedAsset's bytes.
// `exported` receives the first clip's joint animation as written.
std::vector<uint8_t> CreateOptimizedFile(std::span<const NamedClip> clips, const Animation::OzzSkeleton& skeleton,
                                         uint8_t level, std::span<const std::string> faceNames,
                                         Rig::RawAnimation* exported = nullptr);

// Receives each console line of an operation ("Failed to load file." and the like).
using PrintFunction = std::function<void(std::string_view)>;

// Reads `source` (any glTF/GLB the importer takes), converts its first animation for `skeleton`,
// exports it at `level` and writes it gzip-compressed to `target`. When `target` is `source`
// itself (a rewrite in place) and the file has several animations, every one is converted and
// written under its own name, so that nothing is lost; a file of one animation is written as
// CreateOptimizedAsset writes it. The bytes go to a file beside the target (unnamed until complete
// where the file system allows it), which is flushed to disk and renamed over the target only when
// complete: on any failure the target keeps its previous contents (or stays absent) and no
// temporary file remains; temporaries that a killed rewrite left in that folder are removed. A
// target the user may not write (a read-only file) is not replaced. Prints "Failed to load file."
// (unreadable, or no animation), "Failed to load anim." or "Failed to save file." (export produced
// nothing, or the file could not or may not be written) and returns false; prints nothing on
// success. A target that is a symbolic link is resolved: the file it names is replaced and the
// link kept. Paths are used as given (the caller keeps them inside the data folder).
bool OptimizeFile(const std::filesystem::path& source, const std::filesystem::path& target, uint8_t level,
                  const Animation::OzzSkeleton& skeleton, const PrintFunction& print);

// What an optimize command asks for: one level written over the source, or the test series.
struct OptimizeMode {
  bool testSeries = false;
  uint8_t level = 0;  // when not testSeries

  // "test" (exactly) → the series; otherwise the leading decimal integer (after optional white
  // space and a sign; trailing text ignored) clamped to 0..255, and 0 when there is none.
  static OptimizeMode FromWord(std::string_view word);
};

// "<source without its extension>_<level>.glb", beside the source.
std::filesystem::path TestSeriesPath(const std::filesystem::path& source, uint8_t level);

// In place: OptimizeFile(source, source, mode.level). Series: OptimizeFile(source,
// TestSeriesPath(source, i), i) for i = 0..4 in order, stopping at the first failure (files
// already written stay). True when every file was written. Prints nothing of its own (the
// command prints "Done." after it, whatever the result).
bool Optimize(const std::filesystem::path& source, OptimizeMode mode, const Animation::OzzSkeleton& skeleton,
              const PrintFunction& print);

}  // namespace Serialization::GLTFExport
