// libFuzzer target: arbitrary bytes through the compressed-stream reader, checked against zlib's
// own streaming inflate as the reference (the same format detection, appended gzip members, data
// after the stream ignored, the same bound). A crash, a sanitizer report, or a file one of them
// accepts and the other refuses (or reads differently) is a finding.

#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <vector>

#include "Serialization/Streams.h"

namespace {

// Small enough for many runs a second, large enough for real files and for bombs to hit it.
constexpr size_t kBound = size_t(8) << 20;

bool IsGzip(std::span<const uint8_t> in) { return in.size() >= 2 && in[0] == 0x1F && in[1] == 0x8B; }
bool IsZlib(std::span<const uint8_t> in) {
  return in.size() >= 2 && (in[0] & 0x0F) == 8 && (unsigned(in[0]) * 256 + in[1]) % 31 == 0;
}

// zlib alone, the straightforward way.
bool Reference(std::span<const uint8_t> in, std::vector<uint8_t>& out) {
  out.clear();
  const bool gzip = IsGzip(in);
  if (!gzip && !IsZlib(in)) {
    if (in.size() > kBound) return false;
    out.assign(in.begin(), in.end());
    return true;
  }
  z_stream s{};
  if (inflateInit2(&s, gzip ? 31 : 15) != Z_OK) return false;
  s.next_in = const_cast<Bytef*>(in.data());
  s.avail_in = static_cast<uInt>(in.size());
  uint8_t chunk[65536];
  bool ok = false;
  for (;;) {
    s.next_out = chunk;
    s.avail_out = sizeof(chunk);
    const int rc = inflate(&s, Z_NO_FLUSH);
    out.insert(out.end(), chunk, chunk + (sizeof(chunk) - s.avail_out));
    if (out.size() > kBound) break;
    if (rc == Z_STREAM_END) {
      const std::span<const uint8_t> rest(s.next_in, s.avail_in);
      if (gzip && IsGzip(rest)) {
        if (inflateReset(&s) != Z_OK) break;
        continue;
      }
      ok = true;
      break;
    }
    // With fresh output room every round, Z_BUF_ERROR means the input ran out: truncated.
    if (rc != Z_OK) break;
  }
  inflateEnd(&s);
  if (!ok) out.clear();
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  std::vector<uint8_t> ours, theirs;
  Serialization::Streams::Status status = Serialization::Streams::Status::Ok;
  const bool ok = Serialization::Streams::DecompressAuto(in, ours, kBound, &status);
  const bool expected = Reference(in, theirs);
  if (ok != (status == Serialization::Streams::Status::Ok)) __builtin_trap();
  if (ok != expected || (ok && ours != theirs)) {
    std::fprintf(stderr, "streams: ours %d (%zu bytes), zlib %d (%zu bytes)\n", int(ok), ours.size(), int(expected),
                 theirs.size());
    __builtin_trap();
  }
  return 0;
}
