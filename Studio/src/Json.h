#pragma once
// Small JSON helpers for the studio's answers (writing) and request bodies (reading, through
// simdjson). Thread: any.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Studio::Json {

// Appends `text` as a JSON string (quotes, escapes; bytes that are not valid UTF-8 become U+FFFD so
// the answer stays valid JSON whatever a file name or console line holds).
void AppendString(std::string& out, std::string_view text);
std::string Quote(std::string_view text);
// A finite number as JSON, in its shortest exact form ("null" for NaN and infinities).
void AppendNumber(std::string& out, double value);
void AppendNumber(std::string& out, float value);

// A parsed request body: one object whose scalar fields are read by name (nested values are
// ignored). Malformed bodies and bodies that are not an object are refused by Parse.
class Object {
 public:
  // Null when `body` is not one JSON object.
  static std::optional<Object> Parse(std::string_view body);
  Object(Object&&) noexcept;
  Object& operator=(Object&&) noexcept;
  ~Object();

  bool Has(std::string_view key) const;
  // The field as that type; nullopt when absent or of another type.
  std::optional<std::string> GetString(std::string_view key) const;
  std::optional<double> GetNumber(std::string_view key) const;
  std::optional<bool> GetBool(std::string_view key) const;

 private:
  struct Impl;
  explicit Object(Impl* impl) : impl_(impl) {}
  Impl* impl_ = nullptr;
};

}  // namespace Studio::Json
