#pragma once
// zlib stream wrappers: reading any animation file with gzip or zlib detected by its header (other
// data passes through unchanged), and writing gzip. 1 MiB buffers. Thread: any; no shared state.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

namespace Serialization::Streams {

// Inflated output above this is refused (the GLB format's own limit): a small compressed bomb must
// not fill memory.
inline constexpr size_t kMaxInflatedBytes = size_t(4) << 30;

// Reads the whole file, inflating it when it starts with a gzip or zlib header. False (and `out`
// cleared) when the file cannot be opened or read, the compressed stream is corrupt or truncated,
// or the output would exceed `maxBytes`.
bool ReadFileDecompressed(const std::filesystem::path& path, std::vector<uint8_t>& out,
                          size_t maxBytes = kMaxInflatedBytes);
// The same for bytes in memory.
bool DecompressAuto(std::span<const uint8_t> in, std::vector<uint8_t>& out, size_t maxBytes = kMaxInflatedBytes);

// gzip-compresses `in` into `out` (replacing its contents). False on a zlib failure.
bool GzipCompress(std::span<const uint8_t> in, std::vector<uint8_t>& out, int level = 9);

}  // namespace Serialization::Streams
