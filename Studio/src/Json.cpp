/*
 * Writes JSON piece by piece onto a string and reads flat JSON objects. The Append functions emit
 * a complete value each, replacing what JSON cannot carry, and leave commas and brackets to the
 * caller. Object::Parse copies the scalar fields into a map that the Object owns, so the getters
 * work after the parser and the body are gone. A getter does not convert: a number sent as a
 * string is absent to GetNumber.
 */
#include "Json.h"

#include <simdjson.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>
#include <variant>

namespace Studio::Json {

namespace {

// Length of the valid UTF-8 sequence at `p` (1 to 4), or 0.
std::size_t Utf8Length(const unsigned char* p, std::size_t left) {
  // Reads p[0] unchecked, so at least one byte must be left. The lead byte gives the length n and
  // the smallest code that needs that length.
  const unsigned char c = p[0];
  std::size_t n;
  std::uint32_t min;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    min = 0x10000;
  } else {
    return 0;
  }
  if (left < n) return 0;
  // The shift leaves the lead byte's payload bits: for C3 A9, n is 2, the mask is 1F, and 3 << 6 |
  // 29 gives E9.
  std::uint32_t code = c & (0x7F >> n);
  for (std::size_t i = 1; i < n; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    code = code << 6 | (p[i] & 0x3F);
  }
  // Refuses overlong forms (C0 80 decodes to 0, below 80), codes past the Unicode range and the
  // surrogate halves.
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

void AppendString(std::string& out, std::string_view text) {
  out += '"';
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = bytes[i];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c < 0x20) {
      // Six characters and the terminating NUL fit in 8. Line breaks take this path too, so the
      // result holds no raw newline.
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
      out += escaped;
      ++i;
    } else {
      const std::size_t n = Utf8Length(bytes + i, text.size() - i);
      // Just one byte is skipped, so a valid sequence that follows a bad byte is still kept.
      if (n == 0) {
        out += "\\ufffd";
        ++i;
      } else {
        out.append(text.data() + i, n);
        i += n;
      }
    }
  }
  out += '"';
}

std::string Quote(std::string_view text) {
  std::string out;
  AppendString(out, text);
  return out;
}

namespace {
template <class T>
void AppendShortest(std::string& out, T value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char text[32];
  // The type decides the digits: 0.1f gives 0.1, but the same value widened to double gives
  // 0.10000000149011612. to_chars writes no NUL, hence the append up to end.
  const auto [end, error] = std::to_chars(text, text + sizeof text, value);
  if (error == std::errc()) out.append(text, end);
  else out += '0';  // cannot happen with this buffer
}
}  // namespace

void AppendNumber(std::string& out, double value) { AppendShortest(out, value); }
void AppendNumber(std::string& out, float value) { AppendShortest(out, value); }

// The object's scalar fields, copied out of the parser's document.
struct Object::Impl {
  // std::less<> lets the getters search with a string_view without building a string first.
  std::map<std::string, std::variant<std::monostate, std::string, double, bool>, std::less<>> fields;
};

std::optional<Object> Object::Parse(std::string_view body) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (parser.parse(simdjson::padded_string(body)).get(root) != simdjson::SUCCESS) return std::nullopt;
  simdjson::dom::object object;
  if (root.get_object().get(object) != simdjson::SUCCESS) return std::nullopt;
  auto impl = std::make_unique<Impl>();
  // When a name occurs twice, the later value replaces the earlier one. The type tested in the
  // switch is what makes each value_unsafe call valid.
  for (const auto field : object) {
    const std::string key(field.key);
    switch (field.value.type()) {
      case simdjson::dom::element_type::STRING:
        impl->fields[key] = std::string(std::string_view(field.value.get_string().value_unsafe()));
        break;
      case simdjson::dom::element_type::DOUBLE:
      case simdjson::dom::element_type::INT64:
      case simdjson::dom::element_type::UINT64:
        // Integers become doubles as well, so those beyond 2^53 may be rounded.
        impl->fields[key] = field.value.get_double().value_unsafe();
        break;
      case simdjson::dom::element_type::BOOL:
        impl->fields[key] = field.value.get_bool().value_unsafe();
        break;
      default:
        impl->fields[key] = std::monostate{};  // present; nested values are never read
        break;
    }
  }
  return Object(impl.release());
}

// The source is left with a null impl_, which its destructor accepts but Has and the getters do
// not: do not read a moved-from Object.
Object::Object(Object&& other) noexcept : impl_(other.impl_) { other.impl_ = nullptr; }
Object& Object::operator=(Object&& other) noexcept {
  if (this != &other) {
    delete impl_;
    impl_ = other.impl_;
    other.impl_ = nullptr;
  }
  return *this;
}
Object::~Object() { delete impl_; }

// True for null and nested values as well, which lets a caller tell a field of the wrong type from
// an absent one.
bool Object::Has(std::string_view key) const { return impl_->fields.count(key) != 0; }

std::optional<std::string> Object::GetString(std::string_view key) const {
  const auto it = impl_->fields.find(key);
  if (it == impl_->fields.end() || !std::holds_alternative<std::string>(it->second)) return std::nullopt;
  return std::get<std::string>(it->second);
}
std::optional<double> Object::GetNumber(std::string_view key) const {
  const auto it = impl_->fields.find(key);
  if (it == impl_->fields.end() || !std::holds_alternative<double>(it->second)) return std::nullopt;
  return std::get<double>(it->second);
}
std::optional<bool> Object::GetBool(std::string_view key) const {
  const auto it = impl_->fields.find(key);
  if (it == impl_->fields.end() || !std::holds_alternative<bool>(it->second)) return std::nullopt;
  return std::get<bool>(it->second);
}

}  // namespace Studio::Json
