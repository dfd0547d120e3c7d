/*
 * Turns an asset described by plain structs and one block of binary data into the bytes of a GLB
 * file. WriteGlb drives it: the whole asset is validated, then its JSON is built as text, and last
 * the JSON and binary chunks are framed and padded. The JSON builders check nothing themselves and
 * rely on validation for known types, finite numbers, UTF-8 strings and indices in range. They
 * append to one shared string, so the order of the calls is the order of the output.
 */
#include "Serialization/GltfWriter.h"

#include <simdjson.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <span>

#include "Serialization/GltfRanges.h"

namespace Serialization::GltfWriter {

std::string_view ToString(WriteError error) {
  switch (error) {
    case WriteError::None: return "None";
    case WriteError::NonFiniteValue: return "NonFiniteValue";
    case WriteError::InvalidIndex: return "InvalidIndex";
    case WriteError::InvalidRange: return "InvalidRange";
    case WriteError::InvalidString: return "InvalidString";
    case WriteError::Incomplete: return "Incomplete";
    case WriteError::TooLarge: return "TooLarge";
  }
  return "Unknown";
}

// Copies runs of ordinary bytes in one piece and breaks only at bytes that need an escape. For a"b
// it appends a, then the escaped quote, then b. Bytes from 0x80 up pass through unchanged, so the
// text must already be valid UTF-8.
void AppendJsonString(std::string& json, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  json += '"';
  size_t run = 0;  // start of the pending run of bytes that need no escape
  for (size_t i = 0; i < text.size(); ++i) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative, and so count as a control
    // character below 0x20, without this cast.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    json.append(text.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': json += "\\\""; break;
      case '\\': json += "\\\\"; break;
      case '\b': json += "\\b"; break;
      case '\f': json += "\\f"; break;
      case '\n': json += "\\n"; break;
      case '\r': json += "\\r"; break;
      case '\t': json += "\\t"; break;
      default:
        json += "\\u00";
        json += kHex[c >> 4];
        json += kHex[c & 15];
    }
  }
  // When the last byte was escaped, run equals the text size; substr allows that and yields an
  // empty piece.
  json.append(text.substr(run));
  json += '"';
}

// The value must be finite: to_chars would write inf or nan, which JSON has no form for. Validate
// refuses such values beforehand.
void AppendJsonFloat(std::string& json, float value) {
  // JSON readers take "-0" for the integer 0 and lose the sign.
  if (value == 0.f && std::signbit(value)) {
    json += "-0.0";
    return;
  }
  // Large enough that the result code needs no test: the longest special case,
  // -3.4028234663852886e+38, takes 23 characters.
  char buffer[32];
  // Without a format, to_chars gives the shortest text that round-trips; for finite values it is
  // valid JSON ("1e-05", "0.1"). The one exception is the largest float, whose shortest text
  // "3.4028235e+38" lies above it: a reader that parses to double and range-checks before
  // narrowing would refuse it, so that value is written in its exact double form.
  const std::to_chars_result r = std::fabs(value) == std::numeric_limits<float>::max()
                                     ? std::to_chars(buffer, buffer + sizeof buffer, double(value))
                                     : std::to_chars(buffer, buffer + sizeof buffer, value);
  json.append(buffer, r.ptr);
}

namespace {

// The largest 64-bit value has 20 digits, so the conversion cannot run out of room.
void AppendUInt(std::string& json, uint64_t value) {
  char buffer[24];
  const std::to_chars_result r = std::to_chars(buffer, buffer + sizeof buffer, value);
  json.append(buffer, r.ptr);
}

bool IsUtf8(std::string_view text) { return simdjson::validate_utf8(text.data(), text.size()); }

bool Finite(Rig::Float3 v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }
bool Finite(Rig::Quaternion q) {
  return std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z) && std::isfinite(q.w);
}
// An empty span passes, which lets accessors without min or max through.
bool Finite(std::span<const float> values) {
  for (const float v : values)
    if (!std::isfinite(v)) return false;
  return true;
}

