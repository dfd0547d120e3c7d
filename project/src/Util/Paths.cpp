#include "Util/Paths.h"

#include <string>
#include <system_error>
#include <vector>

#include "Util/Ascii.h"
#include "Util/DataFolder.h"

namespace Util {

namespace {

constexpr bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// The components of `relative` with '.', empty components and '..' applied; nullopt when the text
// is absolute, climbs above its start, holds a NUL or names nothing.
std::optional<std::vector<std::string_view>> NormaliseComponents(std::string_view relative) {
  if (relative.empty() || IsSeparator(relative.front())) return std::nullopt;
  if (relative.size() >= 2 && relative[1] == ':' &&
      ToLowerAscii(relative[0]) >= 'a' && ToLowerAscii(relative[0]) <= 'z')
    return std::nullopt;
  if (relative.find('\0') != std::string_view::npos) return std::nullopt;

  std::vector<std::string_view> components;
  size_t start = 0;
  while (start <= relative.size()) {
    size_t end = start;
    while (end < relative.size() && !IsSeparator(relative[end])) ++end;
    const std::string_view component = relative.substr(start, end - start);
    if (component == "..") {
      if (components.empty()) return std::nullopt;
      components.pop_back();
    } else if (!component.empty() && component != ".") {
      components.push_back(component);
    }
    start = end + 1;
  }
  if (components.empty()) return std::nullopt;
  return components;
}

// The entry of `folder` to use for `component`, or empty when there is none.
std::string MatchInFolder(const std::filesystem::path& folder, std::string_view component) {
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::path exact = folder / fs::path(std::string(component));
  if (fs::exists(fs::symlink_status(exact, error))) return std::string(component);

  std::string best;
  fs::directory_iterator it(folder.empty() ? fs::path(".") : folder, error);
  for (const fs::directory_iterator end; !error && it != end; it.increment(error)) {
    std::string name = it->path().filename().string();
    if (EqualsIgnoreCaseAscii(name, component) && (best.empty() || name < best)) best = std::move(name);
  }
  return best;
}

}  // namespace

std::optional<std::filesystem::path> ResolveDataPath(const std::filesystem::path& base, std::string_view relative) {
  const std::optional<std::vector<std::string_view>> components = NormaliseComponents(relative);
  if (!components) return std::nullopt;

  std::filesystem::path result = base;
  bool onDisk = true;  // false once a component was missing: the rest is appended as given
  for (const std::string_view component : *components) {
    if (onDisk) {
      std::string match = MatchInFolder(result, component);
      if (!match.empty()) {
        result /= std::move(match);
        continue;
      }
      onDisk = false;
    }
    result /= std::string(component);
  }
  return result;
}

std::optional<std::filesystem::path> ResolveDataPath(std::string_view relative) {
  return ResolveDataPath(GetDataFolder(), relative);
}

}  // namespace Util
