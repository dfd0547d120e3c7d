// Accessor elements as floats. Every check happens in Prepare, before anything is written or
// allocated; Decode then only copies within ranges Prepare proved to be in memory.

#include <algorithm>
#include <cstring>
#include <new>
#include <type_traits>

#include "Serialization/Gltf.h"
#include "Serialization/GltfRanges.h"

namespace Serialization::Gltf {
namespace {

using detail::ElementsFit;
using detail::SumFits;

// Says where each component of one element lies. Vectors and scalars are a single column whose
// rows are their components, so one pair of loops in DecodeAs serves matrices and non-matrices
// alike.
struct Layout {
  size_t columns = 1, rows = 1;  // rows = components of a non-matrix element
  size_t columnStride = 0;       // bytes between matrix columns
  size_t elementSize = 0;
};

Layout MakeLayout(ElementType type, ComponentType componentType) {
  Layout layout;
  const size_t component = ComponentSize(componentType);
  switch (type) {
    case ElementType::Mat2: layout.columns = layout.rows = 2; break;
    case ElementType::Mat3: layout.columns = layout.rows = 3; break;
    case ElementType::Mat4: layout.columns = layout.rows = 4; break;
    default: layout.rows = ComponentCount(type); break;
  }
  // glTF starts each matrix column on a 4-byte boundary, so the column size is rounded up. A Mat3
  // of shorts has 6-byte columns placed 8 bytes apart, at 0, 8 and 16.
  layout.columnStride = (layout.rows * component + 3) & ~size_t{3};
  // A single column has no following column to align, so the rounding is undone: a Vec3 of bytes
  // gets 3 here, not 4.
  if (layout.columns == 1) layout.columnStride = layout.rows * component;
  layout.elementSize = ElementSize(type, componentType);
  return layout;
}

// An enum read from a plain struct can hold a number that is none of its enumerators. Decode has
// no default case and would leave the output unwritten for such a value, so Prepare asks this
// first.
bool ValidComponentType(ComponentType type) {
  switch (type) {
    case ComponentType::Byte:
    case ComponentType::UnsignedByte:
    case ComponentType::Short:
    case ComponentType::UnsignedShort:
    case ComponentType::UnsignedInt:
    case ComponentType::Float: return true;
  }
  return false;
}

// First byte of `count` elements at `byteOffset` into view `viewIndex`, checked against the bytes
// actually in memory (the document is a plain struct and may have been edited since parsing).
Error Locate(const Document& document, uint32_t viewIndex, uint64_t byteOffset, uint64_t count, uint64_t stride,
             uint64_t elementSize, const uint8_t*& out) {
  if (viewIndex >= document.bufferViews.size()) return Error::InvalidDocument;
  const BufferView& view = document.bufferViews[viewIndex];
  if (view.buffer >= document.buffers.size()) return Error::InvalidDocument;
  const Buffer& buffer = document.buffers[view.buffer];
  if (!buffer.inMemory) return Error::BufferNotInMemory;
  // The view is checked against the buffer, then the elements against the view, so the sum of both
  // offsets below stays inside the buffer. With a 48-byte view, 4 elements of 12 bytes at stride
  // 12 end at 3 * 12 + 12 = 48 and fit; from byteOffset 4 they would end at 52 and are refused.
  if (!SumFits(view.byteOffset, view.byteLength, buffer.bytes.size()) ||
      !ElementsFit(byteOffset, count, stride, elementSize, view.byteLength))
    return Error::BufferOutOfRange;
  out = buffer.bytes.data() + view.byteOffset + byteOffset;
  return Error::None;
}

// What Prepare found out, for Execute to use without checking again. The pointers lead into the
// document and its buffers and own nothing, so a plan must be used up before the document changes
// or goes away.
struct Plan {
  const Accessor* accessor = nullptr;
  Layout layout;
  size_t floats = 0;
  const uint8_t* base = nullptr;  // null: zeros
  // The view's byteStride, or the element size when the view gives none. It stays 0 without a
  // view, where Execute does not use it.
  size_t stride = 0;
  const uint8_t* sparseIndices = nullptr;
  const uint8_t* sparseValues = nullptr;
};

// Copies through memcpy because the index bytes need not be aligned for their type. The default
// case stands for UnsignedInt: Prepare refuses other index types before its first call.
uint32_t LoadIndex(const uint8_t* p, ComponentType type) {
  switch (type) {
    case ComponentType::UnsignedByte: return *p;
    case ComponentType::UnsignedShort: {
      uint16_t v;
      std::memcpy(&v, p, 2);
      return v;
    }
    default: {
      uint32_t v;
      std::memcpy(&v, p, 4);
      return v;
    }
  }
}

Error Prepare(const Document& document, size_t accessorIndex, ElementType expected, Plan& plan) {
  if (accessorIndex >= document.accessors.size()) return Error::InvalidArgument;
  const Accessor& accessor = document.accessors[accessorIndex];
  if (accessor.type != expected) return Error::AccessorTypeMismatch;
  // The component type must be known before sizes are derived from it in the layout and the float
  // count below.
  if (!ValidComponentType(accessor.componentType)) return Error::InvalidDocument;
  if (accessor.normalized && accessor.componentType == ComponentType::UnsignedInt) return Error::InvalidNormalized;
  plan.accessor = &accessor;
  plan.layout = MakeLayout(accessor.type, accessor.componentType);
  plan.floats = FloatCount(accessor);
  // SIZE_MAX is refused as a count, so that no fill or resize is ever attempted with it.
  if (plan.floats == SIZE_MAX) return Error::InvalidArgument;

  // Without a view, plan.base stays null and the elements start as zeros, which sparse values may
  // then replace.
  if (accessor.bufferView) {
    // A view index out of range gives stride 0 here instead of reading past the vector; Locate
    // then reports it as InvalidDocument.
    const uint32_t viewStride =
        *accessor.bufferView < document.bufferViews.size() ? document.bufferViews[*accessor.bufferView].byteStride : 0;
    // A stride below the element size would make neighbours overlap. For a Vec3 of floats (12
    // bytes), 8 is refused, while 16 is accepted and leaves 4 unused bytes after each element.
    if (viewStride != 0 && viewStride < plan.layout.elementSize) return Error::InvalidDocument;
    plan.stride = viewStride != 0 ? viewStride : plan.layout.elementSize;
    if (const Error e = Locate(document, *accessor.bufferView, accessor.byteOffset, accessor.count, plan.stride,
                               plan.layout.elementSize, plan.base);
        e != Error::None)
      return e;
  }

  if (const auto& sparse = accessor.sparse) {
    const ComponentType indexType = sparse->indicesComponentType;
    if (indexType != ComponentType::UnsignedByte && indexType != ComponentType::UnsignedShort &&
        indexType != ComponentType::UnsignedInt)
      return Error::InvalidDocument;
    // Strictly increasing indices below accessor.count cannot outnumber the elements, so a larger
    // count is refused before the index loop runs over it.
    if (sparse->count > accessor.count) return Error::InvalidSparse;
    const size_t indexSize = ComponentSize(indexType);
    // Sparse indices and values are read tightly packed: the item size is passed as the stride,
    // and a byteStride on their views is not consulted.
    if (const Error e = Locate(document, sparse->indicesBufferView, sparse->indicesByteOffset, sparse->count, indexSize,
                               indexSize, plan.sparseIndices);
        e != Error::None)
      return e;
    if (const Error e = Locate(document, sparse->valuesBufferView, sparse->valuesByteOffset, sparse->count,
                               plan.layout.elementSize, plan.layout.elementSize, plan.sparseValues);
        e != Error::None)
      return e;
    for (uint64_t k = 0; k < sparse->count; ++k) {
      const uint32_t index = LoadIndex(plan.sparseIndices + k * indexSize, indexType);
      // Execute uses the index as an output position without another check, so this bound is what
      // keeps its writes inside the output.
      if (index >= accessor.count) return Error::InvalidSparse;
      // Each index must exceed the one before it, so an element is replaced at most once: 2, 5, 5
      // fails at the third entry, and 5, 2 at the second.
      if (k > 0 && index <= LoadIndex(plan.sparseIndices + (k - 1) * indexSize, indexType)) return Error::InvalidSparse;
    }
  }
  return Error::None;
}

// Maps an integer range to [0, 1] or [-1, 1]. The signed types have one value more below zero than
// above: -128 / 127 is about -1.008, so it is clamped to -1, the same result as for -127. The last
// branch is for uint16_t, the one remaining type Decode passes.
template <class T>
float Normalize(T v) {
  if constexpr (std::is_same_v<T, int8_t>)
    return std::max(static_cast<float>(v) / 127.f, -1.f);
  else if constexpr (std::is_same_v<T, uint8_t>)
    return static_cast<float>(v) / 255.f;
  else if constexpr (std::is_same_v<T, int16_t>)
    return std::max(static_cast<float>(v) / 32767.f, -1.f);
  else
    return static_cast<float>(v) / 65535.f;
}

// Writes the components one after another, column by column, dropping the gaps that stride and
// column alignment leave in the source. The caller provides room for count * columns * rows
// floats.
template <class T, bool kNormalized>
void DecodeAs(const uint8_t* base, size_t count, size_t stride, const Layout& layout, float* out) {
  if constexpr (std::is_same_v<T, float>) {
    // Floats without gaps between elements or columns already have the layout of the output, so
    // they are copied in one go.
    if (stride == layout.elementSize && layout.columnStride * layout.columns == layout.elementSize) {
      // With no elements the pointers may be null, which memcpy does not allow even for zero
      // bytes.
      if (count != 0) std::memcpy(out, base, count * layout.elementSize);
      return;
    }
  }
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* element = base + i * stride;
    for (size_t c = 0; c < layout.columns; ++c) {
      const uint8_t* column = element + c * layout.columnStride;
      for (size_t r = 0; r < layout.rows; ++r) {
        T v;
        // The strides do not guarantee that a component is aligned for T, so it is copied out
        // rather than read through a cast pointer.
        std::memcpy(&v, column + r * sizeof(T), sizeof(T));
        if constexpr (kNormalized)
          *out++ = Normalize(v);
        else
          *out++ = static_cast<float>(v);
      }
    }
  }
}

// Chooses the component type and normalization once per call, which keeps both decisions out of
// the inner loops.
void Decode(ComponentType type, bool normalized, const uint8_t* base, size_t count, size_t stride, const Layout& layout,
            float* out) {
  switch (type) {
    case ComponentType::Byte:
      return normalized ? DecodeAs<int8_t, true>(base, count, stride, layout, out)
                        : DecodeAs<int8_t, false>(base, count, stride, layout, out);
    case ComponentType::UnsignedByte:
      return normalized ? DecodeAs<uint8_t, true>(base, count, stride, layout, out)
                        : DecodeAs<uint8_t, false>(base, count, stride, layout, out);
    case ComponentType::Short:
      return normalized ? DecodeAs<int16_t, true>(base, count, stride, layout, out)
                        : DecodeAs<int16_t, false>(base, count, stride, layout, out);
    case ComponentType::UnsignedShort:
      return normalized ? DecodeAs<uint16_t, true>(base, count, stride, layout, out)
                        : DecodeAs<uint16_t, false>(base, count, stride, layout, out);
    // Not normalized, as Prepare refuses that combination. Floats hold integers exactly only up to
    // 2^24, so 16777217 comes out as 16777216.
    case ComponentType::UnsignedInt: return DecodeAs<uint32_t, false>(base, count, stride, layout, out);
    case ComponentType::Float: return DecodeAs<float, false>(base, count, stride, layout, out);
  }
}

void Execute(const Plan& plan, float* out) {
  const Accessor& accessor = *plan.accessor;
  if (plan.base)
    Decode(accessor.componentType, accessor.normalized, plan.base, accessor.count, plan.stride, plan.layout, out);
  else
    std::fill_n(out, plan.floats, 0.f);
  if (!accessor.sparse) return;
  const ComponentType indexType = accessor.sparse->indicesComponentType;
  const size_t indexSize = ComponentSize(indexType);
  const size_t components = ComponentCount(accessor.type);
  for (uint64_t k = 0; k < accessor.sparse->count; ++k) {
    const uint32_t index = LoadIndex(plan.sparseIndices + k * indexSize, indexType);
    // Decodes one replacement element over its place in the output: index 5 of a Vec3 accessor
    // starts at float 15.
    Decode(accessor.componentType, accessor.normalized, plan.sparseValues + k * plan.layout.elementSize, 1,
           plan.layout.elementSize, plan.layout, out + size_t{index} * components);
  }
}

}  // namespace

