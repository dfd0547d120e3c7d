#pragma once
// glTF 2.0 reader: text glTF or binary GLB (decided by content) into a plain document model, and
// accessor elements as floats. Only what animation import and skeleton models need is read:
// buffers, buffer views, accessors (with sparse), animations, meshes, nodes and scenes. Unknown
// keys and extensions are ignored; a wrong JSON type on anything read fails the parse.
//
// Bad input never crashes, throws or reads outside `data`: every index is checked against its
// array and every byte range against its view and buffer at parse time, with overflow-safe
// arithmetic. External buffer files are never opened; such buffers are "not in memory" and an
// accessor read that needs one fails. Nesting depth is bounded by the JSON parser (1024) and
// nothing recurses on input-controlled depth.
//
// Thread: `Parse` shares no state between calls; a parsed `Document` is immutable and may be read
// from any number of threads.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Rig/Math.h"

namespace Serialization::Gltf {

enum class Error : uint8_t {
  None = 0,
  // Parse
  UnknownFormat,          // neither the GLB magic nor, after an optional BOM and white space, '{'
  InvalidGlbHeader,       // shorter than 12 bytes, or the header's length exceeds the data
  UnsupportedGlbVersion,  // GLB container version other than 2
  InvalidGlbChunk,        // first chunk not JSON or past the end, BIN chunk past the end
  InvalidJson,            // not well-formed JSON, or nested deeper than the parser allows
  InvalidDocument,        // wrong JSON type, missing required property, bad value or index
  InvalidDataUri,         // a data: URI that is not valid base64
  BufferOutOfRange,       // a byte range or declared count larger than the data behind it
  // Accessor reading
  InvalidArgument,       // accessor index out of range, or output of the wrong size
  AccessorTypeMismatch,  // the accessor's element type is not the one asked for
  InvalidNormalized,     // unsigned int components marked normalized
  InvalidSparse,         // sparse indices not strictly increasing or not below the count
  BufferNotInMemory,     // the data lives in an external file, which is never read
  OutOfMemory,
};

std::string_view ToString(Error error);

enum class ComponentType : uint16_t {
  Byte = 5120,
  UnsignedByte = 5121,
  Short = 5122,
  UnsignedShort = 5123,
  UnsignedInt = 5125,
  Float = 5126,
};

enum class ElementType : uint8_t { Scalar, Vec2, Vec3, Vec4, Mat2, Mat3, Mat4 };

// Components per element: 1, 2, 3, 4, 4, 9, 16.
size_t ComponentCount(ElementType type);
// 1, 2 or 4.
size_t ComponentSize(ComponentType type);
// Bytes of one element as stored, including the 4-byte alignment of matrix columns of 1- and
// 2-byte components.
size_t ElementSize(ElementType type, ComponentType componentType);

struct Buffer {
  uint64_t byteLength = 0;
  // Exactly `byteLength` bytes owned by the document, or empty when not in memory.
  std::span<const uint8_t> bytes;
  // GLB BIN chunk or base64 data: URI; false for external files.
  bool inMemory = false;
};

struct BufferView {
  uint32_t buffer = 0;
  uint64_t byteOffset = 0;
  uint64_t byteLength = 0;
  uint32_t byteStride = 0;  // 0: elements tightly packed
};

struct SparseAccessor {
  uint64_t count = 0;  // 1 to the accessor's count
  uint32_t indicesBufferView = 0;
  uint64_t indicesByteOffset = 0;
  ComponentType indicesComponentType = ComponentType::UnsignedInt;  // ubyte, ushort or uint
  uint32_t valuesBufferView = 0;
  uint64_t valuesByteOffset = 0;
};

struct Accessor {
  std::optional<uint32_t> bufferView;  // none: elements are zero before sparse substitution
  uint64_t byteOffset = 0;
  ComponentType componentType = ComponentType::Float;
  bool normalized = false;
  uint64_t count = 0;  // elements
  ElementType type = ElementType::Scalar;
  std::vector<double> min, max;  // as written, possibly empty
  std::optional<SparseAccessor> sparse;
};

enum class TargetPath : uint8_t { Translation, Rotation, Scale, Weights, Other };

struct AnimationChannel {
  uint32_t sampler = 0;  // into the animation's samplers
  std::optional<uint32_t> node;
  TargetPath path = TargetPath::Other;
};

struct AnimationSampler {
  uint32_t input = 0;                    // accessor of key times, seconds
  uint32_t output = 0;                   // accessor of values
  std::string interpolation = "LINEAR";  // as written
};

struct Animation {
  std::string name;
  std::vector<AnimationChannel> channels;
  std::vector<AnimationSampler> samplers;
};

struct Mesh {
  std::string name;
  size_t morphTargetCount = 0;  // targets of the first primitive
  // From extras "targetNames" when it is an array of strings only; none otherwise.
  std::optional<std::vector<std::string>> targetNames;
};

struct Node {
  std::string name;
  std::optional<uint32_t> mesh;
  std::vector<uint32_t> children;
  // Local transform. A matrix, when present, wins over TRS and is decomposed like Rig::ToAffine
  // (a mirror gives a negative scale with a unit rotation); a matrix with two or more zero axes
  // gives the identity rotation and the axis lengths as scale; one whose decomposition overflows
  // fails the parse.
  Rig::Float3 translation = Rig::Float3::Zero();
  Rig::Quaternion rotation = Rig::Quaternion::Identity();  // as written, not renormalised
  Rig::Float3 scale = Rig::Float3::One();
  bool hadMatrix = false;
  // From extras "original_name" when it is a string.
  std::optional<std::string> originalName;
};

struct Scene {
  std::string name;
  std::vector<uint32_t> nodes;
};

// The parsed file. Indices are valid (children form a forest) and every view and accessor fits
// its buffer's declared length. Move-only: buffer spans point into storage the document owns.
struct Document {
  std::vector<Buffer> buffers;
  std::vector<BufferView> bufferViews;
  std::vector<Accessor> accessors;
  std::vector<Animation> animations;
  std::vector<Mesh> meshes;
  std::vector<Node> nodes;
  std::vector<Scene> scenes;
  std::optional<uint32_t> scene;

