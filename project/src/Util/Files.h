#pragma once
// Reading files that users name (clips, graphs, skeleton and world files): regular files only.
// A FIFO, a device or a directory (or a link to one) is refused before the first read, and a FIFO
// cannot stall the open itself: it is opened non-blocking, examined, and only then read.
// Thread: any; no shared state.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace Util {

// An open regular file, read-only, closed on destruction. `fd` is -1 when the path cannot be
// opened or does not name a regular file (after following links).
class RegularFile {
 public:
  explicit RegularFile(const std::filesystem::path& path);
  ~RegularFile();
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;

  bool IsOpen() const { return fd_ >= 0; }
  int Descriptor() const { return fd_; }
  // The size fstat reported at the open; the file may change afterwards, so readers read to the end.
  size_t SizeAtOpen() const { return size_; }
  // Reads until `size` bytes or the end of the file: the count read, or -1 on an error.
  ptrdiff_t ReadFull(uint8_t* data, size_t size) const;

  enum class ReadResult { Ok, ReadError, TooLarge };
  // Reads from the current position to the end into `out` (a byte string or vector, replaced),
  // refusing more than `maxBytes`. One byte past the size fstat gave shows the end without a second
  // call; a file that grew meanwhile is read on in doubling steps until it ends or passes the bound.
  // `spare` bytes of capacity past the file's size let a caller pad it without a copy.
  template <class Bytes>
  ReadResult ReadToEnd(Bytes& out, size_t maxBytes, size_t spare = 0) const {
    const size_t cap = maxBytes < SIZE_MAX ? maxBytes + 1 : SIZE_MAX;
    out.clear();
    const size_t first = std::min(size_ < SIZE_MAX ? size_ + 1 : SIZE_MAX, cap);
    if (spare > 0 && first <= SIZE_MAX - spare) out.reserve(first + spare);
    out.resize(first);
    size_t have = 0;
    for (;;) {
      if (have == out.size()) {
        if (have >= cap) return ReadResult::TooLarge;
        out.resize(std::min(cap, std::max(have * 2, size_t(4096))));
      }
      const ptrdiff_t n = ReadFull(reinterpret_cast<uint8_t*>(out.data()) + have, out.size() - have);
      if (n < 0) return ReadResult::ReadError;
      const bool end = static_cast<size_t>(n) < out.size() - have;
      have += static_cast<size_t>(n);
      if (end) break;
    }
    if (have > maxBytes) return ReadResult::TooLarge;
    out.resize(have);
    return ReadResult::Ok;
  }

 private:
  int fd_ = -1;
  size_t size_ = 0;
};

// The whole of a regular file into `out`. False (and `out` cleared) when the file cannot be opened,
// is not a regular file, cannot be read, or is longer than `maxBytes`.
bool ReadRegularFile(const std::filesystem::path& path, std::string& out, size_t maxBytes);

}  // namespace Util