Error ReadAccessorFloats(const Document& document, size_t accessorIndex, ElementType expected,
                         std::span<float> out) noexcept {
  Plan plan;
  if (const Error e = Prepare(document, accessorIndex, expected, plan); e != Error::None) return e;
  // The size must match exactly, not just suffice: 10 Vec3 elements need a span of 30 floats. On
  // any error the span is left as it was.
  if (out.size() != plan.floats) return Error::InvalidArgument;
  Execute(plan, out.data());
  return Error::None;
}

// Unlike the span overload, this one sizes the output itself and leaves the vector empty on any
// error, so old contents cannot be taken for a result.
Error ReadAccessorFloats(const Document& document, size_t accessorIndex, ElementType expected,
                         std::vector<float>& out) noexcept {
  Plan plan;
  if (const Error e = Prepare(document, accessorIndex, expected, plan); e != Error::None) {
    out.clear();
    return e;
  }
  // Execute writes every float: a reused vector is not zeroed first (nor its old values copied
  // when it grows), which for a conversion's scratch vectors was a fifth of its time.
  if (out.capacity() < plan.floats) out.clear();
  try {
    // resize may throw, and the function is noexcept, so an exception leaving it would end the
    // program; it becomes OutOfMemory instead.
    out.resize(plan.floats);
  } catch (...) {
    out.clear();
    return Error::OutOfMemory;
  }
  Execute(plan, out.data());
  return Error::None;
}

}  // namespace Serialization::Gltf
