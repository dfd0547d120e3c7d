#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "Serialization/Streams.h"
#include "support/TempDir.h"
#include "support/Workload.h"

namespace {

namespace fs = std::filesystem;
using namespace Serialization::Streams;

using TempDir = test::TempDir;

std::vector<uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

std::vector<uint8_t> Random(size_t size, uint64_t seed) {
  test::SplitMix64 rng(seed);
  std::vector<uint8_t> out(size);
  for (uint8_t& b : out) b = uint8_t(rng.Next());
  return out;
}

// Text-like and highly compressible: starts with '{' like a glTF file.
std::vector<uint8_t> Compressible(size_t size) {
  std::string text = "{";
  for (size_t i = 0; text.size() < size; ++i) text += R"("node)" + std::to_string(i % 977) + R"(":[0.25,1,-3],)";
  text.resize(size);
  return Bytes(text);
}

// zlib's own one-shot compressor: a zlib stream (RFC 1950).
std::vector<uint8_t> ZlibCompress(const std::vector<uint8_t>& in) {
  uLongf size = compressBound(uLong(in.size()));
  std::vector<uint8_t> out(size);
  EXPECT_EQ(compress2(out.data(), &size, in.data(), uLong(in.size()), 6), Z_OK);
  out.resize(size);
  return out;
}

// zlib's gzip file writer, independent of GzipCompress.
std::vector<uint8_t> GzFileCompress(const std::vector<uint8_t>& in, const TempDir& dir) {
  const fs::path file = dir.Path() / "gzwrite.gz";
  gzFile gz = gzopen(file.c_str(), "wb6");
  EXPECT_NE(gz, nullptr);
  if (!in.empty()) {
    EXPECT_EQ(gzwrite(gz, in.data(), unsigned(in.size())), int(in.size()));
  }
  EXPECT_EQ(gzclose(gz), Z_OK);
  std::ifstream stream(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
}

// zlib's gzip file reader: what any gzip tool sees in `bytes`.
std::vector<uint8_t> GzFileDecompress(const std::vector<uint8_t>& bytes, const TempDir& dir) {
  const fs::path file = dir.Write("gzread.gz", bytes);
  gzFile gz = gzopen(file.c_str(), "rb");
  EXPECT_NE(gz, nullptr);
  std::vector<uint8_t> out;
  uint8_t chunk[65536];
  int n = 0;
  while ((n = gzread(gz, chunk, sizeof(chunk))) > 0) out.insert(out.end(), chunk, chunk + n);
  EXPECT_EQ(n, 0);
  gzclose(gz);
  return out;
}

TEST(Streams, InflatesGzipAndZlibAndPassesPlainDataThrough) {
  const TempDir dir;
  struct Payload {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  // Sizes around and well past the 1 MiB read buffer.
  const Payload kPayloads[] = {{"empty", {}},
                               {"small text", Bytes(R"({"asset":{"version":"2.0"}})")},
                               {"3 MiB random", Random((size_t(3) << 20) + 17, 7)},
                               {"1 MiB text", Compressible(size_t(1) << 20)},
                               {"3 MiB text", Compressible((size_t(3) << 20) + 3)}};
  for (const Payload& p : kPayloads) {
    SCOPED_TRACE(p.name);
    std::vector<uint8_t> ours;
    ASSERT_TRUE(GzipCompress(p.bytes, ours));
    ASSERT_GE(ours.size(), 2u);
    EXPECT_EQ(ours[0], 0x1F);
    EXPECT_EQ(ours[1], 0x8B);
    // What we write is plain gzip to anyone.
    EXPECT_EQ(GzFileDecompress(ours, dir), p.bytes);

    const std::pair<const char*, std::vector<uint8_t>> kEncodings[] = {
        {"GzipCompress", ours}, {"gzwrite", GzFileCompress(p.bytes, dir)}, {"zlib", ZlibCompress(p.bytes)}};
    for (const auto& [encoding, compressed] : kEncodings) {
      SCOPED_TRACE(encoding);
      std::vector<uint8_t> out = Bytes("stale");
      ASSERT_TRUE(DecompressAuto(compressed, out));
      EXPECT_EQ(out, p.bytes);
      // Room to pad a text file for its parser without a second copy of it.
      EXPECT_GE(out.capacity(), out.size() + kSpareBytes);
      out = Bytes("stale");
      ASSERT_TRUE(ReadFileDecompressed(dir.Write("file.glb.gz", compressed), out));
      EXPECT_EQ(out, p.bytes);
      EXPECT_GE(out.capacity(), out.size() + kSpareBytes);
    }
    if (!p.bytes.empty() && p.bytes[0] != '{') continue;  // random bytes may look like a header
    std::vector<uint8_t> out;
    ASSERT_TRUE(DecompressAuto(p.bytes, out));
    EXPECT_EQ(out, p.bytes);
    EXPECT_GE(out.capacity(), out.size() + kSpareBytes);
    ASSERT_TRUE(ReadFileDecompressed(dir.Write("plain.gz", p.bytes), out));
    EXPECT_EQ(out, p.bytes);
    EXPECT_GE(out.capacity(), out.size() + kSpareBytes);
  }
}

TEST(Streams, DetectsCompressionByHeaderOnly) {
  // (CMF·256 + FLG) % 31 == 0 with CM = 8 is zlib; 1f 8b is gzip; anything else is plain.
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool ok;  // false: taken for a compressed stream and refused as corrupt
  };
  const Case kCases[] = {
      {"one byte of the gzip magic", {0x1F}, true},
      {"gzip magic, nothing else", {0x1F, 0x8B}, false},
      {"gzip magic, then junk", {0x1F, 0x8B, 'x', 'y', 'z', 0, 0, 0, 0, 0, 0, 0}, false},
      {"zlib 78 9c, then junk", {0x78, 0x9C, 'n', 'o', 't', ' ', 'd', 'e', 'f', 'l', 'a', 't', 'e'}, false},
      {"zlib 08 1d (smallest window)", {0x08, 0x1D, 0xFF, 0xFF}, false},
      {"78 9d fails the check", {0x78, 0x9D, 'a', 'b'}, true},
      {"79 9c has CM 9", {0x79, 0x9C, 'a', 'b'}, true},
      {"GLB magic", Bytes("glTF\x02"), true},
      {"JSON", Bytes(" {}"), true},
      {"byte-order mark", Bytes("\xEF\xBB\xBF{}"), true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> out = Bytes("stale");
    EXPECT_EQ(DecompressAuto(c.bytes, out), c.ok);
    EXPECT_EQ(out, c.ok ? c.bytes : std::vector<uint8_t>());
  }
}

TEST(Streams, RefusesTruncatedAndCorruptStreams) {
  const TempDir dir;
  const std::vector<uint8_t> payload = Compressible(3000);
  std::vector<uint8_t> gzip;
  ASSERT_TRUE(GzipCompress(payload, gzip));
  const std::pair<const char*, std::vector<uint8_t>> kStreams[] = {{"gzip", gzip}, {"zlib", ZlibCompress(payload)}};
  for (const auto& [name, stream] : kStreams) {
    SCOPED_TRACE(name);
    // Every cut from the second byte on keeps the header and loses the end (the trailer's check
    // value or length at the least).
    for (size_t n = 2; n < stream.size(); ++n) {
      const std::vector<uint8_t> cut(stream.begin(), stream.begin() + ptrdiff_t(n));
      std::vector<uint8_t> out = Bytes("stale");
      EXPECT_FALSE(DecompressAuto(cut, out)) << n;
      EXPECT_TRUE(out.empty()) << n;
    }
    std::vector<uint8_t> out;
    EXPECT_FALSE(ReadFileDecompressed(dir.Write("cut", {stream.begin(), stream.end() - 1}), out));
    // A flipped bit in the data or in the trailing check value.
    for (const size_t at : {stream.size() / 2, stream.size() - 1}) {
      std::vector<uint8_t> bad = stream;
      bad[at] ^= 0x10;
      EXPECT_FALSE(DecompressAuto(bad, out)) << at;
    }
  }
  // A gzip trailer claiming 4 GiB - 1 bytes: the length check fails, and nothing of that size is
  // reserved on its word.
  std::vector<uint8_t> lying = gzip;
  std::memset(lying.data() + lying.size() - 4, 0xFF, 4);
  std::vector<uint8_t> out;
  EXPECT_FALSE(DecompressAuto(lying, out));
  EXPECT_LT(out.capacity(), size_t(1) << 24);
}

TEST(Streams, BoundsTheInflatedSize) {
  const TempDir dir;
  // 8 MiB of zeros deflate to about 8 KiB: a small bomb.
  const std::vector<uint8_t> zeros(size_t(8) << 20, 0);
  std::vector<uint8_t> gzip;
  ASSERT_TRUE(GzipCompress(zeros, gzip));
  ASSERT_LT(gzip.size(), size_t(16) << 10);
  const std::vector<uint8_t> zlib = ZlibCompress(zeros);
  const fs::path gzipFile = dir.Write("bomb.gz", gzip);
  const fs::path zlibFile = dir.Write("bomb.z", zlib);

  std::vector<uint8_t> out;
  const std::vector<uint8_t>* const streams[] = {&gzip, &zlib};
  for (const std::vector<uint8_t>* stream : streams) {
    EXPECT_TRUE(DecompressAuto(*stream, out, zeros.size()));
    EXPECT_EQ(out.size(), zeros.size());
    Status status = Status::Ok;
    EXPECT_FALSE(DecompressAuto(*stream, out, zeros.size() - 1, &status));
    EXPECT_EQ(status, Status::TooLarge);
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(DecompressAuto(*stream, out, 1000));
  }
  for (const fs::path& file : {gzipFile, zlibFile}) {
    EXPECT_TRUE(ReadFileDecompressed(file, out, zeros.size()));
    EXPECT_EQ(out.size(), zeros.size());
    EXPECT_FALSE(ReadFileDecompressed(file, out, zeros.size() - 1));
    EXPECT_TRUE(out.empty());
  }
  // Plain data obeys the same bound.
  const std::vector<uint8_t> text = Compressible(size_t(3) << 20);
  const fs::path plain = dir.Write("plain.glb", text);
  EXPECT_TRUE(ReadFileDecompressed(plain, out, text.size()));
  EXPECT_EQ(out, text);
  EXPECT_FALSE(ReadFileDecompressed(plain, out, text.size() - 1));
  EXPECT_FALSE(DecompressAuto(text, out, text.size() - 1));
}

TEST(Streams, ReadsAppendedGzipMembersAndRefusesWhatIsNotAFile) {
  const TempDir dir;
  const std::vector<uint8_t> a = Compressible(5000), b = Random(3000, 99);
  std::vector<uint8_t> first, second;
  ASSERT_TRUE(GzipCompress(a, first));
  ASSERT_TRUE(GzipCompress(b, second));
  std::vector<uint8_t> both = first;
  both.insert(both.end(), second.begin(), second.end());
  std::vector<uint8_t> expected = a;
  expected.insert(expected.end(), b.begin(), b.end());
  ASSERT_EQ(GzFileDecompress(both, dir), expected);  // as gzip tools read them
  std::vector<uint8_t> out;
  ASSERT_TRUE(DecompressAuto(both, out));
  EXPECT_EQ(out, expected);
  ASSERT_TRUE(ReadFileDecompressed(dir.Write("both.gz", both), out));
  EXPECT_EQ(out, expected);

  out = Bytes("stale");
  EXPECT_FALSE(ReadFileDecompressed(dir.Path() / "missing.glb", out));
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(ReadFileDecompressed(dir.Path(), out));
  EXPECT_TRUE(ReadFileDecompressed(dir.Write("empty.glb", {}), out));
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(GzipCompress(a, out, 42));  // not a zlib level
}

TEST(Streams, RefusesWhatIsNotARegularFileBeforeTheFirstRead) {
  // Opening a FIFO for reading waits for a writer, and reading it waits for data: neither may
  // happen. A link to one is the same.
  const TempDir dir;
  const fs::path fifo = dir.Path() / "clip.glb";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(fifo, dir.Path() / "link.glb");
  fs::create_directories(dir.Path() / "folder.glb");
  for (const char* name : {"clip.glb", "link.glb", "folder.glb", "missing.glb"}) {
    SCOPED_TRACE(name);
    std::vector<uint8_t> out = Bytes("stale");
    Status status = Status::Ok;
    EXPECT_FALSE(ReadFileDecompressed(dir.Path() / name, out, kMaxAnimationFileBytes, &status));
    EXPECT_EQ(status, Status::NotARegularFile);
    EXPECT_TRUE(out.empty());
  }
}

TEST(Streams, RefusesTheSameGzipHeadersAsZlib) {
  // A header check value (FHCRC): zlib verifies it, so a wrong one is refused whichever
  // inflater runs; a right one loads. Also as the second member of a file.
  const TempDir dir;
  const std::vector<uint8_t> payload = Compressible(4000);
  std::vector<uint8_t> plain;
  ASSERT_TRUE(GzipCompress(payload, plain));
  std::vector<uint8_t> checked = plain;
  checked[3] |= 0x02;
  const uint32_t crc = uint32_t(crc32(0, checked.data(), 10));
  checked.insert(checked.begin() + 10, {uint8_t(crc), uint8_t(crc >> 8)});
  std::vector<uint8_t> wrong = checked;
  wrong[10] ^= 0xFF;
  std::vector<uint8_t> secondWrong = plain;
  secondWrong.insert(secondWrong.end(), wrong.begin(), wrong.end());
  std::vector<uint8_t> doubled = payload;
  doubled.insert(doubled.end(), payload.begin(), payload.end());
  std::vector<uint8_t> secondRight = plain;
  secondRight.insert(secondRight.end(), checked.begin(), checked.end());
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const std::vector<uint8_t>* expected;  // null: refused as corrupt
  };
  const Case kCases[] = {{"right check", checked, &payload},
                         {"wrong check", wrong, nullptr},
                         {"second member, right check", secondRight, &doubled},
                         {"second member, wrong check", secondWrong, nullptr}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.expected) {
      ASSERT_EQ(GzFileDecompress(c.bytes, dir), *c.expected) << "as zlib reads it";
    }
    std::vector<uint8_t> out;
    Status status = Status::Ok;
    EXPECT_EQ(DecompressAuto(c.bytes, out, kMaxAnimationFileBytes, &status), c.expected != nullptr);
    EXPECT_EQ(status, c.expected ? Status::Ok : Status::Corrupt);
    EXPECT_EQ(out, c.expected ? *c.expected : std::vector<uint8_t>());
  }
}

TEST(Streams, RefusesABombAtTheAnimationFileBound) {
  // 1 MiB of zeros deflates to about 1 KiB; one member more than the bound allows, appended, is
  // a half-megabyte file. Its last trailer speaks only of its own member.
  const std::vector<uint8_t> zeros(size_t(1) << 20, 0);
  std::vector<uint8_t> member;
  ASSERT_TRUE(GzipCompress(zeros, member));
  std::vector<uint8_t> bomb;
  for (size_t i = 0; i <= kMaxAnimationFileBytes / zeros.size(); ++i) bomb.insert(bomb.end(), member.begin(), member.end());
  std::vector<uint8_t> out;
  EXPECT_FALSE(DecompressAuto(bomb, out)) << "the bound animation files get by default";
  EXPECT_TRUE(out.empty());
  // One member less is exactly the bound, and loads.
  bomb.resize(bomb.size() - member.size());
  EXPECT_TRUE(DecompressAuto(bomb, out));
  EXPECT_EQ(out.size(), kMaxAnimationFileBytes);
}

}  // namespace
