#pragma once
// The values that travel along blend-graph connections and custom values.

#include <cstdint>
#include <string>
#include <variant>

#include "Animation/Generator.h"
#include "Rig/Math.h"

namespace Animation::Procedural {

// The alternative index of PValue and the type code of the node registry.
enum class PValueType : std::uint8_t { Float = 0, Pose = 1, UInt64 = 2, String = 3, Vector = 4, Bool = 5, DataObject = 6 };

// Four floats: a position (x, y, z) or a quaternion (x, y, z, w).
struct alignas(16) PVector {
  float x = 0.f, y = 0.f, z = 0.f, w = 0.f;

  Rig::SimdFloat4 Load() const { return Rig::simd::LoadPtr(&x); }
  static PVector From(Rig::SimdFloat4 v) {
    PVector out;
    Rig::simd::StorePtr(v, &out.x);
    return out;
  }
  Rig::Float3 Xyz() const { return {x, y, z}; }
  Rig::Quaternion AsQuaternion() const { return {x, y, z, w}; }
};

class PDataObject;

// A default PValue is Float 0. A pose handle moves in and out: assigning over a pose returns the old
// buffer to its pool first, destroying one returns it. Reading the wrong alternative with std::get
// throws std::bad_variant_access.
using PValue = std::variant<float, PoseBufferHandle, std::uint64_t, std::string, PVector, bool, PDataObject*>;

static_assert(std::variant_size_v<PValue> == 7);
static_assert(std::is_same_v<std::variant_alternative_t<static_cast<size_t>(PValueType::Pose), PValue>, PoseBufferHandle>);
static_assert(std::is_same_v<std::variant_alternative_t<static_cast<size_t>(PValueType::DataObject), PValue>, PDataObject*>);

inline PValueType TypeOf(const PValue& value) { return static_cast<PValueType>(value.index()); }

}  // namespace Animation::Procedural
