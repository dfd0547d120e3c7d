/*
 * Turns glTF bytes, plain JSON or a version 2 GLB, into a Document of typed tables. Both Parse
 * overloads go through ParseGuarded, which maps exceptions to error codes and hands back an empty
 * document on failure. ParseDocument splits the container, runs the JSON parser and fills the
 * tables in whatever order their keys come, so the readers leave references between tables
 * unchecked. CheckRanges and then CheckIndices settle those once the tables are complete. Buffer
 * spans point into storage the document owns: the file vector it took over, or one block of copied
 * and base64-decoded bytes.
 */
#include "Serialization/Gltf.h"

#include <simdjson.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <iterator>
#include <new>

#include "Serialization/GltfRanges.h"

namespace Serialization::Gltf {

// The code below reaches the two blocks behind the buffer spans through here: file_ when a GLB is
// used in place, decoded_ for copied or base64 data. Replacing either block after ReadBuffers has
// run leaves the spans in Buffer::bytes dangling.
struct DocumentAccess {
  static std::vector<uint8_t>& File(Document& document) { return document.file_; }
  static std::unique_ptr<uint8_t[]>& Decoded(Document& document) { return document.decoded_; }
};

// The views point at string literals, so they stay valid for the whole run. The switch has no
// default, which lets the compiler warn about an enumerator without a case; a value outside the
// enum gives "Unknown".
std::string_view ToString(Error error) {
  switch (error) {
    case Error::None: return "None";
    case Error::UnknownFormat: return "UnknownFormat";
    case Error::InvalidGlbHeader: return "InvalidGlbHeader";
    case Error::UnsupportedGlbVersion: return "UnsupportedGlbVersion";
    case Error::InvalidGlbChunk: return "InvalidGlbChunk";
    case Error::InvalidJson: return "InvalidJson";
    case Error::InvalidDocument: return "InvalidDocument";
    case Error::InvalidDataUri: return "InvalidDataUri";
    case Error::BufferOutOfRange: return "BufferOutOfRange";
    case Error::InvalidArgument: return "InvalidArgument";
    case Error::AccessorTypeMismatch: return "AccessorTypeMismatch";
    case Error::InvalidNormalized: return "InvalidNormalized";
    case Error::InvalidSparse: return "InvalidSparse";
    case Error::BufferNotInMemory: return "BufferNotInMemory";
    case Error::OutOfMemory: return "OutOfMemory";
  }
  return "Unknown";
}

// Counts the numbers in one element, not its bytes: matrix columns can carry padding, which only
// ElementSize adds. A value outside the enum gives 0.
size_t ComponentCount(ElementType type) {
  switch (type) {
    case ElementType::Scalar: return 1;
    case ElementType::Vec2: return 2;
    case ElementType::Vec3: return 3;
    case ElementType::Vec4: return 4;
    case ElementType::Mat2: return 4;
    case ElementType::Mat3: return 9;
    case ElementType::Mat4: return 16;
  }
  return 0;
}

size_t ComponentSize(ComponentType type) {
  switch (type) {
    case ComponentType::Byte:
    case ComponentType::UnsignedByte: return 1;
    case ComponentType::Short:
    case ComponentType::UnsignedShort: return 2;
    case ComponentType::UnsignedInt:
    case ComponentType::Float: return 4;
  }
  return 0;
}

size_t ElementSize(ElementType type, ComponentType componentType) {
  const size_t component = ComponentSize(componentType);
  // Only Mat2 and Mat3 need the padded formula: a Mat4 column has four components, so it is a
  // multiple of 4 bytes at any component size.
  const size_t rows = type == ElementType::Mat2 ? 2 : type == ElementType::Mat3 ? 3 : 0;
  if (rows == 0) return ComponentCount(type) * component;
  // glTF starts each matrix column on a 4-byte boundary, so the column size is rounded up. A Mat3
  // of unsigned bytes has 3-byte columns stored as 4, which makes 12 bytes and not 9; a Mat2 of
  // shorts has exact 4-byte columns and takes 8.
  return rows * ((rows * component + 3) & ~size_t{3});
}

// Saturates on overflow: a wrapped product could look like a small, plausible size, while no real
// array can hold SIZE_MAX floats.
size_t FloatCount(const Accessor& accessor) {
  size_t n = 0;
  if (__builtin_mul_overflow(accessor.count, ComponentCount(accessor.type), &n)) return SIZE_MAX;
  return n;
}

namespace {

namespace dom = simdjson::dom;
using detail::ElementsFit;
using detail::SumFits;

static_assert(std::endian::native == std::endian::little, "GLB fields are read as host integers");

constexpr uint32_t kGlbMagic = 0x46546C67;  // "glTF"
constexpr uint32_t kChunkJson = 0x4E4F534A;
constexpr uint32_t kChunkBin = 0x004E4942;
// Three 32-bit fields: magic at offset 0, version at 4, total length at 8.
constexpr size_t kGlbHeaderSize = 12;
// Two 32-bit fields, the chunk's length first and its type after it; the length does not count
// this header.
constexpr size_t kChunkHeaderSize = 8;

// Copies instead of casting the pointer, because a chunk header after a JSON chunk of odd length
// is not aligned. The caller must have checked that four bytes are there.
uint32_t LoadU32(const uint8_t* p) {
  uint32_t v = 0;
  std::memcpy(&v, p, 4);
  return v;
}

bool IsJsonSpace(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Index of the first byte after an optional UTF-8 BOM and white space.
size_t SkipBomAndSpace(std::span<const uint8_t> text) {
  size_t i = 0;
  if (text.size() >= 3 && text[0] == 0xEF && text[1] == 0xBB && text[2] == 0xBF) i = 3;
  while (i < text.size() && IsJsonSpace(text[i])) ++i;
  // Equals text.size() when there is nothing but white space, so callers compare before they read
  // the byte at this index.
  return i;
}

// Trailing zero bytes are padding, not JSON: appended to a text file by the loader, or used by
// some writers instead of spaces at the end of the GLB JSON chunk.
std::span<const uint8_t> TrimZeros(std::span<const uint8_t> text) {
  size_t n = text.size();
  while (n > 0 && text[n - 1] == 0) --n;
  return text.first(n);
}

// Both spans view the input and own nothing. hasBin is separate from bin.size() because an empty
// BIN chunk still counts as present and can back a first buffer of length 0.
struct Container {
  std::span<const uint8_t> json;
  std::span<const uint8_t> bin;
  bool hasBin = false;
};

// Input that starts with the GLB magic is held to the GLB rules and never retried as text;
// anything else must begin with '{' after an optional BOM and white space, or it is UnknownFormat.
// `out` is complete only when None is returned.
Error SplitContainer(std::span<const uint8_t> data, Container& out) {
  if (data.size() >= 4 && LoadU32(data.data()) == kGlbMagic) {
    if (data.size() < kGlbHeaderSize) return Error::InvalidGlbHeader;
    if (LoadU32(data.data() + 4) != 2) return Error::UnsupportedGlbVersion;
    // Held in 64 bits so the sums with the header sizes cannot wrap. From here on this declared
    // length bounds the chunks, not data.size(), so bytes after it are ignored.
    const uint64_t length = LoadU32(data.data() + 8);
    if (length < kGlbHeaderSize || length > data.size()) return Error::InvalidGlbHeader;
    // A length of 12 to 19 has a valid header but no room for the first chunk's header. This test
    // also keeps the subtraction in the JSON length check from going below zero.
    if (length < kGlbHeaderSize + kChunkHeaderSize) return Error::InvalidGlbChunk;
    const uint64_t jsonLength = LoadU32(data.data() + 12);
    if (LoadU32(data.data() + 16) != kChunkJson) return Error::InvalidGlbChunk;
    if (jsonLength > length - kGlbHeaderSize - kChunkHeaderSize) return Error::InvalidGlbChunk;
    std::span<const uint8_t> json = data.subspan(kGlbHeaderSize + kChunkHeaderSize, jsonLength);
    // Cannot pass `length` after the check above, so `length - next` does not wrap. With length
    // 100 and 60 bytes of JSON, next is 80 and 20 bytes remain: a chunk header and at most 12
    // bytes of BIN.
    const uint64_t next = kGlbHeaderSize + kChunkHeaderSize + jsonLength;
    // A second chunk of another type, or a tail too short for a chunk header, is ignored.
    if (length - next >= kChunkHeaderSize && LoadU32(data.data() + next + 4) == kChunkBin) {
      const uint64_t binLength = LoadU32(data.data() + next);
      if (binLength > length - next - kChunkHeaderSize) return Error::InvalidGlbChunk;
      out.bin = data.subspan(next + kChunkHeaderSize, binLength);
      out.hasBin = true;
    }
    const size_t start = SkipBomAndSpace(json);
    if (start == json.size() || json[start] != '{') return Error::InvalidJson;
    out.json = TrimZeros(json.subspan(start));
    return Error::None;
  }
  const size_t start = SkipBomAndSpace(data);
  if (start == data.size() || data[start] != '{') return Error::UnknownFormat;
  out.json = TrimZeros(data.subspan(start));
  return Error::None;
}

// ---------------------------------------------------------------------------------------------
// JSON values. Each returns false on a wrong type or an out-of-range value.

bool ReadUInt(dom::element e, uint64_t& out) {
  // simdjson stores an integer as INT64 when it fits and as UINT64 only above that range, so both
  // cases are needed to cover all unsigned values.
  switch (e.type()) {
    case dom::element_type::INT64: {
      int64_t v = 0;
      if (e.get_int64().get(v) || v < 0) return false;
      out = static_cast<uint64_t>(v);
      return true;
    }
    case dom::element_type::UINT64: return !e.get_uint64().get(out);
    case dom::element_type::DOUBLE: {
      // Integral values written as 3.0 are accepted; 2^53 keeps the conversion exact.
      double d = 0.0;
      // The range test is negated so that a NaN would fail it too. 1e3 passes as 1000, -1.0 fails
      // the range and 3.5 fails the floor comparison.
      if (e.get_double().get(d) || !(d >= 0.0 && d <= 9007199254740992.0) || d != std::floor(d)) return false;
      out = static_cast<uint64_t>(d);
      return true;
    }
    default: return false;
  }
}

// Reads at full width first, so 4294967296 is refused instead of wrapping to index 0.
bool ReadUInt32(dom::element e, uint32_t& out) {
  uint64_t v = 0;
  if (!ReadUInt(e, v) || v > UINT32_MAX) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

// Sets the optional only on success, so a missing key stays distinct from index 0. Whether the
// index exists is left to CheckRanges and CheckIndices.
bool ReadIndex(dom::element e, std::optional<uint32_t>& out) {
  uint32_t v = 0;
  if (!ReadUInt32(e, v)) return false;
  out = v;
  return true;
}

// The copy is needed: the view points into the parser's document, which is destroyed when
// ParseDocument returns.
bool ReadString(dom::element e, std::string& out) {
  std::string_view s;
  if (e.get_string().get(s)) return false;
  out.assign(s);
  return true;
}

bool ReadBool(dom::element e, bool& out) { return !e.get_bool().get(out); }

bool ReadFloat(dom::element e, float& out) {
  double d = 0.0;
  // Below FLT_MAX plus half its last step, a double rounds to a finite float; the shortest text of
  // FLT_MAX itself reads as a double just above FLT_MAX.
  constexpr double kRoundsToFinite = 3.4028235677973366e+38;
  // get_double also converts JSON integers, so 1 and 1.0 are both accepted.
  if (e.get_double().get(d) || !(std::fabs(d) < kRoundsToFinite)) return false;
  out = static_cast<float>(d);
  return true;
}

// An array of exactly `n` numbers.
bool ReadFloats(dom::element e, float* out, size_t n) {
  dom::array array;
  if (e.get_array().get(array)) return false;
  size_t i = 0;
  for (dom::element item : array) {
    // The length test comes before the write, so a longer array fails at its first surplus item
    // without touching memory past out[n - 1]. A shorter one is caught by the final comparison.
    if (i == n || !ReadFloat(item, out[i])) return false;
    ++i;
  }
  return i == n;
}

// Serves the accessor bounds, which stay doubles because a float would round 32-bit integer bounds
// above 2^24.
bool ReadDoubles(dom::element e, std::vector<double>& out) {
  dom::array array;
  if (e.get_array().get(array)) return false;
  out.clear();
  for (dom::element item : array) {
    double d = 0.0;
    if (item.get_double().get(d)) return false;
    out.push_back(d);
  }
  return true;
}

bool ReadIndices(dom::element e, std::vector<uint32_t>& out) {
  dom::array array;
  if (e.get_array().get(array)) return false;
  out.clear();
  // Only an allocation hint: simdjson caps the size it reports for very long arrays, so the loop
  // sets the real length.
  out.reserve(array.size());
  for (dom::element item : array) {
    uint32_t v = 0;
    if (!ReadUInt32(item, v)) return false;
    out.push_back(v);
  }
  return true;
}

// Calls `read(object, item)` for every element of an array of objects.
template <class T, class Fn>
bool ReadObjects(dom::element e, std::vector<T>& out, Fn&& read) {
  dom::array array;
  if (e.get_array().get(array)) return false;
  // A key that occurs twice in the JSON is read twice; clearing lets the later array replace the
  // earlier one instead of being joined to it.
  out.clear();
  out.reserve(array.size());
  for (dom::element item : array) {
    dom::object object;
    if (item.get_object().get(object)) return false;
    // The item is in the vector before it is filled, so a failed read leaves a partial one behind.
    // That never reaches a caller, because ParseGuarded drops the whole document on error.
    if (!read(object, out.emplace_back())) return false;
  }
  return true;
}

// The cast relies on the enumerators having these numeric codes as their values. The gap at 5124
// is deliberate in the list: that code is refused like any other unknown one.
bool ReadComponentType(dom::element e, ComponentType& out) {
  uint64_t v = 0;
  if (!ReadUInt(e, v)) return false;
  switch (v) {
    case 5120:
    case 5121:
    case 5122:
    case 5123:
    case 5125:
    case 5126: out = static_cast<ComponentType>(v); return true;
    default: return false;
  }
}

bool ReadElementType(dom::element e, ElementType& out) {
  std::string_view s;
  if (e.get_string().get(s)) return false;
  // The position in this list is cast to ElementType, so its order must match the enum: "VEC3" is
  // at index 2 and becomes the enumerator with value 2.
  static constexpr std::string_view kNames[] = {"SCALAR", "VEC2", "VEC3", "VEC4", "MAT2", "MAT3", "MAT4"};
  for (size_t i = 0; i < std::size(kNames); ++i) {
    if (s == kNames[i]) {
      out = static_cast<ElementType>(i);
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Buffers

struct PendingBuffer {
  std::string_view uri;  // into the parser's document
  // Kept apart from the text so that an empty uri still counts as a uri; such a buffer must not be
  // given the BIN chunk.
  bool hasUri = false;
};

// Only notes the uri, since decoding has to wait until ReadBuffers knows the total size.
// byteLength is required, and its flag tells a missing key from a length of 0.
bool ReadBuffer(dom::object object, Buffer& buffer, PendingBuffer& pending) {
  bool hasLength = false;
  for (dom::key_value_pair field : object) {
    if (field.key == "byteLength") {
      if (!ReadUInt(field.value, buffer.byteLength)) return false;
      hasLength = true;
    } else if (field.key == "uri") {
      if (field.value.get_string().get(pending.uri)) return false;
      pending.hasUri = true;
    }
  }
  return hasLength;
}

// All bits of -1 are set, so OR-ing it with any other table value stays negative. Base64Decode
// relies on this to test for bad characters once, at the end.
constexpr int8_t kBase64Invalid = -1;

// Maps a character to its 6-bit value: 'A' is 0, 'a' 26, '0' 52 and '/' 63. Everything else is
// invalid, including '=', white space and the '-' and '_' of the URL variant.
struct Base64Table {
  int8_t value[256];
  constexpr Base64Table() : value() {
    for (int i = 0; i < 256; ++i) value[i] = kBase64Invalid;
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) value[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
  }
};

// The base64 payload of a data: URI, without '=' padding; false when the URI is not base64 data.
bool DataUriPayload(std::string_view uri, std::string_view& payload) {
  const size_t comma = uri.find(',');
  if (comma == std::string_view::npos) return false;
  const std::string_view header = uri.substr(0, comma);
  constexpr std::string_view kBase64 = ";base64";
  // The marker must be the last part of the header, so percent-encoded data URIs are refused here.
  if (header.size() < kBase64.size() || header.substr(header.size() - kBase64.size()) != kBase64) return false;
  payload = uri.substr(comma + 1);
  // Padding is taken off only where it completes a group of four. "QQ==" becomes "QQ", while "QQ="
  // keeps its '=' and fails later in Base64Decode.
  if (payload.size() % 4 == 0 && !payload.empty() && payload.back() == '=') {
    payload.remove_suffix(1);
    if (!payload.empty() && payload.back() == '=') payload.remove_suffix(1);
  }
  // One leftover character carries 6 bits, too few for a byte, so no valid payload has that
  // length.
  return payload.size() % 4 != 1;
}

// Expects the unpadded payload from DataUriPayload. Six characters give 3 bytes for the full group
// and 1 for the remaining two, 4 in all; seven give 5.
size_t Base64DecodedSize(std::string_view payload) {
  return payload.size() / 4 * 3 + (payload.size() % 4 == 0 ? 0 : payload.size() % 4 - 1);
}

// Writes exactly Base64DecodedSize(payload) bytes, which `out` must have room for. Bad characters
// do not stop it, so the output is meaningful only when it returns true.
bool Base64Decode(std::string_view payload, uint8_t* out) {
  static constexpr Base64Table kTable;
  const auto* in = reinterpret_cast<const uint8_t*>(payload.data());
  const size_t full = payload.size() / 4;
  int invalid = 0;
  for (size_t g = 0; g < full; ++g, in += 4, out += 3) {
    const int a = kTable.value[in[0]], b = kTable.value[in[1]], c = kTable.value[in[2]], d = kTable.value[in[3]];
    invalid |= a | b | c | d;
    // "TWFu" maps to 19, 22, 5 and 46, which pack into 0x4D616E, the bytes of "Man". An invalid -1
    // becomes all ones when converted to unsigned, which spoils the output but keeps the shifts
    // well defined.
    const uint32_t v = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6) | uint32_t(d);
    out[0] = uint8_t(v >> 16);
    out[1] = uint8_t(v >> 8);
    out[2] = uint8_t(v);
  }
  const size_t rest = payload.size() % 4;
  // Two leftover characters hold one byte and three hold two; the spare low bits are dropped. "QQ"
  // is 16 and 16, which pack into 0x410000 and give the single byte 0x41.
  if (rest != 0) {
    int v[3] = {0, 0, 0};
    for (size_t i = 0; i < rest; ++i) {
      v[i] = kTable.value[in[i]];
      invalid |= v[i];
    }
    const uint32_t bits = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6);
    out[0] = uint8_t(bits >> 16);
    if (rest == 3) out[1] = uint8_t(bits >> 8);
  }
  return invalid >= 0;
}

// `binInPlace`: the container's bytes belong to the document, so the BIN chunk is used where it is.
Error ReadBuffers(dom::element e, const Container& container, bool binInPlace, Document& document) {
  // Works in two passes over this list: the first validates and adds up the sizes, the second
  // fills the block and sets the spans. Both passes must choose the same branches and add the same
  // amounts, or the writes would overrun the block.
  std::vector<PendingBuffer> pending;
  document.buffers.clear();
  {
    dom::array array;
    if (e.get_array().get(array)) return Error::InvalidDocument;
    document.buffers.reserve(array.size());
    pending.reserve(array.size());
    for (dom::element item : array) {
      dom::object object;
      if (item.get_object().get(object)) return Error::InvalidDocument;
      if (!ReadBuffer(object, document.buffers.emplace_back(), pending.emplace_back())) return Error::InvalidDocument;
    }
  }

  // Sizes first, so the storage is allocated once and the spans stay put.
  std::vector<std::string_view> payloads(pending.size());
  // Stays bounded by the input: base64 shrinks to three quarters of its text and a copied BIN
  // length is checked against the chunk. The byteLength of an external buffer is not added, so it
  // cannot drive the allocation.
  size_t total = 0;
  for (size_t i = 0; i < pending.size(); ++i) {
    const Buffer& buffer = document.buffers[i];
    if (!pending[i].hasUri) {
      // By the GLB rules the BIN chunk belongs to the first buffer, and only when that buffer has
      // no uri.
      if (i == 0 && container.hasBin) {
        // The chunk may be longer than the buffer, as its length includes alignment padding; the
        // surplus is cut off when the span is made.
        if (buffer.byteLength > container.bin.size()) return Error::BufferOutOfRange;
        if (!binInPlace) total += buffer.byteLength;
      }
    } else if (pending[i].uri.starts_with("data:")) {
      if (!DataUriPayload(pending[i].uri, payloads[i])) return Error::InvalidDataUri;
      const size_t decoded = Base64DecodedSize(payloads[i]);
      if (buffer.byteLength > decoded) return Error::BufferOutOfRange;
      total += decoded;
    }
  }

  // Left uninitialised: every byte is written below.
  std::unique_ptr<uint8_t[]>& decoded = DocumentAccess::Decoded(document);
  // With nothing to store the pointer is null and only empty spans are built from it. A failed
  // allocation throws and is reported as OutOfMemory by ParseGuarded.
  decoded.reset(total != 0 ? new uint8_t[total] : nullptr);
  uint8_t* storage = decoded.get();
  size_t offset = 0;
  for (size_t i = 0; i < pending.size(); ++i) {
    Buffer& buffer = document.buffers[i];
    if (!pending[i].hasUri) {
      if (i == 0 && container.hasBin) {
        if (binInPlace) {
          buffer.bytes = container.bin.first(buffer.byteLength);
        } else {
          // The length test matters because storage may be null here, and memcpy must not be given
          // a null pointer even for zero bytes.
          if (buffer.byteLength != 0) std::memcpy(storage + offset, container.bin.data(), buffer.byteLength);
          buffer.bytes = std::span<const uint8_t>(storage + offset, buffer.byteLength);
          offset += buffer.byteLength;
        }
        buffer.inMemory = true;
      }
    } else if (pending[i].uri.starts_with("data:")) {
      if (!Base64Decode(payloads[i], storage + offset)) return Error::InvalidDataUri;
      buffer.bytes = std::span<const uint8_t>(storage + offset, buffer.byteLength);
      buffer.inMemory = true;
      // Advances by what was written and not by byteLength, which may be smaller: a payload of 6
      // bytes declared as 5 still occupies 6.
      offset += Base64DecodedSize(payloads[i]);
    }
  }
  // Buffers with an external uri, or with no uri and no BIN chunk for them, also end up here
  // without an error. They get no bytes, and inMemory is not set for them, so readers must test it
  // first.
  return Error::None;
}

// ---------------------------------------------------------------------------------------------
// Other objects

bool ReadBufferView(dom::object object, BufferView& view) {
  // Flags record required keys, because 0 is a valid value for both and cannot stand for
  // "missing". The readers below follow the same pattern.
  bool hasBuffer = false, hasLength = false;
  for (dom::key_value_pair field : object) {
    if (field.key == "buffer") {
      if (!ReadUInt32(field.value, view.buffer)) return false;
      hasBuffer = true;
    } else if (field.key == "byteOffset") {
      if (!ReadUInt(field.value, view.byteOffset)) return false;
    } else if (field.key == "byteLength") {
      if (!ReadUInt(field.value, view.byteLength)) return false;
      hasLength = true;
    } else if (field.key == "byteStride") {
      if (!ReadUInt32(field.value, view.byteStride)) return false;
    }
  }
  return hasBuffer && hasLength;
}

bool ReadSparse(dom::object object, SparseAccessor& sparse) {
  bool hasCount = false, hasIndices = false, hasValues = false;
  for (dom::key_value_pair field : object) {
    if (field.key == "count") {
      // A sparse block that replaces no elements is refused; its object has to be left out
      // instead.
      if (!ReadUInt(field.value, sparse.count) || sparse.count == 0) return false;
      hasCount = true;
    } else if (field.key == "indices" || field.key == "values") {
      // Both parts share one loop because each names a view and an optional offset; only the
      // indices also name a component type.
      const bool indices = field.key == "indices";
      dom::object part;
      if (field.value.get_object().get(part)) return false;
      bool hasView = false, hasType = false;
      for (dom::key_value_pair f : part) {
        if (f.key == "bufferView") {
          if (!ReadUInt32(f.value, indices ? sparse.indicesBufferView : sparse.valuesBufferView)) return false;
          hasView = true;
        } else if (f.key == "byteOffset") {
          if (!ReadUInt(f.value, indices ? sparse.indicesByteOffset : sparse.valuesByteOffset)) return false;
        } else if (indices && f.key == "componentType") {
          if (!ReadComponentType(f.value, sparse.indicesComponentType)) return false;
          const ComponentType t = sparse.indicesComponentType;
          if (t != ComponentType::UnsignedByte && t != ComponentType::UnsignedShort && t != ComponentType::UnsignedInt)
            return false;
          hasType = true;
        }
      }
      // The values part needs no type of its own: it uses the accessor's, as CheckRanges does when
      // it sizes it.
      if (!hasView || (indices && !hasType)) return false;
      (indices ? hasIndices : hasValues) = true;
    }
  }
  return hasCount && hasIndices && hasValues;
}

bool ReadAccessor(dom::object object, Accessor& accessor) {
  bool hasComponentType = false, hasCount = false, hasType = false;
  for (dom::key_value_pair field : object) {
    if (field.key == "bufferView") {
      if (!ReadIndex(field.value, accessor.bufferView)) return false;
    } else if (field.key == "byteOffset") {
      if (!ReadUInt(field.value, accessor.byteOffset)) return false;
    } else if (field.key == "componentType") {
      if (!ReadComponentType(field.value, accessor.componentType)) return false;
      hasComponentType = true;
    } else if (field.key == "normalized") {
      if (!ReadBool(field.value, accessor.normalized)) return false;
    } else if (field.key == "count") {
      if (!ReadUInt(field.value, accessor.count)) return false;
      hasCount = true;
    } else if (field.key == "type") {
      if (!ReadElementType(field.value, accessor.type)) return false;
      hasType = true;
    } else if (field.key == "min") {
      if (!ReadDoubles(field.value, accessor.min)) return false;
    } else if (field.key == "max") {
      if (!ReadDoubles(field.value, accessor.max)) return false;
    } else if (field.key == "sparse") {
      dom::object sparse;
      if (field.value.get_object().get(sparse) || !ReadSparse(sparse, accessor.sparse.emplace())) return false;
    }
  }
  // bufferView is not demanded: glTF defines an accessor without one as all zeros, often as the
  // base for sparse values.
  return hasComponentType && hasCount && hasType;
}

bool ReadMesh(dom::object object, Mesh& mesh) {
  for (dom::key_value_pair field : object) {
    if (field.key == "name") {
      if (!ReadString(field.value, mesh.name)) return false;
    } else if (field.key == "primitives") {
      dom::array primitives;
      if (field.value.get_array().get(primitives)) return false;
      for (dom::element first : primitives) {
        dom::object primitive;
        if (first.get_object().get(primitive)) return false;
        for (dom::key_value_pair f : primitive) {
          if (f.key != "targets") continue;
          dom::array targets;
          if (f.value.get_array().get(targets)) return false;
          mesh.morphTargetCount = 0;
          // Counted one by one because the array's reported size is capped for very long arrays.
          for (dom::element target : targets) {
            (void)target;
            ++mesh.morphTargetCount;
          }
        }
        // The first primitive is enough, since glTF requires the same number of morph targets on
        // all primitives of a mesh.
        break;
      }
    } else if (field.key == "extras") {
      dom::object extras;
      // Extras are free-form data of the exporting application, so an unexpected shape is skipped
      // and does not fail the file.
      if (field.value.get_object().get(extras)) continue;
      for (dom::key_value_pair f : extras) {
        if (f.key != "targetNames") continue;
        mesh.targetNames.reset();
        dom::array names;
        if (f.value.get_array().get(names)) continue;
        std::vector<std::string>& list = mesh.targetNames.emplace();
        for (dom::element name : names) {
          std::string_view s;
          // Names belong to targets by position, so one entry that is not a string discards the
          // whole list. The loop must end right after the reset, because `list` then refers to a
          // destroyed vector.
          if (name.get_string().get(s)) {
            mesh.targetNames.reset();
            break;
          }
          list.emplace_back(s);
        }
      }
    }
  }
  return true;
}

void DecomposeMatrix(const float m[16], Node& node) {
  using Rig::simd::Load;
  // glTF matrices are column-major, so each Load takes one column and the translation is in m[12]
  // to m[14].
  const Rig::Float4x4 matrix{{Load(m[0], m[1], m[2], m[3]), Load(m[4], m[5], m[6], m[7]),
                              Load(m[8], m[9], m[10], m[11]), Load(m[12], m[13], m[14], m[15])}};
  if (!Rig::ToAffine(matrix, &node.translation, &node.rotation, &node.scale)) {
    // Two or more zero axes leave no rotation to recover.
    node.translation = Rig::Column3(matrix, 3);
    node.rotation = Rig::Quaternion::Identity();
    // Column lengths are never negative, so a mirrored axis loses its sign here. A matrix whose
    // only nonzero axis is (0, 2, 0) in column 0 gives scale (2, 0, 0) and the identity rotation.
    node.scale = {Rig::Length(Rig::Column3(matrix, 0)), Rig::Length(Rig::Column3(matrix, 1)),
                  Rig::Length(Rig::Column3(matrix, 2))};
  }
  node.hadMatrix = true;
}

bool ReadNode(dom::object object, Node& node) {
  float matrix[16];
  bool hasMatrix = false;
  for (dom::key_value_pair field : object) {
    if (field.key == "name") {
      if (!ReadString(field.value, node.name)) return false;
    } else if (field.key == "mesh") {
      if (!ReadIndex(field.value, node.mesh)) return false;
    } else if (field.key == "children") {
      if (!ReadIndices(field.value, node.children)) return false;
    } else if (field.key == "translation") {
      float v[3];
      if (!ReadFloats(field.value, v, 3)) return false;
      node.translation = {v[0], v[1], v[2]};
    } else if (field.key == "rotation") {
      float v[4];
      if (!ReadFloats(field.value, v, 4)) return false;
      node.rotation = {v[0], v[1], v[2], v[3]};
    } else if (field.key == "scale") {
      float v[3];
      if (!ReadFloats(field.value, v, 3)) return false;
      node.scale = {v[0], v[1], v[2]};
    } else if (field.key == "matrix") {
      if (!ReadFloats(field.value, matrix, 16)) return false;
      hasMatrix = true;
    } else if (field.key == "extras") {
      dom::object extras;
      if (field.value.get_object().get(extras)) continue;
      for (dom::key_value_pair f : extras) {
        if (f.key != "original_name") continue;
        std::string_view s;
        // A value of the wrong type clears the name, so with repeated keys the last one decides.
        if (f.value.get_string().get(s))
          node.originalName.reset();
        else
          node.originalName.emplace(s);
      }
    }
  }
  // The matrix is applied after the loop so that it replaces translation, rotation and scale
  // whatever the key order. Without one the finite check is not needed, since ReadFloat accepts
  // only values that stay finite.
  if (!hasMatrix) return true;
  DecomposeMatrix(matrix, node);
  // Axes near the float limit overflow the decomposition: no transform to give.
  const float parts[10] = {node.translation.x, node.translation.y, node.translation.z, node.rotation.x, node.rotation.y,
                           node.rotation.z,    node.rotation.w,    node.scale.x,       node.scale.y,    node.scale.z};
  for (float v : parts)
    if (!std::isfinite(v)) return false;
  return true;
}

// The node is optional, as glTF allows a channel without one; the sampler and a target with a path
// are required. Both indices are checked later by CheckIndices.
bool ReadChannel(dom::object object, AnimationChannel& channel) {
  bool hasSampler = false, hasTarget = false;
  for (dom::key_value_pair field : object) {
    if (field.key == "sampler") {
      if (!ReadUInt32(field.value, channel.sampler)) return false;
      hasSampler = true;
    } else if (field.key == "target") {
      dom::object target;
      if (field.value.get_object().get(target)) return false;
      bool hasPath = false;
      for (dom::key_value_pair f : target) {
        if (f.key == "node") {
          if (!ReadIndex(f.value, channel.node)) return false;
        } else if (f.key == "path") {
          std::string_view path;
          if (f.value.get_string().get(path)) return false;
          // An unknown path becomes Other instead of an error, so a file that animates extension
          // properties still loads.
          channel.path = path == "translation" ? TargetPath::Translation
                         : path == "rotation"  ? TargetPath::Rotation
                         : path == "scale"     ? TargetPath::Scale
                         : path == "weights"   ? TargetPath::Weights
                                               : TargetPath::Other;
          hasPath = true;
        }
      }
      if (!hasPath) return false;
      hasTarget = true;
    }
  }
  return hasSampler && hasTarget;
}

bool ReadSampler(dom::object object, AnimationSampler& sampler) {
  bool hasInput = false, hasOutput = false;
  for (dom::key_value_pair field : object) {
    if (field.key == "input") {
      if (!ReadUInt32(field.value, sampler.input)) return false;
      hasInput = true;
    } else if (field.key == "output") {
      if (!ReadUInt32(field.value, sampler.output)) return false;
      hasOutput = true;
    } else if (field.key == "interpolation") {
      // Stored as written, without checking that the mode is a known one.
      if (!ReadString(field.value, sampler.interpolation)) return false;
    }
  }
  return hasInput && hasOutput;
}

// A channel's sampler index counts within this animation's own samplers. "channels" may come
// before "samplers" in the JSON, so the index cannot be checked while reading.
bool ReadAnimation(dom::object object, Animation& animation) {
  for (dom::key_value_pair field : object) {
    if (field.key == "name") {
      if (!ReadString(field.value, animation.name)) return false;
    } else if (field.key == "channels") {
      if (!ReadObjects(field.value, animation.channels, ReadChannel)) return false;
    } else if (field.key == "samplers") {
      if (!ReadObjects(field.value, animation.samplers, ReadSampler)) return false;
    }
  }
  return true;
}

bool ReadScene(dom::object object, Scene& scene) {
  for (dom::key_value_pair field : object) {
    if (field.key == "name") {
      if (!ReadString(field.value, scene.name)) return false;
    } else if (field.key == "nodes") {
      if (!ReadIndices(field.value, scene.nodes)) return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Cross-object checks, once every array is known.

Error CheckRanges(const Document& document, size_t inputSize) {
  // Views are checked against their buffers first, so the accessor checks can rely on
  // view.byteLength. Together they place each accessor's elements inside its view and that view
  // inside the buffer's declared length.
  for (const BufferView& view : document.bufferViews) {
    if (view.buffer >= document.buffers.size()) return Error::InvalidDocument;
    if (!SumFits(view.byteOffset, view.byteLength, document.buffers[view.buffer].byteLength))
      return Error::BufferOutOfRange;
  }
  const auto& views = document.bufferViews;
  for (const Accessor& accessor : document.accessors) {
    const uint64_t elementSize = ElementSize(accessor.type, accessor.componentType);
    if (accessor.bufferView) {
      if (*accessor.bufferView >= views.size()) return Error::InvalidDocument;
      const BufferView& view = views[*accessor.bufferView];
      // A stride shorter than the element would make neighbouring elements overlap.
      if (view.byteStride != 0 && view.byteStride < elementSize) return Error::InvalidDocument;
      // A byteStride of 0 means tightly packed: Vec3 floats then step by 12 bytes.
      const uint64_t stride = view.byteStride != 0 ? view.byteStride : elementSize;
      if (!ElementsFit(accessor.byteOffset, accessor.count, stride, elementSize, view.byteLength))
        return Error::BufferOutOfRange;
    } else {
      // Zeros cost memory without data behind them: no more than the file could have held.
      uint64_t bytes = 0;
      // For example, a 1000-byte input may declare at most 83 Vec3 floats without a view, which is
      // 996 bytes. A product that overflows is refused as well.
      if (__builtin_mul_overflow(accessor.count, elementSize, &bytes) || bytes > inputSize)
        return Error::BufferOutOfRange;
    }
    if (const auto& sparse = accessor.sparse) {
      // Each sparse entry replaces a different element, so there cannot be more entries than
      // elements. The index values themselves are not read here.
      if (sparse->count > accessor.count) return Error::InvalidDocument;
      if (sparse->indicesBufferView >= views.size() || sparse->valuesBufferView >= views.size())
        return Error::InvalidDocument;
      // Sparse data is tightly packed, so the element size is passed as the stride and the view's
      // own byteStride plays no part.
      const uint64_t indexSize = ComponentSize(sparse->indicesComponentType);
      if (!ElementsFit(sparse->indicesByteOffset, sparse->count, indexSize, indexSize,
                       views[sparse->indicesBufferView].byteLength) ||
          !ElementsFit(sparse->valuesByteOffset, sparse->count, elementSize, elementSize,
                       views[sparse->valuesBufferView].byteLength))
        return Error::BufferOutOfRange;
    }
  }
  return Error::None;
}

// Once this passes, the mesh, node, accessor, sampler and scene indices can be used without bounds
// checks. The nodes also form a forest, so a walk down the children ends.
Error CheckIndices(const Document& document) {
  const size_t numNodes = document.nodes.size();
  std::vector<uint8_t> hasParent(numNodes, 0);
  for (size_t i = 0; i < numNodes; ++i) {
    const Node& node = document.nodes[i];
    if (node.mesh && *node.mesh >= document.meshes.size()) return Error::InvalidDocument;
    for (uint32_t child : node.children) {
      // hasParent catches both a child claimed by two nodes and one listed twice by the same node.
      if (child >= numNodes || child == i || hasParent[child]) return Error::InvalidDocument;
      hasParent[child] = 1;
    }
  }
  // With at most one parent each, the nodes of a cycle are exactly those no root reaches.
  std::vector<uint32_t> stack;
  // With links 0 to 1, 2 to 3 and 3 to 2, only node 0 is a root. The walk reaches 2 of the 4
  // nodes, so the file is refused.
  size_t reached = 0;
  for (size_t i = 0; i < numNodes; ++i) {
    if (hasParent[i]) continue;
    stack.push_back(static_cast<uint32_t>(i));
    while (!stack.empty()) {
      const uint32_t n = stack.back();
      stack.pop_back();
      ++reached;
      // An explicit stack keeps a very long chain of nodes from exhausting the call stack. With
      // one parent at most, each node is pushed at most once.
      stack.insert(stack.end(), document.nodes[n].children.begin(), document.nodes[n].children.end());
    }
  }
  if (reached != numNodes) return Error::InvalidDocument;

  const size_t numAccessors = document.accessors.size();
  for (const Animation& animation : document.animations) {
    for (const AnimationSampler& sampler : animation.samplers)
      if (sampler.input >= numAccessors || sampler.output >= numAccessors) return Error::InvalidDocument;
    for (const AnimationChannel& channel : animation.channels)
      if (channel.sampler >= animation.samplers.size() || (channel.node && *channel.node >= numNodes))
        return Error::InvalidDocument;
  }
  for (const Scene& scene : document.scenes)
    for (uint32_t node : scene.nodes)
      if (node >= numNodes) return Error::InvalidDocument;
  if (document.scene && *document.scene >= document.scenes.size()) return Error::InvalidDocument;
  return Error::None;
}

Error ParseDocument(std::span<const uint8_t> data, bool binInPlace, Document& document) {
  Container container;
  if (const Error e = SplitContainer(data, container); e != Error::None) return e;

  const uint8_t* jsonEnd = container.json.data() + container.json.size();
  static_assert(kPaddingBytes >= simdjson::SIMDJSON_PADDING);
  // simdjson reads some bytes past the end of its text. When enough input follows the JSON, such
  // as a BIN chunk or trimmed zeros, it can parse in place; otherwise the third argument of parse
  // makes it work on a padded copy.
  const bool padded = static_cast<size_t>(data.data() + data.size() - jsonEnd) >= kPaddingBytes;
  // Owns the strings that PendingBuffer and the readers view, so it must live until the last table
  // has been read.
  dom::parser parser;
  dom::element root;
  const simdjson::error_code parsed = parser.parse(container.json.data(), container.json.size(), !padded).get(root);
  if (parsed == simdjson::MEMALLOC) return Error::OutOfMemory;
  if (parsed != simdjson::SUCCESS) return Error::InvalidJson;
  dom::object object;
  if (root.get_object().get(object)) return Error::InvalidJson;

  for (dom::key_value_pair field : object) {
    bool ok = true;
    if (field.key == "buffers") {
      // Passed on as it is, because ReadBuffers can tell a bad data URI or a short buffer from a
      // malformed object. The other readers only report failure, which becomes InvalidDocument.
      if (const Error e = ReadBuffers(field.value, container, binInPlace, document); e != Error::None) return e;
    } else if (field.key == "bufferViews") {
      ok = ReadObjects(field.value, document.bufferViews, ReadBufferView);
    } else if (field.key == "accessors") {
      ok = ReadObjects(field.value, document.accessors, ReadAccessor);
    } else if (field.key == "animations") {
      ok = ReadObjects(field.value, document.animations, ReadAnimation);
    } else if (field.key == "meshes") {
      ok = ReadObjects(field.value, document.meshes, ReadMesh);
    } else if (field.key == "nodes") {
      ok = ReadObjects(field.value, document.nodes, ReadNode);
    } else if (field.key == "scenes") {
      ok = ReadObjects(field.value, document.scenes, ReadScene);
    } else if (field.key == "scene") {
      ok = ReadIndex(field.value, document.scene);
    }
    if (!ok) return Error::InvalidDocument;
  }
  // Must wait for the end of the loop, as JSON keys may come in any order. The size passed is that
  // of the whole input, BIN chunk included, and it limits accessors without a view.
  if (const Error e = CheckRanges(document, data.size()); e != Error::None) return e;
  return CheckIndices(document);
}

}  // namespace

namespace {

// A non-null `file` hands the bytes to the document and lets the BIN chunk be used in place; null
// means they stay the caller's and the chunk is copied. Being noexcept, it relies on the catch-all
// below, since an escaping exception would end the process.
ParseResult ParseGuarded(std::span<const uint8_t> data, std::vector<uint8_t>* file) noexcept {
  ParseResult result;
  try {
    if (file) {
      // A moved vector keeps its heap block, so spans into it survive moves of the document.
      DocumentAccess::File(result.document) = std::move(*file);
      // Repoints the view at the vector's new owner; for this overload `data` was empty until now.
      data = DocumentAccess::File(result.document);
    }
    result.error = ParseDocument(data, file != nullptr, result.document);
  } catch (const std::bad_alloc&) {
    result.error = Error::OutOfMemory;
  } catch (...) {
    result.error = Error::InvalidDocument;
  }
  // Drops whatever was read before the failure, so a caller never sees tables that skipped the
  // range and index checks.
  if (result.error != Error::None) result.document = Document();
  return result;
}

}  // namespace

// Nothing in the result refers to `data`, so the caller may free the bytes once this returns.
ParseResult Parse(std::span<const uint8_t> data) noexcept { return ParseGuarded(data, nullptr); }

// Saves the copy of the BIN chunk by taking over the vector. The bytes are gone from the caller
// even when parsing fails, because they are dropped along with the document.
ParseResult Parse(std::vector<uint8_t>&& file) noexcept { return ParseGuarded({}, &file); }

}  // namespace Serialization::Gltf
