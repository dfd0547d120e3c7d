#pragma once
// ASCII-only case helpers: file IDs, joint names and editor IDs compare byte by byte, never by
// locale. Pure functions; any thread.

#include <string>
#include <string_view>

namespace Util {

constexpr char ToLowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string ToLowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ToLowerAscii(c);
  return out;
}

// Lengths first, then each byte lower-cased.
constexpr bool EqualsIgnoreCaseAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ToLowerAscii(a[i]) != ToLowerAscii(b[i])) return false;
  return true;
}

// Case-insensitive order of names as the game's file system lists a folder: bytes compared as
// unsigned with ASCII letters upper-cased (so "_" sorts after letters), then, for names equal
// but for case, by their bytes. True when `a` comes first.
constexpr bool FileNameLessAscii(std::string_view a, std::string_view b) {
  const auto upper = [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u >= 'a' && u <= 'z') ? static_cast<unsigned char>(u - 'a' + 'A') : u;
  };
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i)
    if (upper(a[i]) != upper(b[i])) return upper(a[i]) < upper(b[i]);
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

}  // namespace Util
