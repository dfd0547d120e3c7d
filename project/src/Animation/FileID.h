#pragma once
// Identities of animation files. FileID is what users request (a file and an animation inside
// it); AnimID adds the skeleton the file was converted for and is the key of loaded files.
//
// File and id are lower-cased (ASCII, byte by byte) on construction, so requests that differ only
// in letter case name the same file; the skeleton name is kept exactly. Equality and order are
// byte-wise: AnimIDs order by file, then id, then skeleton (the file cache's key order). An AnimID
// passed where a FileID is expected (it derives from FileID) stands for its file and id.
// Plain values; any thread.

#include <compare>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace Animation {

struct FileID {
  std::string file;  // relative to the data folder, lower-case
  std::string id;    // animation name inside the file, lower-case; empty = the first

  FileID() = default;
  FileID(std::string_view file, std::string_view id);

  friend bool operator==(const FileID&, const FileID&) = default;
  friend std::strong_ordering operator<=>(const FileID&, const FileID&) = default;
};

struct AnimID : FileID {
  std::string skeleton;  // as given, letter case kept

  AnimID() = default;
  AnimID(const FileID& fileId, std::string_view skeleton);
  // Same as AnimID(FileID(file, id), skeleton).
  AnimID(std::string_view file, std::string_view id, std::string_view skeleton);

  friend bool operator==(const AnimID&, const AnimID&) = default;
  friend std::strong_ordering operator<=>(const AnimID&, const AnimID&) = default;
};

}  // namespace Animation

template <>
struct std::hash<Animation::FileID> {
  size_t operator()(const Animation::FileID& fileId) const noexcept;
};

template <>
struct std::hash<Animation::AnimID> {
  size_t operator()(const Animation::AnimID& animId) const noexcept;
};
