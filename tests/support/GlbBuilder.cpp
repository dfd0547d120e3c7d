/*
 * Collects nodes, meshes, skins, accessors and animations in lists and writes them out as a glTF
 * 2.0 document. The Add methods return the index of the new entry, and callers put that index into
 * later entries as a reference, written as given with no check. All binary data goes into one
 * shared buffer, which the buffer views cut into ranges. Json turns the lists into text; Glb wraps
 * that text and the buffer in a binary container, while Gltf embeds the buffer as base64 or names
 * an external one. Writing changes nothing in the builder, so it can be repeated or followed by
 * more additions.
 */
#include "support/GlbBuilder.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace test {

namespace {

// to_chars gives the shortest text that reads back to the same value and ignores the locale, so
// the decimal separator is always a point.
void AppendNumber(std::string& out, double value) {
  char text[64];
  const auto end = std::to_chars(text, text + sizeof(text), value).ptr;
  out.append(text, end);
}

// Floats need their own overload: widened to double, 0.1f would print as 0.10000000149011612
// instead of 0.1.
void AppendNumber(std::string& out, float value) {
  char text[64];
  const auto end = std::to_chars(text, text + sizeof(text), value).ptr;
  out.append(text, end);
}

void AppendNumber(std::string& out, uint64_t value) { out += std::to_string(value); }
void AppendNumber(std::string& out, int value) { out += std::to_string(value); }

void AppendString(std::string& out, std::string_view text) {
  out += '"';
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative and
        // pass for control characters. As it is, they are copied unchanged.
        if (static_cast<unsigned char>(c) < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof(escaped), "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

// T picks the AppendNumber overload. Callers name it because a vector or array does not convert to
// a span during template deduction.
template <class T>
void AppendArray(std::string& out, std::span<const T> values) {
  out += '[';
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ',';
    AppendNumber(out, values[i]);
  }
  out += ']';
}

// `"key":` preceded by a comma unless it opens the object.
void Key(std::string& out, std::string_view key, bool& first) {
  if (!first) out += ',';
  first = false;
  AppendString(out, key);
  out += ':';
}

// Shifts put the low byte first on any host, as GLB requires.
void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  out.insert(out.end(), b, b + 4);
}

// Unsigned int and float share the default with any unknown code. It must agree with Encode, whose
// default also writes four bytes.
size_t ComponentBytes(int componentType) {
  switch (componentType) {
    case GlbBuilder::kByte:
    case GlbBuilder::kUnsignedByte: return 1;
    case GlbBuilder::kShort:
    case GlbBuilder::kUnsignedShort: return 2;
    default: return 4;
  }
}

// Integer types round to nearest, halves away from zero, and are not scaled: for normalized data
// the caller passes the stored integer, such as 127, not 1.0. Values beyond the type are cut to
// its low bits, so 300 as an unsigned byte becomes 44. The memcpy calls allow any address, since a
// stride can leave elements unaligned.
void Encode(uint8_t* out, double value, int componentType) {
  switch (componentType) {
    case GlbBuilder::kByte: {
      const auto v = static_cast<int8_t>(std::lround(value));
      std::memcpy(out, &v, 1);
      break;
    }
    case GlbBuilder::kUnsignedByte: {
      const auto v = static_cast<uint8_t>(std::lround(value));
      std::memcpy(out, &v, 1);
      break;
    }
    case GlbBuilder::kShort: {
      const auto v = static_cast<int16_t>(std::lround(value));
      std::memcpy(out, &v, 2);
      break;
    }
    case GlbBuilder::kUnsignedShort: {
      const auto v = static_cast<uint16_t>(std::lround(value));
      std::memcpy(out, &v, 2);
      break;
    }
    case GlbBuilder::kUnsignedInt: {
      // llround is used because long may have 32 bits, too few for the upper half of the unsigned
      // range.
      const auto v = static_cast<uint32_t>(std::llround(value));
      std::memcpy(out, &v, 4);
      break;
    }
    default: {
      const auto v = static_cast<float>(value);
      std::memcpy(out, &v, 4);
      break;
    }
  }
}

}  // namespace

