#pragma once
// Resolving the relative file names of the system (file IDs, console and script arguments, blend
// graph references) against the data folder.
//
// Names arrive lower-cased (file IDs) or in the game's spelling ('\\' separators), while the file
// system here is case-sensitive and uses '/'. So a relative name is checked, normalised and then
// looked up on disk one component at a time, ignoring ASCII letter case.
//
// Refused (nullopt), so that no name can reach a file outside the base folder:
//  - empty text, or text that names no component after normalisation ("", ".", "a/..");
//  - absolute names: a leading '/' or '\\', or a drive prefix ("C:", "c:x");
//  - a '..' that would climb above the base ("../x", "a/../../x"); '..' is applied lexically, before
//    the disk is consulted, so it never walks up through a symbolic link;
//  - an embedded NUL byte (the operating system would cut the name there).
// Accepted names: '/' and '\\' both separate components; empty and "." components are dropped.
//
// Lookup, for each component in turn: the exact spelling when an entry of that name exists (also a
// dangling symbolic link); else, among the directory's entries whose names equal the component
// ignoring ASCII case, the smallest name in byte order; else the component and every later one are
// appended as given (so the open fails later, naming the missing file). There is no backtracking: a
// component matched in one folder is never retried in another spelling of the folder. Symbolic
// links inside the base folder are followed as the file system follows them (a link placed in the
// data folder is trusted). Cost: one status call per component, plus one directory listing per
// component whose spelling differs from the disk; no recursion.
//
// Thread: any (reads the file system only).

#include <filesystem>
#include <optional>
#include <string_view>

namespace Util {

// `base` joined with `relative` resolved as above; `base` itself is used as given.
std::optional<std::filesystem::path> ResolveDataPath(const std::filesystem::path& base, std::string_view relative);
// Same against GetDataFolder().
std::optional<std::filesystem::path> ResolveDataPath(std::string_view relative);

}  // namespace Util