bool KnownComponentType(Gltf::ComponentType type) {
  switch (type) {
    case Gltf::ComponentType::Byte:
    case Gltf::ComponentType::UnsignedByte:
    case Gltf::ComponentType::Short:
    case Gltf::ComponentType::UnsignedShort:
    case Gltf::ComponentType::UnsignedInt:
    case Gltf::ComponentType::Float: return true;
  }
  return false;
}

// The empty result for an unknown value doubles as a validity test: Validate refuses such an
// accessor, so the JSON never gets an empty type.
std::string_view TypeName(Gltf::ElementType type) {
  switch (type) {
    case Gltf::ElementType::Scalar: return "SCALAR";
    case Gltf::ElementType::Vec2: return "VEC2";
    case Gltf::ElementType::Vec3: return "VEC3";
    case Gltf::ElementType::Vec4: return "VEC4";
    case Gltf::ElementType::Mat2: return "MAT2";
    case Gltf::ElementType::Mat3: return "MAT3";
    case Gltf::ElementType::Mat4: return "MAT4";
  }
  return "";
}

// Other has no name to write and gives an empty string, which Validate turns into InvalidIndex for
// the channel.
std::string_view PathName(Gltf::TargetPath path) {
  switch (path) {
    case Gltf::TargetPath::Translation: return "translation";
    case Gltf::TargetPath::Rotation: return "rotation";
    case Gltf::TargetPath::Scale: return "scale";
    case Gltf::TargetPath::Weights: return "weights";
    case Gltf::TargetPath::Other: break;
  }
  return "";
}

// Every check comes before the first byte is written, so a refused asset costs no output.
WriteError Validate(const Asset& asset) {
  // The checks stop at the first problem, so an asset with several reports just the one met first
  // in this order.
  if (!IsUtf8(asset.generator)) return WriteError::InvalidString;
  for (const Node& node : asset.nodes) {
    if (!IsUtf8(node.name)) return WriteError::InvalidString;
    if (node.mesh && *node.mesh >= asset.meshes.size()) return WriteError::InvalidIndex;
    if ((node.translation && !Finite(*node.translation)) || (node.rotation && !Finite(*node.rotation)) ||
        (node.scale && !Finite(*node.scale)))
      return WriteError::NonFiniteValue;
  }
  for (const Mesh& mesh : asset.meshes) {
    // A mesh needs at least one attribute, whereas its morph targets may be absent.
    if (mesh.attributes.empty()) return WriteError::Incomplete;
    if (!IsUtf8(mesh.name)) return WriteError::InvalidString;
    // Shared by the base attributes and each morph target, since both are pairs of a name and an
    // accessor index.
    const auto validAttributes = [&](const Attributes& attributes) {
      for (const auto& [name, accessor] : attributes) {
        if (!IsUtf8(name)) return WriteError::InvalidString;
        if (accessor >= asset.accessors.size()) return WriteError::InvalidIndex;
      }
      return WriteError::None;
    };
    if (const WriteError error = validAttributes(mesh.attributes); error != WriteError::None) return error;
    for (const Attributes& target : mesh.targets)
      if (const WriteError error = validAttributes(target); error != WriteError::None) return error;
    if (mesh.targetNames)
      for (const std::string& name : *mesh.targetNames)
        if (!IsUtf8(name)) return WriteError::InvalidString;
  }
  for (const BufferView& view : asset.bufferViews) {
    // The output has a single buffer, the binary block, so 0 is the only valid index. BuildJson
    // leaves out the buffers array when the block is empty, so a view would then refer to nothing.
    if (view.buffer != 0 || asset.bin.empty()) return WriteError::InvalidIndex;
    if (view.byteLength == 0 || !Gltf::detail::SumFits(view.byteOffset, view.byteLength, asset.bin.size()))
      return WriteError::InvalidRange;
  }
  // Comes after the loop over the views because it builds on it: with each view inside the binary
  // block and each accessor inside its view, the float scan below cannot read past the end.
  for (const Accessor& accessor : asset.accessors) {
    // The types must be known before the element and component sizes are computed from them below.
    if (accessor.bufferView >= asset.bufferViews.size() || !KnownComponentType(accessor.componentType) ||
        TypeName(accessor.type).empty())
      return WriteError::InvalidIndex;
    const BufferView& view = asset.bufferViews[accessor.bufferView];
    const size_t elementSize = Gltf::ElementSize(accessor.type, accessor.componentType);
    // The element size is passed as the stride because the views are written without a byteStride,
    // which means tightly packed. The start within the whole block must be a multiple of the
    // component size: for floats, view offset 6 with accessor offset 2 gives 8 and passes, while 6
    // with 0 is refused.
    if (accessor.count == 0 ||
        !Gltf::detail::ElementsFit(accessor.byteOffset, accessor.count, elementSize, elementSize, view.byteLength) ||
        (view.byteOffset + accessor.byteOffset) % Gltf::ComponentSize(accessor.componentType) != 0)
      return WriteError::InvalidRange;
    if (!Finite(accessor.min) || !Finite(accessor.max)) return WriteError::NonFiniteValue;
    if (accessor.componentType == Gltf::ComponentType::Float) {
      const uint8_t* data = asset.bin.data() + view.byteOffset + accessor.byteOffset;
      // Float columns are multiples of 4 bytes and so have no padding, which lets matrices be
      // scanned as one flat run of floats too.
      const size_t floats = accessor.count * Gltf::ComponentCount(accessor.type);
      // Exponent all ones = NaN or infinity; branch-free so that the scan vectorises.
      uint32_t nonFinite = 0;
      for (size_t i = 0; i < floats; ++i) {
        uint32_t bits;
        std::memcpy(&bits, data + i * sizeof(float), sizeof bits);
        // 1.0 has the bits 0x3F800000 and does not match the mask, while infinity (0x7F800000) and
        // a NaN such as 0x7FC00000 do. One match anywhere leaves the flag set.
        nonFinite |= uint32_t((bits & 0x7F800000u) == 0x7F800000u);
      }
      if (nonFinite) return WriteError::NonFiniteValue;
    }
  }
  for (const Animation& animation : asset.animations) {
    if (!IsUtf8(animation.name)) return WriteError::InvalidString;
    if (animation.samplers.empty() || animation.channels.empty()) return WriteError::Incomplete;
    for (const AnimationSampler& sampler : animation.samplers)
      if (sampler.input >= asset.accessors.size() || sampler.output >= asset.accessors.size())
        return WriteError::InvalidIndex;
    // A channel's sampler is an index into its own animation's samplers, while its node is an
    // index into the whole asset.
    for (const AnimationChannel& channel : animation.channels)
      if (channel.sampler >= animation.samplers.size() || channel.node >= asset.nodes.size() ||
          PathName(channel.path).empty())
        return WriteError::InvalidIndex;
  }
  return WriteError::None;
}

