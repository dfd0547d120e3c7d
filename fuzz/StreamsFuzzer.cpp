// libFuzzer target: the compressed-stream reader, checked against zlib's own streaming inflate as
// the reference (the same format detection, appended gzip members, data after the stream ignored,
// the same bound). A crash, a sanitizer report, or a stream one of them accepts and the other
// refuses (or reads differently) is a finding.
//
// The inflaters are not instrumented, so arbitrary bytes rarely make a valid stream: the first byte
// chooses between taking the rest as it is and building a stream from it (gzip or zlib, one to
// four members, a header check value, a lying trailer, one flipped byte), so that every path of
// the reader sees streams that are valid or nearly so.

#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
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

// A stream made from `payload` as `mode` says.
std::vector<uint8_t> Build(uint8_t mode, std::span<const uint8_t> payload) {
  const bool gzip = mode & 0x04;
  const int members = gzip ? 1 + ((mode >> 3) & 3) : 1;
  // The last four payload bytes steer the damage; the rest is the content.
  uint32_t steer = 0;
  if (payload.size() >= 4) {
    std::memcpy(&steer, payload.data() + payload.size() - 4, 4);
    payload = payload.first(payload.size() - 4);
  }
  std::vector<uint8_t> out;
  for (int m = 0; m < members; ++m) {
    const std::span<const uint8_t> part = payload.subspan(payload.size() * size_t(m) / size_t(members),
                                                          payload.size() / size_t(members));
    z_stream s{};
    const int level = (mode & 3) == 1 ? 0 : (mode & 3) == 2 ? 1 : 9;  // stored blocks, fast, best
    if (deflateInit2(&s, level, Z_DEFLATED, gzip ? 31 : 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return out;
    if (gzip && (mode & 0x80)) {
      gz_header header{};
      header.hcrc = 1;
      deflateSetHeader(&s, &header);
    }
    std::vector<uint8_t> member(deflateBound(&s, uLong(part.size())) + 64);
    s.next_in = const_cast<Bytef*>(part.data());
    s.avail_in = uInt(part.size());
    s.next_out = member.data();
    s.avail_out = uInt(member.size());
    deflate(&s, Z_FINISH);
    member.resize(member.size() - s.avail_out);
    deflateEnd(&s);
    out.insert(out.end(), member.begin(), member.end());
  }
  if ((mode & 0x20) && out.size() >= 4) std::memcpy(out.data() + out.size() - 4, &steer, 4);  // a trailer that lies
  if ((mode & 0x40) && !out.empty()) out[steer % out.size()] ^= uint8_t(steer >> 24 | 1);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> built;
  std::span<const uint8_t> in(data, size);
  if (size > 0 && (data[0] & 0x03) != 0) {
    built = Build(data[0], in.subspan(1));
    in = built;
  }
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
