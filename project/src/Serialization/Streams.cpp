#include "Serialization/Streams.h"

#include <libdeflate.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "Util/Files.h"

namespace Serialization::Streams {

namespace {

// zlib counts in unsigned int; larger spans are fed in pieces of this size.
constexpr size_t kMaxZlibChunk = size_t(1) << 30;
// Deflate cannot expand by more than about 1032:1, so no valid stream inflates past this from
// `compressedBytes` (headers included, plus room for many small gzip members).
size_t DeflateBound(size_t compressedBytes) {
  return compressedBytes > (SIZE_MAX - (size_t(1) << 20)) / 1032 ? SIZE_MAX : compressedBytes * 1032 + (size_t(1) << 20);
}
// Moving a grown buffer's content into the result goes in steps of this, each released after it
// is copied, so the two never hold the whole output together.
constexpr size_t kCopyStep = size_t(4) << 20;

enum class Format { Plain, Gzip, Zlib };

Format Detect(std::span<const uint8_t> head) {
  if (head.size() < 2) return Format::Plain;
  if (head[0] == 0x1F && head[1] == 0x8B) return Format::Gzip;
  const unsigned cmf = head[0], flg = head[1];
  if ((cmf & 0x0F) == 8 && (cmf * 256 + flg) % 31 == 0) return Format::Zlib;
  return Format::Plain;
}

// Output sizes never exceed maxBytes + 1: the spare byte tells a result of exactly maxBytes from a
// longer one without inflating further.
size_t Cap(size_t maxBytes) { return maxBytes + 1; }

// Anonymous memory committed only where written: it can be reserved as large as the bound without
// costing more than the output, and grows (mremap) without a copy.
class Region {
 public:
  Region() = default;
  ~Region() { Release(); }
  Region(const Region&) = delete;
  Region& operator=(const Region&) = delete;

  uint8_t* Data() const { return data_; }
  size_t Size() const { return size_; }

  bool Reserve(size_t size) {
    Release();
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return false;
    data_ = static_cast<uint8_t*>(p);
    size_ = size;
    return true;
  }
  bool Grow(size_t size) {
    if (!data_) return Reserve(size);
    void* p = ::mremap(data_, size_, size, MREMAP_MAYMOVE);
    if (p == MAP_FAILED) return false;
    data_ = static_cast<uint8_t*>(p);
    size_ = size;
    return true;
  }
  // The first `used` bytes into `out` (replaced), releasing each step of the region once copied.
  void MoveTo(size_t used, std::vector<uint8_t>& out) {
    std::vector<uint8_t>().swap(out);
    out.reserve(used + kSpareBytes);  // large blocks are mapped lazily, so this commits nothing yet
    for (size_t at = 0; at < used; at += kCopyStep) {
      const size_t n = std::min(kCopyStep, used - at);
      out.insert(out.end(), data_ + at, data_ + at + n);
      ::madvise(data_ + at, n, MADV_DONTNEED);
    }
    Release();
  }

 private:
  void Release() {
    if (data_) ::munmap(data_, size_);
    data_ = nullptr;
    size_ = 0;
  }
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

struct Decompressor {
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  ~Decompressor() {
    if (d) libdeflate_free_decompressor(d);
  }
  Decompressor(const Decompressor&) = delete;
  Decompressor& operator=(const Decompressor&) = delete;
  Decompressor() = default;