// Takes the braced component lists of node transforms; the span overload below serves the min and
// max arrays.
void AppendFloats(std::string& json, std::initializer_list<float> values) {
  json += '[';
  bool first = true;
  for (const float v : values) {
    if (!first) json += ',';
    first = false;
    AppendJsonFloat(json, v);
  }
  json += ']';
}

void AppendFloats(std::string& json, std::span<const float> values) {
  json += '[';
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) json += ',';
    AppendJsonFloat(json, values[i]);
  }
  json += ']';
}

// Writes `"key":[...]` with one element per item, each written by `write`, or nothing when empty.
template <class T, class Write>
void AppendArray(std::string& json, std::string_view key, const std::vector<T>& items, Write write) {
  // glTF does not allow these arrays to be empty, so the key is left out altogether.
  if (items.empty()) return;
  // The comma is written unconditionally, so the enclosing object must already have a member:
  // "asset" at the top level, "attributes" inside a primitive.
  json += ",\"";
  json += key;
  json += "\":[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) json += ',';
    write(items[i]);
  }
  json += ']';
}

void AppendAttributes(std::string& json, const Attributes& attributes) {
  json += '{';
  for (size_t i = 0; i < attributes.size(); ++i) {
    if (i) json += ',';
    AppendJsonString(json, attributes[i].first);
    json += ':';
    AppendUInt(json, attributes[i].second);
  }
  json += '}';
}

