#pragma once
// Import of one glTF/GLB animation (optionally gzip- or zlib-compressed) as a clip for one
// skeleton. Every failure yields null and logs nothing; nothing throws out of these functions.
// Thread: any (no shared mutable state; the face-morph tables are built once, thread-safely).

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Animation/OzzAnimation.h"
#include "Serialization/Gltf.h"
#include "Settings/OzzSkeleton.h"

namespace Serialization::GLTFImport {

// The parsed file as the importer holds it.
struct GltfAssetData {
  Gltf::Document asset;
  std::map<size_t, std::vector<std::string>> meshTargetNames;  // mesh index → morph target names
  std::map<size_t, std::string> nodeNameOverrides;             // node index → "original_name"
};

// Reads the whole file through the decompressing stream (gzip/zlib detected by header, other data
// passed through) and parses it (format by content, never by extension; external buffers are not
// read). Null when the file cannot be opened or decoded or is not valid glTF. Mesh "targetNames" and
// node "original_name" extras fill the two maps. `failure`, when given, says why in a phrase
// ("it is not valid glTF (…)"). Only regular files are read; the inflated size is bounded by
// Streams::kMaxAnimationFileBytes.
std::unique_ptr<GltfAssetData> LoadGltfAsset(const std::filesystem::path& path, std::string* failure = nullptr);
// The same from bytes already in memory (compressed or not).
std::unique_ptr<GltfAssetData> LoadGltfAssetFromMemory(std::span<const uint8_t> bytes);

// The first animation when `id` is empty, else the first whose name lower-cased equals `id`;
// null when there is none.
const Gltf::Animation* SelectAnimation(const GltfAssetData& data, std::string_view id);

// Keys declared by all usable channels together (input elements, times the mapped targets of a
// weights channel) above this fail the load before anything is appended: glTF lets thousands of
// channels share one large accessor, and a small file must not be able to fill memory that way.
// About 16.8 M keys: 280 times a 10 s, 67-joint, 30 Hz clip.
inline constexpr size_t kMaxImportKeys = size_t(1) << 24;

// One raw track per skeleton joint, initial duration 0.001 s, missing channels padded with one key
// at 1e-4 s holding the node's transform (identity for a joint no node names); channels that cannot
// be used (wrong element type, key counts that differ, a cubic spline) are skipped one by one.
// Null only when the file cannot be imported at all: an accessor it reads lives in a buffer that is
// not in memory (an external file), holds malformed data (bad sparse indices, normalised 32-bit
// integers), the channels declare more than kMaxImportKeys keys, a usable channel's values are not
// all finite (or beyond 1e18), a joint's node transform is not
// finite (or beyond 1e18), or a joint's translations and scales composed from the root down pass
// 1e18 (so model-space products would overflow).
// What the import made of a file, for diagnostic tools: filled by BuildRawAnimation when asked.
struct ChannelReport {
  size_t channel = 0;                   // index in the animation's channels
  std::optional<uint32_t> node;         // target node
  int joint = -1;                       // the joint it drives, -1 for none
  Gltf::TargetPath path = Gltf::TargetPath::Other;
  size_t keys = 0;                      // keys imported
  std::vector<int> faceChannels;        // weights: the face channels it filled
  std::string skipped;                  // why it was skipped; empty when imported
};
struct ImportReport {
  std::vector<ChannelReport> channels;
  std::vector<uint32_t> unmatchedNodes;  // nodes whose name matches no joint
  std::string failure;                   // why the load failed; empty when it did not
};

std::unique_ptr<Animation::RawOzzAnimation> BuildRawAnimation(const GltfAssetData& data,
                                                              const Gltf::Animation& animation,
                                                              const Animation::OzzSkeleton& skeleton,
                                                              ImportReport* report = nullptr);
// BuildRawAnimation, then the Rig builders; null when BuildRawAnimation fails or a builder refuses
// the raw data (key times not ascending, negative or not finite). The clip's identity stays empty
// and its load time -1. `report`, when given, is filled as BuildRawAnimation fills it, and says why
// a builder refused. Peak memory: the decoded file, plus the raw keys (16–20 bytes a key), plus the
// runtime clip; shared accessors are decoded once (64 MiB of them at most), others one at a time.
std::unique_ptr<Animation::OzzAnimation> ConvertAnimation(const GltfAssetData& data, const Gltf::Animation& animation,
                                                          const Animation::OzzSkeleton& skeleton,
                                                          ImportReport* report = nullptr);
// What BuildRawAnimation would make of the animation, reported without appending a key: every
// check it makes, at the cost of reading the accessors. False (and `report.failure` set) where it
// would fail.
bool CheckAnimation(const GltfAssetData& data, const Gltf::Animation& animation, const Animation::OzzSkeleton& skeleton,
                    ImportReport& report);

// The game's 104 face morph names in channel order, and name → channel index.
const std::vector<std::string>& GetFaceMorphNames();
const std::map<std::string, int>& GetFaceMorphIndexMap();

}  // namespace Serialization::GLTFImport