  libdeflate_result Run(Format format, std::span<const uint8_t> in, uint8_t* out, size_t outBytes, size_t* inUsed,
                        size_t* outUsed) const {
    return format == Format::Gzip
               ? libdeflate_gzip_decompress_ex(d, in.data(), in.size(), out, outBytes, inUsed, outUsed)
               : libdeflate_zlib_decompress_ex(d, in.data(), in.size(), out, outBytes, inUsed, outUsed);
  }
};

// libdeflate skips a gzip header's own check value (FHCRC) where zlib verifies it: members with one
// take zlib's way, so that the same files are refused as before.
bool HasHeaderCheck(std::span<const uint8_t> member) { return member.size() > 3 && (member[3] & 0x02) != 0; }

// What an attempt came to: done, refused for good, or to be tried the next way.
enum class Attempt { Done, Failed, Fallback };

// Real animation files deflate by 3–10 times. A trailer claiming more than this is not trusted with
// a buffer of its size up front (a lie would cost that memory for nothing): such a stream takes the
// way that commits memory only as it is written.
constexpr size_t kTrustedRatio = 64;

// A gzip file whose trailer tells the truth (one member, under 4 GiB, within the bound, a plausible
// ratio): inflated once, straight into `out`. Anything else falls back.
Attempt InflateGzipBySize(const Decompressor& decompressor, std::span<const uint8_t> in, size_t maxBytes,
                          std::vector<uint8_t>& out) {
  if (in.size() < 18 || HasHeaderCheck(in)) return Attempt::Fallback;
  uint32_t recorded = 0;
  std::memcpy(&recorded, in.data() + in.size() - 4, 4);
  const size_t size = recorded;
  if (size > maxBytes || size / kTrustedRatio > in.size()) return Attempt::Fallback;
  std::vector<uint8_t>().swap(out);
  out.reserve(size + 1 + kSpareBytes);
  out.resize(size + 1);  // the spare byte: a longer stream stops there
  size_t inUsed = 0, outUsed = 0;
  const libdeflate_result result = decompressor.Run(Format::Gzip, in, out.data(), out.size(), &inUsed, &outUsed);
  if (result == LIBDEFLATE_SUCCESS && outUsed == size && Detect(in.subspan(inUsed)) != Format::Gzip) {
    out.resize(size);
    return Attempt::Done;
  }
  std::vector<uint8_t>().swap(out);
  return Attempt::Fallback;
}

// Every member in turn with libdeflate into a region reserved up to the bound. A stream that fills
// the whole bound has passed it; a refusal of the data falls back to zlib.
Attempt InflateWhole(const Decompressor& decompressor, Format format, std::span<const uint8_t> in, size_t maxBytes,
                     Region& region, size_t& produced, Status& status) {
  const size_t cap = Cap(maxBytes);
  produced = 0;
  for (;;) {
    if (format == Format::Gzip && HasHeaderCheck(in)) return Attempt::Fallback;
    size_t inUsed = 0, outUsed = 0;
    const libdeflate_result result =
        decompressor.Run(format, in, region.Data() + produced, region.Size() - produced, &inUsed, &outUsed);
    if (result == LIBDEFLATE_INSUFFICIENT_SPACE && region.Size() >= cap) {
      status = Status::TooLarge;
      return Attempt::Failed;
    }
    if (result != LIBDEFLATE_SUCCESS) return Attempt::Fallback;
    produced += outUsed;
    if (produced > maxBytes) {
      status = Status::TooLarge;
      return Attempt::Failed;
    }
    in = in.subspan(inUsed);
    // Another gzip member may follow (gzip itself writes appended files so); anything else after
    // the end of the stream is ignored.
    if (format != Format::Gzip || Detect(in) != Format::Gzip) return Attempt::Done;
  }
}

// zlib's streaming inflate, for what libdeflate refuses: the region grows as the output does.
Status InflateStreaming(Format format, std::span<const uint8_t> in, size_t maxBytes, Region& region,
                        size_t& produced) {
  const size_t cap = Cap(maxBytes);
  z_stream stream{};
  if (inflateInit2(&stream, format == Format::Gzip ? 15 + 16 : 15) != Z_OK) return Status::OutOfMemory;
  struct End {
    z_stream& s;
    ~End() { inflateEnd(&s); }
  } end{stream};
  produced = 0;
  if (region.Size() == 0 && !region.Reserve(std::min(cap, std::max(in.size() * 4, size_t(1) << 20))))
    return Status::OutOfMemory;
  for (;;) {
    if (produced == region.Size()) {
      if (produced >= cap) return Status::TooLarge;
      if (!region.Grow(std::min(cap, region.Size() > cap / 2 ? cap : region.Size() * 2))) return Status::OutOfMemory;
    }
    const size_t inChunk = std::min(in.size(), kMaxZlibChunk);
    const size_t outChunk = std::min(region.Size() - produced, kMaxZlibChunk);
    stream.next_in = const_cast<Bytef*>(in.data());
    stream.avail_in = static_cast<uInt>(inChunk);
    stream.next_out = region.Data() + produced;
    stream.avail_out = static_cast<uInt>(outChunk);
    const int rc = inflate(&stream, Z_NO_FLUSH);
    in = in.subspan(inChunk - stream.avail_in);
    produced += outChunk - stream.avail_out;
    if (produced >= cap) return Status::TooLarge;
    if (rc == Z_STREAM_END) {
      if (format == Format::Gzip && Detect(in) == Format::Gzip) {
        if (inflateReset(&stream) != Z_OK) return Status::OutOfMemory;
        continue;
      }
      return Status::Ok;
    }
    // No progress is possible: more input is needed and there is none (a truncated stream), or
    // the output is full, which the next round grows.
    if (rc == Z_BUF_ERROR && in.empty()) return Status::Corrupt;
    if (rc == Z_MEM_ERROR) return Status::OutOfMemory;
    if (rc != Z_OK && rc != Z_BUF_ERROR) return Status::Corrupt;  // corrupt data, a preset dictionary
  }
}

Status Decompress(std::span<const uint8_t> in, std::vector<uint8_t>& out, size_t maxBytes) {
  const Format format = Detect(in);
  if (format == Format::Plain) {
    if (in.size() > maxBytes) return Status::TooLarge;
    out.clear();
    out.reserve(in.size() + kSpareBytes);
    out.assign(in.begin(), in.end());
    return Status::Ok;
  }
  const Decompressor decompressor;
  if (!decompressor.d) return Status::OutOfMemory;
  if (format == Format::Gzip && InflateGzipBySize(decompressor, in, maxBytes, out) == Attempt::Done) return Status::Ok;

  Region region;
  size_t produced = 0;
  Status status = Status::Ok;
  // Address space only: pages are committed as they are written.
  if (region.Reserve(std::min(Cap(maxBytes), DeflateBound(in.size())))) {
    const Attempt attempt = InflateWhole(decompressor, format, in, maxBytes, region, produced, status);
    if (attempt == Attempt::Failed) return status;
    if (attempt == Attempt::Done) {
      region.MoveTo(produced, out);
      return Status::Ok;
    }
  }
  status = InflateStreaming(format, in, maxBytes, region, produced);
  if (status == Status::Ok) region.MoveTo(produced, out);
  return status;
}

Status ReadFile(const std::filesystem::path& path, std::vector<uint8_t>& out, size_t maxBytes) {
  const Util::RegularFile file(path);
  if (!file.IsOpen()) return Status::NotARegularFile;
  uint8_t magic[2] = {};
  const ssize_t magicBytes = ::pread(file.Descriptor(), magic, 2, 0);
  if (magicBytes < 0) return Status::ReadError;
  const Format format = Detect(std::span<const uint8_t>(magic, static_cast<size_t>(magicBytes)));
  // A plain file is read straight into `out`. A compressed one whose output fits the bound is
  // barely longer than it (stored blocks); far longer means data after the stream, refused too.
  std::vector<uint8_t> compressed;
  std::vector<uint8_t>& target = format == Format::Plain ? out : compressed;
  const size_t readBound = format == Format::Plain ? maxBytes : maxBytes + maxBytes / 64 + (size_t(1) << 20);
  switch (file.ReadToEnd(target, readBound, format == Format::Plain ? kSpareBytes : 0)) {
    case Util::RegularFile::ReadResult::Ok: break;
    case Util::RegularFile::ReadResult::ReadError: return Status::ReadError;
    case Util::RegularFile::ReadResult::TooLarge: return Status::TooLarge;
  }
  if (format == Format::Plain) return Status::Ok;
  // The file may have changed since the header was peeked at: decide by what was read.
  return Decompress(compressed, out, maxBytes);
}

template <class Run>
bool Guarded(std::vector<uint8_t>& out, Status* status, Run&& run) {
  Status result = Status::OutOfMemory;
  try {
    result = run();
  } catch (...) {
    result = Status::OutOfMemory;
  }
  if (status) *status = result;
  if (result != Status::Ok) std::vector<uint8_t>().swap(out);
  return result == Status::Ok;
}

}  // namespace

std::string_view Describe(Status status) {
  switch (status) {
    case Status::Ok: return "read";
    case Status::NotARegularFile: return "it cannot be opened, or is not a regular file";
    case Status::ReadError: return "it cannot be read";
    case Status::Corrupt: return "its compressed data is corrupt or truncated";
    case Status::TooLarge: return "it inflates past the size bound (512 MiB for animation files)";
    case Status::OutOfMemory: return "there is not enough memory to read it";
  }
  return "it cannot be read";
}

bool ReadFileDecompressed(const std::filesystem::path& path, std::vector<uint8_t>& out, size_t maxBytes,
                          Status* status) {
  return Guarded(out, status, [&] { return ReadFile(path, out, std::min(maxBytes, kMaxInflatedBytes)); });
}

bool DecompressAuto(std::span<const uint8_t> in, std::vector<uint8_t>& out, size_t maxBytes, Status* status) {
  return Guarded(out, status, [&] { return Decompress(in, out, std::min(maxBytes, kMaxInflatedBytes)); });
}

bool GzipCompress(std::span<const uint8_t> in, std::vector<uint8_t>& out, int level) {
  z_stream stream{};
  if (deflateInit2(&stream, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  bool ok = false;
  try {
    // deflateBound is exact enough for one allocation; growth below covers inputs past 4 GiB,
    // for which zlib's own bound arithmetic is not meant.
    const uLong bound = deflateBound(&stream, static_cast<uLong>(std::min(in.size(), size_t(ULONG_MAX))));
    out.resize(std::max<size_t>(bound, 64));
    size_t produced = 0;
    for (;;) {
      if (produced == out.size()) out.resize(out.size() * 2);
      const size_t inChunk = std::min(in.size(), kMaxZlibChunk);
      const size_t outChunk = std::min(out.size() - produced, kMaxZlibChunk);
      stream.next_in = const_cast<Bytef*>(in.data());
      stream.avail_in = static_cast<uInt>(inChunk);
      stream.next_out = out.data() + produced;
      stream.avail_out = static_cast<uInt>(outChunk);
      const int rc = deflate(&stream, inChunk == in.size() ? Z_FINISH : Z_NO_FLUSH);
      in = in.subspan(inChunk - stream.avail_in);
      produced += outChunk - stream.avail_out;
      if (rc == Z_STREAM_END) {
        ok = true;
        break;
      }
      if (rc != Z_OK && rc != Z_BUF_ERROR) break;
    }
    out.resize(produced);
  } catch (...) {
    ok = false;
  }
  deflateEnd(&stream);
  if (!ok) std::vector<uint8_t>().swap(out);
  return ok;
}

}  // namespace Serialization::Streams