// An unknown type gives 0, which the callers raise to 1 before dividing by it.
size_t GlbBuilder::ComponentsOf(std::string_view type) {
  if (type == "SCALAR") return 1;
  if (type == "VEC2") return 2;
  if (type == "VEC3") return 3;
  if (type == "VEC4" || type == "MAT2") return 4;
  if (type == "MAT3") return 9;
  if (type == "MAT4") return 16;
  return 0;
}

// Three bytes form a 24-bit group that is read as four 6-bit digits, with '=' for digits that have
// no input byte. The bytes 4D 61 make 0x4D6100, digits 19, 22 and 4, so the result is "TWE=".
std::string GlbBuilder::Base64(std::span<const uint8_t> bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t n = std::min<size_t>(3, bytes.size() - i);
    uint32_t v = uint32_t(bytes[i]) << 16;
    if (n > 1) v |= uint32_t(bytes[i + 1]) << 8;
    if (n > 2) v |= bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += n > 1 ? kAlphabet[(v >> 6) & 63] : '=';
    out += n > 2 ? kAlphabet[v & 63] : '=';
  }
  return out;
}

int GlbBuilder::AddNode(Node node) {
  nodes_.push_back(std::move(node));
  return int(nodes_.size() - 1);
}

int GlbBuilder::AddMesh(Mesh mesh) {
  meshes_.push_back(std::move(mesh));
  return int(meshes_.size() - 1);
}

int GlbBuilder::AddSkin(Skin skin) {
  skins_.push_back(std::move(skin));
  return static_cast<int>(skins_.size() - 1);
}

int GlbBuilder::AddBufferView(std::span<const uint8_t> bytes, uint32_t byteStride) {
  while (bin_.size() % 4) bin_.push_back(0);
  // The offset is taken after padding and before the bytes go in, so each view starts at a
  // multiple of 4. The padding belongs to no view: after a first view of 5 bytes, the next starts
  // at 8 while the first keeps length 5.
  views_.push_back({bin_.size(), bytes.size(), byteStride});
  bin_.insert(bin_.end(), bytes.begin(), bytes.end());
  return int(views_.size() - 1);
}

int GlbBuilder::AddAccessor(Accessor accessor) {
  accessors_.push_back(std::move(accessor));
  return int(accessors_.size() - 1);
}

// Every float passed goes into the view, but the count holds whole elements only: 7 floats as VEC3
// give 28 bytes and a count of 2.
int GlbBuilder::AddFloats(std::span<const float> components, std::string_view type, bool bounds) {
  const size_t perElement = std::max<size_t>(ComponentsOf(type), 1);
  Accessor accessor;
  accessor.bufferView = AddBufferView(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(components.data()), components.size() * 4));
  accessor.count = components.size() / perElement;
  accessor.type = std::string(type);
  // Without the count test an empty accessor would keep its infinite starting bounds, which JSON
  // cannot express.
  if (bounds && accessor.count > 0) {
    accessor.min.assign(perElement, INFINITY);
    accessor.max.assign(perElement, -INFINITY);
    // The remainder picks the component, so each gets its own bounds: (1,2,3) and (4,0,5) give min
    // 1,0,3 and max 4,2,5. Floats of an incomplete last element are left out.
    for (size_t i = 0; i < accessor.count * perElement; ++i) {
      accessor.min[i % perElement] = std::min<double>(accessor.min[i % perElement], components[i]);
      accessor.max[i % perElement] = std::max<double>(accessor.max[i % perElement], components[i]);
    }
  }
  return AddAccessor(std::move(accessor));
}

