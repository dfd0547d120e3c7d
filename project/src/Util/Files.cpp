#include "Util/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace Util {

namespace {
// One read call never asks for more than this (some systems refuse counts past 2 GiB).
constexpr size_t kMaxReadChunk = size_t(1) << 30;
}  // namespace

RegularFile::RegularFile(const std::filesystem::path& path) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0) {
    ::close(fd);
    return;
  }
  // Regular files ignore the flag, but reads should not depend on that.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    ::close(fd);
    return;
  }
  fd_ = fd;
  size_ = static_cast<size_t>(info.st_size);
}

RegularFile::~RegularFile() {
  if (fd_ >= 0) ::close(fd_);
}

ptrdiff_t RegularFile::ReadFull(uint8_t* data, size_t size) const {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd_, data + done, std::min(size - done, kMaxReadChunk));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ptrdiff_t>(done);
}

bool ReadRegularFile(const std::filesystem::path& path, std::string& out, size_t maxBytes) {
  try {
    const RegularFile file(path);
    if (file.IsOpen() && file.ReadToEnd(out, maxBytes) == RegularFile::ReadResult::Ok) return true;
  } catch (...) {
  }
  std::string().swap(out);
  return false;
}

}  // namespace Util