// Expects an asset that passed Validate. The top-level object stays open from the first append to
// the last, and each section adds its own leading comma.
std::string BuildJson(const Asset& asset) {
  std::string json;
  // Only an estimate to save reallocations; the string still grows if it falls short. 50 nodes,
  // 100 accessors and 1 animation reserve 256 + 6400 + 12800 + 6464 = 25920 bytes.
  json.reserve(256 + asset.nodes.size() * 128 + asset.accessors.size() * 128 +
               asset.animations.size() * 64 * (1 + asset.accessors.size()));
  json += "{\"asset\":{\"version\":\"2.0\",\"generator\":";
  AppendJsonString(json, asset.generator);
  json += '}';

  AppendArray(json, "nodes", asset.nodes, [&](const Node& node) {
    json += "{\"name\":";
    AppendJsonString(json, node.name);
    // An absent transform part is left out, and readers then use glTF's default for it, which is
    // the identity.
    if (node.translation) {
      json += ",\"translation\":";
      AppendFloats(json, {node.translation->x, node.translation->y, node.translation->z});
    }
    if (node.rotation) {
      json += ",\"rotation\":";
      // glTF stores quaternions as x, y, z, w, with the scalar part last.
      AppendFloats(json, {node.rotation->x, node.rotation->y, node.rotation->z, node.rotation->w});
    }
    if (node.scale) {
      json += ",\"scale\":";
      AppendFloats(json, {node.scale->x, node.scale->y, node.scale->z});
    }
    if (node.mesh) {
      json += ",\"mesh\":";
      AppendUInt(json, *node.mesh);
    }
    json += '}';
  });

  AppendArray(json, "meshes", asset.meshes, [&](const Mesh& mesh) {
    json += "{\"name\":";
    AppendJsonString(json, mesh.name);
    // Each mesh is written with exactly one primitive, which holds the attributes, the mode and
    // the morph targets.
    json += ",\"primitives\":[{\"attributes\":";
    AppendAttributes(json, mesh.attributes);
    if (mesh.mode) {
      json += ",\"mode\":";
      AppendUInt(json, *mesh.mode);
    }
    AppendArray(json, "targets", mesh.targets, [&](const Attributes& target) { AppendAttributes(json, target); });
    json += "}]";
    // The names belong to the mesh's extras, not to the primitive. A present but empty list is
    // still written, as [].
    if (mesh.targetNames) {
      json += ",\"extras\":{\"targetNames\":[";
      for (size_t i = 0; i < mesh.targetNames->size(); ++i) {
        if (i) json += ',';
        AppendJsonString(json, (*mesh.targetNames)[i]);
      }
      json += "]}";
    }
    json += '}';
  });

  AppendArray(json, "animations", asset.animations, [&](const Animation& animation) {
    json += "{\"name\":";
    AppendJsonString(json, animation.name);
    json += ",\"samplers\":[";
    for (size_t i = 0; i < animation.samplers.size(); ++i) {
      const AnimationSampler& s = animation.samplers[i];
      if (i) json += ',';
      json += "{\"input\":";
      AppendUInt(json, s.input);
      json += ",\"output\":";
      AppendUInt(json, s.output);
      // Anything other than Step is written as LINEAR.
      json +=
          s.interpolation == Interpolation::Step ? ",\"interpolation\":\"STEP\"}" : ",\"interpolation\":\"LINEAR\"}";
    }
    json += "],\"channels\":[";
    for (size_t i = 0; i < animation.channels.size(); ++i) {
      const AnimationChannel& c = animation.channels[i];
      if (i) json += ',';
      json += "{\"sampler\":";
      AppendUInt(json, c.sampler);
      json += ",\"target\":{\"node\":";
      AppendUInt(json, c.node);
      json += ",\"path\":\"";
      json += PathName(c.path);
      json += "\"}}";
    }
    json += "]}";
  });

  AppendArray(json, "accessors", asset.accessors, [&](const Accessor& a) {
    json += "{\"bufferView\":";
    AppendUInt(json, a.bufferView);
    json += ",\"byteOffset\":";
    AppendUInt(json, a.byteOffset);
    json += ",\"componentType\":";
    // The enumerator's number itself goes into the file, so the enum's values have to be the glTF
    // component type codes.
    AppendUInt(json, static_cast<uint16_t>(a.componentType));
    json += ",\"count\":";
    AppendUInt(json, a.count);
    json += ",\"type\":\"";
    json += TypeName(a.type);
    json += '"';
    if (!a.min.empty()) {
      json += ",\"min\":";
      AppendFloats(json, a.min);
    }
    if (!a.max.empty()) {
      json += ",\"max\":";
      AppendFloats(json, a.max);
    }
    json += '}';
  });

  AppendArray(json, "bufferViews", asset.bufferViews, [&](const BufferView& v) {
    json += "{\"buffer\":";
    AppendUInt(json, v.buffer);
    json += ",\"byteOffset\":";
    AppendUInt(json, v.byteOffset);
    json += ",\"byteLength\":";
    AppendUInt(json, v.byteLength);
    if (v.target) {
      json += ",\"target\":";
      AppendUInt(json, *v.target);
    }
    json += '}';
  });

  // A buffer without a uri stands for the GLB's binary chunk. Its byteLength is the size before
  // padding, so it can be up to 3 bytes less than the chunk length WriteGlb writes.
  if (!asset.bin.empty()) {
    json += ",\"buffers\":[{\"byteLength\":";
    AppendUInt(json, asset.bin.size());
    json += "}]";
  }
  json += '}';
  return json;
}

