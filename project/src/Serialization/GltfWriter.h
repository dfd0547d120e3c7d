#pragma once
// Binary glTF (GLB) writer, to memory. Writes the small subset the optimized export needs: nodes,
// meshes of one primitive (attributes and "targetNames" extras), animations, accessors, buffer
// views and one buffer held in the BIN chunk.
//
// The output is a valid GLB or nothing: every index is checked against its array and every byte
// range against the BIN data before anything is written; strings must be UTF-8 and are escaped as
// JSON requires; floats are printed in the shortest form that reads back to the same float; a
// non-finite value anywhere (node transforms, min/max, the elements of float accessors) fails the
// write. Layout: 12-byte header (magic "glTF", version 2, total length), a JSON chunk padded with
// spaces to 4 bytes, then, when there is BIN data, a BIN chunk padded with zeros to 4 bytes (the
// buffer's "byteLength" is the unpadded size).
//
// Thread: any; no shared state.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Rig/Math.h"
#include "Serialization/Gltf.h"

namespace Serialization::GltfWriter {

enum class WriteError : uint8_t {
  None = 0,
  NonFiniteValue,  // NaN or infinity in a transform, a min/max bound or a float accessor's data
  InvalidIndex,    // an index past the end of its array, or a view of a buffer other than 0
  InvalidRange,    // a view past the BIN data, an accessor past its view, a count of 0
  InvalidString,   // a name or extras string that is not UTF-8
  Incomplete,      // an animation without channels or samplers, a mesh without attributes
  TooLarge,        // the GLB would exceed the format's 32-bit length
};

std::string_view ToString(WriteError error);

struct Node {
  std::string name;
  std::optional<Rig::Float3> translation;
  std::optional<Rig::Quaternion> rotation;  // x, y, z, w
  std::optional<Rig::Float3> scale;
  std::optional<uint32_t> mesh;
};

using Attributes = std::vector<std::pair<std::string, uint32_t>>;

struct Mesh {
  std::string name;
  // The single primitive's attributes, written in this order ("POSITION" → accessor).
  Attributes attributes;
  // The primitive's topology ("mode"); omitted when absent (triangles).
  std::optional<uint32_t> mode;
  // The primitive's morph targets, each an attribute list like `attributes`.
  std::vector<Attributes> targets;
  // Written as "extras": {"targetNames": [...]} when present.
  std::optional<std::vector<std::string>> targetNames;
};

// Tightly packed elements (no byte stride); "normalized" is never written.
struct Accessor {
  uint32_t bufferView = 0;
  uint64_t byteOffset = 0;  // within the view
  Gltf::ComponentType componentType = Gltf::ComponentType::Float;
  uint64_t count = 0;  // elements, ≥ 1
  Gltf::ElementType type = Gltf::ElementType::Scalar;
  // Written as given (any length; omitted when empty).
  std::vector<float> min, max;
};

struct BufferView {
  uint32_t buffer = 0;  // always 0: the BIN chunk
  uint64_t byteOffset = 0;
  uint64_t byteLength = 0;
  std::optional<uint32_t> target;  // 34962 for vertex attributes; omitted when absent
};

enum class Interpolation : uint8_t { Linear, Step };

struct AnimationSampler {
  uint32_t input = 0;   // accessor of key times, seconds
  uint32_t output = 0;  // accessor of values
  Interpolation interpolation = Interpolation::Linear;
};

struct AnimationChannel {
  uint32_t sampler = 0;
  uint32_t node = 0;
  Gltf::TargetPath path = Gltf::TargetPath::Translation;  // Other is refused (InvalidIndex)
};

struct Animation {
  std::string name;
  std::vector<AnimationSampler> samplers;
  std::vector<AnimationChannel> channels;
};

// The document to write. `bin` is buffer 0 (written only when not empty).
struct Asset {
  std::string generator = "VyrkelSF";
  std::vector<Node> nodes;
  std::vector<Mesh> meshes;
  std::vector<Animation> animations;
  std::vector<Accessor> accessors;
  std::vector<BufferView> bufferViews;
  std::vector<uint8_t> bin;
};

// Writes `asset` as GLB into `out` (replacing its contents). On any error `out` is left empty.
// Arrays that are empty are not written.
WriteError WriteGlb(const Asset& asset, std::vector<uint8_t>& out);

// Appends `text` to `json` as a JSON string literal (quotes included), escaping '"', '\' and
// control characters. The text must already be valid UTF-8.
void AppendJsonString(std::string& json, std::string_view text);
// Appends the shortest decimal form of a finite `value` that reads back to the same float.
void AppendJsonFloat(std::string& json, float value);

}  // namespace Serialization::GltfWriter