// Takes values as doubles and stores them in the given component type, optionally spaced by a
// stride. A stride of 0 means tightly packed, and is passed on as 0 so that no byteStride is
// written.
int GlbBuilder::AddComponents(std::span<const double> components, std::string_view type, int componentType,
                              bool normalized, uint32_t stride) {
  const size_t perElement = std::max<size_t>(ComponentsOf(type), 1);
  const size_t count = components.size() / perElement;
  const size_t elementBytes = perElement * ComponentBytes(componentType);
  const size_t step = stride ? stride : elementBytes;
  // The last element has no gap after it: three 6-byte elements at stride 8 take 2 * 8 + 6 = 22
  // bytes. Zero elements are handled apart because count - 1 would wrap. The nonzero fill stays in
  // the gaps, so a reader that ignores the stride gets wrong values instead of harmless zeros.
  std::vector<uint8_t> bytes(count ? (count - 1) * step + elementBytes : 0, 0xAB);
  for (size_t e = 0; e < count; ++e)
    for (size_t c = 0; c < perElement; ++c)
      Encode(bytes.data() + e * step + c * ComponentBytes(componentType), components[e * perElement + c],
             componentType);
  Accessor accessor;
  accessor.bufferView = AddBufferView(bytes, stride);
  accessor.componentType = componentType;
  accessor.normalized = normalized;
  accessor.count = count;
  accessor.type = std::string(type);
  return AddAccessor(std::move(accessor));
}

int GlbBuilder::AddAnimation(Animation animation) {
  animations_.push_back(std::move(animation));
  return int(animations_.size() - 1);
}

