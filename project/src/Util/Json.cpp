/*
 * Loads JSON text from disk and walks a parsed document so that faults surface before a loader
 * picks values out of it. LoadJsonText gets the bytes through ReadRegularFile and copies them into
 * a padded buffer. ValidateJsonDocument steps through the root's members and hands each value to
 * the recursive Validate. The walk moves the document's single cursor, so values are consumed in
 * document order, and the first error ends it.
 */
#include "Util/Json.h"

#include <string>

#include "Util/Files.h"

namespace Util {

namespace od = simdjson::ondemand;

namespace {

// Far deeper than any of our files nests, far shallower than what the stack holds.
constexpr int kMaxNesting = 64;

// `nesting` counts the containers already open around `value`. A container met at 63 is the 64th
// level and passes; one met at 64 fails, while a scalar there is still accepted.
simdjson::error_code Validate(od::value value, int nesting) {
  od::json_type type{};
  if (const auto e = value.type().get(type)) return e;
  if ((type == od::json_type::array || type == od::json_type::object) && nesting >= kMaxNesting)
    return simdjson::DEPTH_ERROR;
  switch (type) {
    case od::json_type::array: {
      od::array array;
      if (const auto e = value.get_array().get(array)) return e;
      for (auto element : array) {
        od::value item;
        if (const auto e = std::move(element).get(item)) return e;
        if (const auto e = Validate(item, nesting + 1)) return e;
      }
      return simdjson::SUCCESS;
    }
    case od::json_type::object: {
      od::object object;
      if (const auto e = value.get_object().get(object)) return e;
      for (auto member : object) {
        od::field field;
        if (const auto e = std::move(member).get(field)) return e;
        // Escapes in a key are checked only when it is unescaped, so the result is discarded and
        // the error kept.
        if (const auto e = field.unescaped_key().error()) return e;
        if (const auto e = Validate(field.value(), nesting + 1)) return e;
      }
      return simdjson::SUCCESS;
    }
    // The type comes from the first character alone; the getters parse the whole token, so `tru`
    // fails here.
    case od::json_type::number: return value.get_double().error();
    case od::json_type::string: return value.get_string().error();
    case od::json_type::boolean: return value.get_bool().error();
    case od::json_type::null: {
      bool isNull = false;
      if (const auto e = value.is_null().get(isNull)) return e;
      return isNull ? simdjson::SUCCESS : simdjson::INCORRECT_TYPE;
    }
  }
  return simdjson::SUCCESS;
}

}  // namespace

std::string_view SkipByteOrderMark(std::string_view text) {
  return text.starts_with("\xEF\xBB\xBF") ? text.substr(3) : text;
}

simdjson::error_code LoadJsonText(const std::filesystem::path& path, simdjson::padded_string& out) {
  std::string text;
  if (!ReadRegularFile(path, text, simdjson::SIMDJSON_MAXSIZE_BYTES)) {
    // Tell a file past the limit from one that cannot be read.
    std::error_code ec;
    // ReadRegularFile gives no reason for failing, so the size is asked for again.
    const auto size = std::filesystem::file_size(path, ec);
    return !ec && size > simdjson::SIMDJSON_MAXSIZE_BYTES ? simdjson::CAPACITY : simdjson::IO_ERROR;
  }
  out = simdjson::padded_string(SkipByteOrderMark(text));
  return simdjson::SUCCESS;
}

simdjson::error_code ValidateJsonDocument(od::document& document) {
  od::object root;
  if (const auto e = document.get_object().get(root)) return e;
  for (auto member : root) {
    od::field field;
    if (const auto e = std::move(member).get(field)) return e;
    if (const auto e = field.unescaped_key().error()) return e;
    if (const auto e = Validate(field.value(), 1)) return e;
  }
  // More after the root value.
  if (document.current_location().error() == simdjson::SUCCESS) return simdjson::TRAILING_CONTENT;
  // The walk has consumed the document; without this the caller would start at its end.
  document.rewind();
  return simdjson::SUCCESS;
}

}  // namespace Util
