#pragma once
// A small glTF writer for test fixtures: nodes (name, TRS or matrix, mesh, children, extras),
// meshes with morph targets and "targetNames" extras, buffer views and accessors of any component
// type (normalised, strided, sparse, without a view), animations with samplers of any
// interpolation. Writes GLB bytes (buffer 0 = the BIN chunk) or text glTF (buffer 0 as a base64
// data: URI, or an external URI).
//
// Nothing is validated: indices, counts and strings are written as given, so malformed files are
// as easy to make as good ones. Floats are written in their shortest round-trip form; non-finite
// floats belong in the binary buffer (JSON cannot hold them). Test-only; one thread at a time.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Rig/Math.h"

namespace test {

class GlbBuilder {
 public:
  enum Component : int {
    kByte = 5120,
    kUnsignedByte = 5121,
    kShort = 5122,
    kUnsignedShort = 5123,
    kUnsignedInt = 5125,
    kFloat = 5126,
  };

  struct Node {
    std::string name;  // empty: no "name" written
    std::optional<Rig::Float3> translation;
    std::optional<Rig::Quaternion> rotation;  // x, y, z, w
    std::optional<Rig::Float3> scale;
    std::optional<std::array<float, 16>> matrix;  // column-major
    std::optional<int> mesh;
    std::optional<int> skin;
    std::vector<int> children;
    std::optional<std::string> originalName;  // extras "original_name"
    std::string extras;                       // raw JSON value; replaces the generated extras
  };

  // Attribute semantic ("POSITION", "JOINTS_0", …) and accessor.
  using Attributes = std::vector<std::pair<std::string, int>>;
  struct Mesh {
    std::string name;
    int morphTargets = 0;  // empty targets of the one primitive, unless `targets` is given
    Attributes attributes;
    std::vector<Attributes> targets;  // written instead of the empty ones when not empty
    std::optional<int> indices;
    std::optional<std::vector<std::string>> targetNames;  // extras "targetNames"
    std::string extras;                                   // raw JSON value; replaces the generated extras
  };

  struct Sparse {
    uint64_t count = 0;
    int indicesView = 0;
    uint64_t indicesOffset = 0;
    int indicesComponent = kUnsignedShort;
    int valuesView = 0;
    uint64_t valuesOffset = 0;
  };

  struct Accessor {
    std::optional<int> bufferView;  // none: zeros
    uint64_t byteOffset = 0;
    int componentType = kFloat;
    bool normalized = false;
    uint64_t count = 0;
    std::string type = "SCALAR";
    std::vector<double> min, max;  // written when not empty
    std::optional<Sparse> sparse;
  };

  struct Skin {
    std::vector<int> joints;
    std::optional<int> inverseBindMatrices;
    std::optional<int> skeleton;
  };

  struct Sampler {
    int input = 0;
    int output = 0;
    std::string interpolation;  // empty: not written (LINEAR by default)
  };
  struct Channel {
    int sampler = 0;
    std::optional<int> node;  // none: no target node
    std::string path;
  };
  struct Animation {
    std::string name;  // empty: no "name" written
    std::vector<Sampler> samplers;
    std::vector<Channel> channels;
  };

  int AddNode(Node node);
  int AddMesh(Mesh mesh);
  int AddSkin(Skin skin);
  // Appends `bytes` to buffer 0 at a 4-byte boundary, as a new buffer view.
  int AddBufferView(std::span<const uint8_t> bytes, uint32_t byteStride = 0);
  int AddAccessor(Accessor accessor);
  // The view's "target": 34962 for vertex attributes, 34963 for indices.
  void SetViewTarget(int view, int target) { views_[static_cast<size_t>(view)].target = target; }
  // Tightly packed FLOAT components of `type` in a view of their own. `bounds` writes min and max
  // per component.
  int AddFloats(std::span<const float> components, std::string_view type, bool bounds = false);
  // Key times: SCALAR floats with min and max.
  int AddTimes(std::span<const float> times) { return AddFloats(times, "SCALAR", true); }
  // Components of `type` stored as `componentType` (integers as given, not scaled), elements
  // `stride` bytes apart (0: packed; the gap filled with 0xAB), in a view of their own.
  int AddComponents(std::span<const double> components, std::string_view type, int componentType, bool normalized,
                    uint32_t stride = 0);
  int AddAnimation(Animation animation);
  Animation& AnimationAt(int index) { return animations_[static_cast<size_t>(index)]; }
  Node& NodeAt(int index) { return nodes_[static_cast<size_t>(index)]; }
  Accessor& AccessorAt(int index) { return accessors_[static_cast<size_t>(index)]; }

  // Raw members appended to the top-level object (`"key":value`, comma-separated), for what the
  // builder does not model.
  std::string extraTopLevel;

  // GLB: header, JSON chunk (space-padded), BIN chunk (zero-padded) when buffer 0 has bytes.
  std::vector<uint8_t> Glb() const;
  // Text glTF; buffer 0 as a data: URI, or `externalUri` when given.
  std::string Gltf(std::optional<std::string> externalUri = std::nullopt) const;
  // The JSON document; buffer 0 without a URI when `uri` is empty.
  std::string Json(std::string_view uri) const;
  const std::vector<uint8_t>& Bin() const { return bin_; }

  // Components per element of a glTF type ("SCALAR" 1 … "MAT4" 16); 0 when unknown.
  static size_t ComponentsOf(std::string_view type);
  static std::string Base64(std::span<const uint8_t> bytes);

 private:
  struct View {
    uint64_t offset, length;
    uint32_t stride;
    int target = 0;  // 0: not written
  };
  std::vector<Node> nodes_;
  std::vector<Mesh> meshes_;
  std::vector<Skin> skins_;
  std::vector<View> views_;
  std::vector<Accessor> accessors_;
  std::vector<Animation> animations_;
  std::vector<uint8_t> bin_;
};

}  // namespace test