  Document() = default;
  Document(Document&&) noexcept = default;
  Document& operator=(Document&&) noexcept = default;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

 private:
  friend struct DocumentAccess;
  std::vector<uint8_t> file_;           // the input, when handed over
  std::unique_ptr<uint8_t[]> decoded_;  // copied BIN chunk and decoded data: URIs
};

struct ParseResult {
  Error error = Error::None;
  Document document;  // empty unless `error` is None
};

// Bytes the JSON parser may read past the JSON text.
inline constexpr size_t kPaddingBytes = 64;

// Parses a whole file. Needs no padding after `data` and keeps no reference to it: the JSON text
// is parsed in place when at least kPaddingBytes of `data` follow it (a GLB with its BIN chunk)
// and copied into the parser's padded buffer otherwise; in-memory buffers are copied into the
// document. Zero bytes after the JSON text and bytes past the GLB header's length are ignored.
ParseResult Parse(std::span<const uint8_t> data) noexcept;
// Same, but the document takes over `file` and uses its GLB BIN chunk in place instead of copying
// it (`file` is released when parsing fails). A text glTF followed by kPaddingBytes zeros is then
// parsed in place too. Chosen for temporaries: Parse(ReadWholeFile()) hands the bytes over.
ParseResult Parse(std::vector<uint8_t>&& file) noexcept;
inline ParseResult Parse(std::span<const std::byte> data) noexcept {
  return Parse(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

// count × components of the accessor; SIZE_MAX when that does not fit.
size_t FloatCount(const Accessor& accessor);

// Reads every element of accessor `accessorIndex` as floats, components in order (matrices column
// by column), into `out`, which must hold exactly FloatCount floats. FLOAT as stored; integers
// normalised (÷ 127, 255, 32767, 65535; signed clamped at −1) or cast. Byte strides honoured;
// sparse values substituted on top. `expected` must be the accessor's type. All checks come
// before the first write: on failure `out` is untouched. Never allocates.
Error ReadAccessorFloats(const Document& document, size_t accessorIndex, ElementType expected,
                         std::span<float> out) noexcept;
// Same, resizing `out` to FloatCount first (cleared on failure).
Error ReadAccessorFloats(const Document& document, size_t accessorIndex, ElementType expected,
                         std::vector<float>& out) noexcept;

}  // namespace Serialization::Gltf
