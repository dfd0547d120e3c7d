#include "Serialization/Streams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

namespace Serialization::Streams {

namespace {

constexpr size_t kBufferBytes = size_t(1) << 20;
// zlib counts in unsigned int; larger spans are fed in pieces of this size.
constexpr size_t kMaxZlibChunk = size_t(1) << 30;
// Deflate cannot expand by more than about 1032:1, so a larger size in a gzip trailer is a lie
// and must not drive the first reservation.
constexpr size_t kMaxDeflateRatio = 1032;

enum class Format { Plain, Gzip, Zlib };

Format Detect(std::span<const uint8_t> head) {
  if (head.size() < 2) return Format::Plain;
  if (head[0] == 0x1F && head[1] == 0x8B) return Format::Gzip;
  const unsigned cmf = head[0], flg = head[1];
  if ((cmf & 0x0F) == 8 && (cmf * 256 + flg) % 31 == 0) return Format::Zlib;
  return Format::Plain;
}

// A file descriptor closed on every path out.
struct File {
  int fd = -1;
  explicit File(const std::filesystem::path& path) : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~File() {
    if (fd >= 0) ::close(fd);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Reads until `size` bytes or the end of the file; the count read, or -1 on an error.
  ptrdiff_t ReadFull(uint8_t* data, size_t size) const {
    size_t done = 0;
    while (done < size) {
      const ssize_t n = ::read(fd, data + done, std::min(size - done, kMaxZlibChunk));
      if (n < 0) {
        if (errno == EINTR) continue;
        return -1;
      }
      if (n == 0) break;
      done += static_cast<size_t>(n);
    }
    return static_cast<ptrdiff_t>(done);
  }
};

// Output sizes never exceed maxBytes + 1: the spare byte tells a result of exactly maxBytes from a
// longer one without inflating further.
size_t Cap(size_t maxBytes) { return maxBytes < SIZE_MAX ? maxBytes + 1 : SIZE_MAX; }

// The next size of a full output of `have` bytes: doubled, so the work stays linear.
size_t Grow(size_t have, size_t cap) {
  const size_t doubled = have > cap / 2 ? cap : have * 2;
  return std::min(std::max(doubled, size_t(4096)), cap);
}

// Inflates one or more concatenated members of `format` into `out`, pulling input from `source`
// (which refills `in` and returns false at the end of its data or on a read error).
class Inflater {
 public:
  Inflater(Format format, size_t maxBytes) : format_(format), cap_(Cap(maxBytes)) {}
  ~Inflater() {
    if (initialised_) inflateEnd(&stream_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // `sizeHint`: the expected output size, reserved up front (one byte more, so that an exact hint
  // ends the stream without a regrowth).
  template <class Source>
  bool Run(Source&& source, std::span<const uint8_t> in, size_t sizeHint, std::vector<uint8_t>& out) {
    if (inflateInit2(&stream_, format_ == Format::Gzip ? 15 + 16 : 15) != Z_OK) return false;
    initialised_ = true;
    out.clear();
    out.resize(std::min(std::max(sizeHint < SIZE_MAX ? sizeHint + 1 : sizeHint, size_t(4096)), cap_));
    size_t produced = 0;
    bool sourceDone = false;
    for (;;) {
      if (in.empty() && !sourceDone && !source(in)) sourceDone = true;
      if (produced == out.size()) {
        if (produced >= cap_) return false;
        out.resize(Grow(produced, cap_));
      }
      const size_t inChunk = std::min(in.size(), kMaxZlibChunk);
      const size_t outChunk = std::min(out.size() - produced, kMaxZlibChunk);
      stream_.next_in = const_cast<Bytef*>(in.data());
      stream_.avail_in = static_cast<uInt>(inChunk);
      stream_.next_out = out.data() + produced;
      stream_.avail_out = static_cast<uInt>(outChunk);
      const int rc = inflate(&stream_, Z_NO_FLUSH);
      in = in.subspan(inChunk - stream_.avail_in);
      produced += outChunk - stream_.avail_out;
      if (produced >= cap_) return false;
      if (rc == Z_STREAM_END) {
        // Another gzip member may follow (gzip itself writes appended files so); anything else
        // after the end of the stream is ignored.
        if (in.empty() && !sourceDone && !source(in)) sourceDone = true;
        if (format_ == Format::Gzip && Detect(in) == Format::Gzip) {
          if (inflateReset(&stream_) != Z_OK) return false;
          continue;
        }
        out.resize(produced);
        return true;
      }
      // No progress is possible: more input is needed and there is none (a truncated stream), or
      // the output is full, which the next round grows.
      if (rc == Z_BUF_ERROR && in.empty() && sourceDone) return false;
      if (rc != Z_OK && rc != Z_BUF_ERROR) return false;  // corrupt data, a preset dictionary, memory
    }
  }

 private:
  z_stream stream_{};
  Format format_;
  size_t cap_;
  bool initialised_ = false;
};

// The uncompressed size a gzip trailer records (modulo 2^32), capped by what deflate can reach
// from `compressedBytes`.
size_t GzipSizeHint(uint32_t trailerSize, size_t compressedBytes) {
  const size_t cap = compressedBytes > SIZE_MAX / kMaxDeflateRatio ? SIZE_MAX : compressedBytes * kMaxDeflateRatio;
  return std::min<size_t>(trailerSize, cap);
}

size_t ZlibSizeHint(size_t compressedBytes) {
  return compressedBytes > SIZE_MAX / 4 ? SIZE_MAX : compressedBytes * 4;
}

bool DecompressImpl(std::span<const uint8_t> in, std::vector<uint8_t>& out, size_t maxBytes) {
  const Format format = Detect(in);
  if (format == Format::Plain) {
    if (in.size() > maxBytes) return false;
    out.assign(in.begin(), in.end());
    return true;
  }
  size_t hint = ZlibSizeHint(in.size());
  if (format == Format::Gzip && in.size() >= 18) {
    uint32_t trailer = 0;
    std::memcpy(&trailer, in.data() + in.size() - 4, 4);
    hint = GzipSizeHint(trailer, in.size());
  }
  Inflater inflater(format, maxBytes);
  return inflater.Run([](std::span<const uint8_t>&) { return false; }, in, hint, out);
}

bool ReadFileImpl(const std::filesystem::path& path, std::vector<uint8_t>& out, size_t maxBytes) {
  const File file(path);
  if (file.fd < 0) return false;
  struct stat info {};
  if (::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode)) return false;
  const size_t fileSize = static_cast<size_t>(info.st_size);
  const size_t cap = Cap(maxBytes);

  // The header is peeked at, not consumed, so a plain file is read straight into `out`.
  uint8_t magic[2] = {};
  const ssize_t magicBytes = ::pread(file.fd, magic, 2, 0);
  if (magicBytes < 0) return false;
  const Format format = Detect(std::span<const uint8_t>(magic, static_cast<size_t>(magicBytes)));

  if (format == Format::Plain) {
    // Read to the end of the file whatever fstat said (it may change under us), one byte more
    // than expected so that the end shows without a second call.
    out.clear();
    out.resize(std::min(fileSize < SIZE_MAX ? fileSize + 1 : fileSize, cap));
    size_t have = 0;
    for (;;) {
      if (have == out.size()) {
        if (have >= cap) return false;
        out.resize(Grow(have, cap));
      }
      const ptrdiff_t n = file.ReadFull(out.data() + have, out.size() - have);
      if (n < 0) return false;
      const bool end = static_cast<size_t>(n) < out.size() - have;
      have += static_cast<size_t>(n);
      if (end) break;
    }
    if (have > maxBytes) return false;
    out.resize(have);
    return true;
  }

  size_t hint = ZlibSizeHint(fileSize);
  if (format == Format::Gzip && fileSize >= 18) {
    uint8_t trailer[4];
    if (::pread(file.fd, trailer, 4, static_cast<off_t>(fileSize - 4)) == 4) {
      uint32_t size = 0;
      std::memcpy(&size, trailer, 4);
      hint = GzipSizeHint(size, fileSize);
    }
  }
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[kBufferBytes]);
  bool readError = false;
  auto source = [&](std::span<const uint8_t>& in) {
    const ptrdiff_t n = file.ReadFull(buffer.get(), kBufferBytes);
    if (n <= 0) {
      readError = n < 0;
      return false;
    }
    in = std::span<const uint8_t>(buffer.get(), static_cast<size_t>(n));
    return true;
  };
  Inflater inflater(format, maxBytes);
  return inflater.Run(source, {}, hint, out) && !readError;
}

}  // namespace

bool ReadFileDecompressed(const std::filesystem::path& path, std::vector<uint8_t>& out, size_t maxBytes) {
  bool ok = false;
  try {
    ok = ReadFileImpl(path, out, maxBytes);
  } catch (...) {
    ok = false;
  }
  if (!ok) std::vector<uint8_t>().swap(out);
  return ok;
}

bool DecompressAuto(std::span<const uint8_t> in, std::vector<uint8_t>& out, size_t maxBytes) {
  bool ok = false;
  try {
    ok = DecompressImpl(in, out, maxBytes);
  } catch (...) {
    ok = false;
  }
  if (!ok) std::vector<uint8_t>().swap(out);
  return ok;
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