// The asset object always comes first, so every later section can open with a comma. Empty lists
// are left out entirely rather than written as empty arrays. Inside an object, `first` tracks
// whether a comma is due; the comma operator keeps a key and its value under one condition.
std::string GlbBuilder::Json(std::string_view uri) const {
  std::string out = R"({"asset":{"version":"2.0","generator":"test::GlbBuilder"})";
  if (!nodes_.empty()) {
    out += R"(,"nodes":[)";
    for (size_t i = 0; i < nodes_.size(); ++i) {
      const Node& node = nodes_[i];
      if (i) out += ',';
      out += '{';
      bool first = true;
      if (!node.name.empty()) Key(out, "name", first), AppendString(out, node.name);
      if (node.translation) {
        const float v[3] = {node.translation->x, node.translation->y, node.translation->z};
        Key(out, "translation", first), AppendArray<float>(out, v);
      }
      if (node.rotation) {
        // glTF stores the quaternion with w last.
        const float v[4] = {node.rotation->x, node.rotation->y, node.rotation->z, node.rotation->w};
        Key(out, "rotation", first), AppendArray<float>(out, v);
      }
      if (node.scale) {
        const float v[3] = {node.scale->x, node.scale->y, node.scale->z};
        Key(out, "scale", first), AppendArray<float>(out, v);
      }
      if (node.matrix) Key(out, "matrix", first), AppendArray<float>(out, *node.matrix);
      if (node.mesh) Key(out, "mesh", first), AppendNumber(out, *node.mesh);
      if (node.skin) Key(out, "skin", first), AppendNumber(out, *node.skin);
      if (!node.children.empty()) Key(out, "children", first), AppendArray<int>(out, node.children);
      // Extras are inserted as raw JSON, so they must be a complete value, and they take
      // precedence over the original name.
      if (!node.extras.empty()) {
        Key(out, "extras", first), out += node.extras;
      } else if (node.originalName) {
        Key(out, "extras", first), out += R"({"original_name":)", AppendString(out, *node.originalName), out += '}';
      }
      out += '}';
    }
    out += ']';
  }
  if (!meshes_.empty()) {
    out += R"(,"meshes":[)";
    for (size_t i = 0; i < meshes_.size(); ++i) {
      const Mesh& mesh = meshes_[i];
      if (i) out += ',';
      out += '{';
      bool first = true;
      if (!mesh.name.empty()) Key(out, "name", first), AppendString(out, mesh.name);
      // Shared by the primitive's attributes and its morph targets, which have the same shape:
      // names mapped to accessor indices.
      const auto attributes = [&](const Attributes& list) {
        out += '{';
        for (size_t a = 0; a < list.size(); ++a) {
          if (a) out += ',';
          AppendString(out, list[a].first), out += ':', AppendNumber(out, list[a].second);
        }
        out += '}';
      };
      // Each mesh gets exactly one primitive.
      Key(out, "primitives", first), out += R"([{"attributes":)";
      attributes(mesh.attributes);
      if (mesh.indices) out += R"(,"indices":)", AppendNumber(out, *mesh.indices);
      if (!mesh.targets.empty()) {
        out += R"(,"targets":[)";
        for (size_t t = 0; t < mesh.targets.size(); ++t) {
          if (t) out += ',';
          attributes(mesh.targets[t]);
        }
        // With no explicit targets, the count alone produces empty ones: 3 gives [{},{},{}].
        out += ']';
      } else if (mesh.morphTargets > 0) {
        out += R"(,"targets":[)";
        for (int t = 0; t < mesh.morphTargets; ++t) out += t ? ",{}" : "{}";
        out += ']';
      }
      out += "}]";
      if (!mesh.extras.empty()) {
        Key(out, "extras", first), out += mesh.extras;
      } else if (mesh.targetNames) {
        Key(out, "extras", first), out += R"({"targetNames":[)";
        for (size_t k = 0; k < mesh.targetNames->size(); ++k) {
          if (k) out += ',';
          AppendString(out, (*mesh.targetNames)[k]);
        }
        out += "]}";
      }
      out += '}';
    }
    out += ']';
  }
  if (!skins_.empty()) {
    out += R"(,"skins":[)";
    for (size_t i = 0; i < skins_.size(); ++i) {
      const Skin& skin = skins_[i];
      if (i) out += ',';
      out += '{';
      bool first = true;
      Key(out, "joints", first), AppendArray<int>(out, skin.joints);
      if (skin.inverseBindMatrices) Key(out, "inverseBindMatrices", first), AppendNumber(out, *skin.inverseBindMatrices);
      if (skin.skeleton) Key(out, "skeleton", first), AppendNumber(out, *skin.skeleton);
      out += '}';
    }
    out += ']';
  }
  // There is at most one buffer, which is why each view names buffer 0. A uri brings the entry in
  // even when there are no bytes. Without a uri, the entry refers to the binary chunk of a GLB.
  if (!bin_.empty() || !uri.empty()) {
    out += R"(,"buffers":[{"byteLength":)" + std::to_string(bin_.size());
    if (!uri.empty()) out += R"(,"uri":)", AppendString(out, uri);
    out += "}]";
  }
  if (!views_.empty()) {
    out += R"(,"bufferViews":[)";
    for (size_t i = 0; i < views_.size(); ++i) {
      if (i) out += ',';
      out += R"({"buffer":0,"byteOffset":)" + std::to_string(views_[i].offset) + R"(,"byteLength":)" +
             std::to_string(views_[i].length);
      // Zero means unset for stride and target, so the key is dropped.
      if (views_[i].stride) out += R"(,"byteStride":)" + std::to_string(views_[i].stride);
      if (views_[i].target) out += R"(,"target":)" + std::to_string(views_[i].target);
      out += '}';
    }
    out += ']';
  }
  if (!accessors_.empty()) {
    out += R"(,"accessors":[)";
    for (size_t i = 0; i < accessors_.size(); ++i) {
      const Accessor& a = accessors_[i];
      if (i) out += ',';
      out += '{';
      bool first = true;
      // An accessor may lack a buffer view; glTF then reads its elements as zeros, to which sparse
      // values can be applied.
      if (a.bufferView) Key(out, "bufferView", first), AppendNumber(out, *a.bufferView);
      if (a.byteOffset) Key(out, "byteOffset", first), AppendNumber(out, a.byteOffset);
      Key(out, "componentType", first), AppendNumber(out, a.componentType);
      if (a.normalized) Key(out, "normalized", first), out += "true";
      Key(out, "count", first), AppendNumber(out, a.count);
      Key(out, "type", first), AppendString(out, a.type);
      // Bounds print as doubles, so a bound taken from a float reads back as exactly that float.
      if (!a.min.empty()) Key(out, "min", first), AppendArray<double>(out, a.min);
      if (!a.max.empty()) Key(out, "max", first), AppendArray<double>(out, a.max);
      if (a.sparse) {
        const Sparse& s = *a.sparse;
        Key(out, "sparse", first);
        out += R"({"count":)" + std::to_string(s.count) + R"(,"indices":{"bufferView":)" +
               std::to_string(s.indicesView) + R"(,"byteOffset":)" + std::to_string(s.indicesOffset) +
               R"(,"componentType":)" + std::to_string(s.indicesComponent) + R"(},"values":{"bufferView":)" +
               std::to_string(s.valuesView) + R"(,"byteOffset":)" + std::to_string(s.valuesOffset) + "}}";
      }
      out += '}';
    }
    out += ']';
  }
  if (!animations_.empty()) {
    out += R"(,"animations":[)";
    for (size_t i = 0; i < animations_.size(); ++i) {
      const Animation& animation = animations_[i];
      if (i) out += ',';
      out += '{';
      bool first = true;
      if (!animation.name.empty()) Key(out, "name", first), AppendString(out, animation.name);
      Key(out, "samplers", first), out += '[';
      for (size_t s = 0; s < animation.samplers.size(); ++s) {
        const Sampler& sampler = animation.samplers[s];
        if (s) out += ',';
        out += R"({"input":)" + std::to_string(sampler.input) + R"(,"output":)" + std::to_string(sampler.output);
        // When the key is absent, a glTF reader takes LINEAR.
        if (!sampler.interpolation.empty()) out += R"(,"interpolation":)", AppendString(out, sampler.interpolation);
        out += '}';
      }
      out += ']';
      Key(out, "channels", first), out += '[';
      for (size_t c = 0; c < animation.channels.size(); ++c) {
        const Channel& channel = animation.channels[c];
        if (c) out += ',';
        out += R"({"sampler":)" + std::to_string(channel.sampler) + R"(,"target":{)";
        // The comma can follow the node directly because the path is always written after it.
        if (channel.node) out += R"("node":)" + std::to_string(*channel.node) + ',';
        out += R"("path":)", AppendString(out, channel.path);
        out += "}}";
      }
      out += "]}";
    }
    out += ']';
  }
  // Raw members without a leading comma, for example "scenes":[], are added at the end of the
  // top-level object.
  if (!extraTopLevel.empty()) out += ',' + extraTopLevel;
  out += '}';
  return out;
}