// GLB numbers are little-endian; writing byte by byte gives that order on any host.
void PutU32(uint8_t* out, uint32_t v) {
  out[0] = uint8_t(v);
  out[1] = uint8_t(v >> 8);
  out[2] = uint8_t(v >> 16);
  out[3] = uint8_t(v >> 24);
}

constexpr uint32_t kGlbMagic = 0x46546C67;   // "glTF"
constexpr uint32_t kJsonChunk = 0x4E4F534A;  // "JSON"
constexpr uint32_t kBinChunk = 0x004E4942;   // "BIN\0"

// Rounds up to a multiple of 4, as GLB requires of chunk lengths: 13 becomes 16, while 0 and 16
// stay as they are.
constexpr uint64_t Pad4(uint64_t n) { return (n + 3) & ~uint64_t{3}; }

}  // namespace

// The output is cleared before validation and filled only after the size check, so it is empty
// whenever an error is returned.
WriteError WriteGlb(const Asset& asset, std::vector<uint8_t>& out) {
  out.clear();
  if (const WriteError error = Validate(asset); error != WriteError::None) return error;
  const std::string json = BuildJson(asset);

  const uint64_t jsonPadded = Pad4(json.size());
  const uint64_t binPadded = Pad4(asset.bin.size());
  // 12 bytes of file header and 8 of chunk header, then the same chunk header for the binary part
  // if there is one. With 301 bytes of JSON and 10 of binary data this is 12 + 8 + 304 + 8 + 12 =
  // 344.
  const uint64_t total = 12 + 8 + jsonPadded + (asset.bin.empty() ? 0 : 8 + binPadded);
  // GLB stores its lengths in 32 bits. Checking the total also covers both chunk lengths, so the
  // casts below lose nothing.
  if (total > std::numeric_limits<uint32_t>::max()) return WriteError::TooLarge;

  out.reserve(total);
  uint8_t header[20];
  PutU32(header, kGlbMagic);
  PutU32(header + 4, 2);
  PutU32(header + 8, uint32_t(total));
  PutU32(header + 12, uint32_t(jsonPadded));
  PutU32(header + 16, kJsonChunk);
  out.insert(out.end(), header, header + 20);
  out.insert(out.end(), json.begin(), json.end());
  // The JSON chunk is padded with spaces, which a JSON parser skips as whitespace; zero bytes
  // would make the text invalid.
  out.resize(out.size() + (jsonPadded - json.size()), ' ');
  if (!asset.bin.empty()) {
    // Reuses the first 8 bytes of the header array, which is possible because its earlier contents
    // have already been copied to the output.
    PutU32(header, uint32_t(binPadded));
    PutU32(header + 4, kBinChunk);
    out.insert(out.end(), header, header + 8);
    out.insert(out.end(), asset.bin.begin(), asset.bin.end());
    out.resize(out.size() + (binPadded - asset.bin.size()), 0);
  }
  return WriteError::None;
}

}  // namespace Serialization::GltfWriter
