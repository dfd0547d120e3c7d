#pragma once
// Reading any animation file with gzip or zlib detected by its header (other data passes through
// unchanged), and writing gzip. Whole buffers are inflated with libdeflate, a gzip file straight
// into a buffer of the size its trailer records; zlib's streaming inflate takes what libdeflate
// refuses. Thread: any; no shared state.
//
// Memory: the compressed bytes plus the output, plus a constant (a 4 MiB copy step where the output
// size is not known up front); a gzip trailer that lies costs at most 64 times the compressed size
// on top. A stream that passes the bound is refused as soon as it does, so a small bomb costs at
// most the bound and the time to inflate that much.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

namespace Serialization::Streams {

// What the format allows (the GLB length field): no bound above this is honoured.
inline constexpr size_t kMaxInflatedBytes = size_t(4) << 30;
// The default bound for animation files: far past any real clip (a 10 s, 67-joint clip at 30 Hz is
// about 2 MB), low enough that a gzip bomb is refused in a fraction of a second.
inline constexpr size_t kMaxAnimationFileBytes = size_t(512) << 20;

// Every output has room for this many bytes past its end, so that a text parser can pad it without
// a second copy of the whole file.
inline constexpr size_t kSpareBytes = 64;

enum class Status {
  Ok,
  NotARegularFile,  // missing, not openable, or a FIFO, device or directory
  ReadError,
  Corrupt,          // the compressed stream is corrupt or truncated
  TooLarge,         // the output would pass the bound
  OutOfMemory,
};
// A short phrase for messages ("its compressed data is corrupt or truncated").
std::string_view Describe(Status status);

// Reads the whole file, inflating it when it starts with a gzip or zlib header. False (and `out`
// cleared) when the file cannot be opened or read or is not a regular file (refused before the
// first read, so a FIFO cannot block), the compressed stream is corrupt or truncated, or the output
// would exceed `maxBytes` (itself at most kMaxInflatedBytes). `status`, when given, says why.
bool ReadFileDecompressed(const std::filesystem::path& path, std::vector<uint8_t>& out,
                          size_t maxBytes = kMaxAnimationFileBytes, Status* status = nullptr);
// The same for bytes in memory.
bool DecompressAuto(std::span<const uint8_t> in, std::vector<uint8_t>& out, size_t maxBytes = kMaxAnimationFileBytes,
                    Status* status = nullptr);

// gzip-compresses `in` into `out` (replacing its contents). False on a zlib failure.
bool GzipCompress(std::span<const uint8_t> in, std::vector<uint8_t>& out, int level = 9);

}  // namespace Serialization::Streams