// Pads the JSON with spaces, which parsers skip, and the binary data with zeros, since GLB chunks
// must end on 4-byte boundaries.
std::vector<uint8_t> GlbBuilder::Glb() const {
  std::string json = Json({});
  while (json.size() % 4) json += ' ';
  // Only this copy is padded, so byteLength in the JSON keeps the real size: 5 bytes of data are
  // declared as 5 but sit in a chunk of 8.
  std::vector<uint8_t> bin = bin_;
  while (bin.size() % 4) bin.push_back(0);
  const bool withBin = !bin.empty();
  // The file header takes 12 bytes and each chunk header 8. JSON padded to 52 and data padded to 8
  // give 12 + 8 + 52 + 8 + 8 = 88.
  const size_t total = 12 + 8 + json.size() + (withBin ? 8 + bin.size() : 0);
  std::vector<uint8_t> out;
  out.reserve(total);
  PutU32(out, 0x46546C67);  // "glTF"
  PutU32(out, 2);
  PutU32(out, uint32_t(total));
  PutU32(out, uint32_t(json.size()));
  PutU32(out, 0x4E4F534A);  // "JSON"
  out.insert(out.end(), json.begin(), json.end());
  if (withBin) {
    PutU32(out, uint32_t(bin.size()));
    PutU32(out, 0x004E4942);  // "BIN\0"
    out.insert(out.end(), bin.begin(), bin.end());
  }
  return out;
}

// A given uri is only written into the JSON; the caller has to provide the bytes behind it. An
// empty one leaves the uri key out.
std::string GlbBuilder::Gltf(std::optional<std::string> externalUri) const {
  if (externalUri) return Json(*externalUri);
  // With no binary data the uri stays empty, so Json writes no buffer at all.
  return Json(bin_.empty() ? std::string() : "data:application/octet-stream;base64," + Base64(bin_));
}

}  // namespace test
