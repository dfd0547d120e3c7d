/*
 * Finds the process's own connections by walking its open descriptors and cuts those that have
 * received too much. Start runs a thread that calls Sweep about every 100 ms, and Stop ends and
 * joins it. The mutex guards the stop flag and is released during a sweep.
 */
#include "ConnectionGuard.h"

#include <dirent.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>

namespace Studio {

int ConnectionGuard::Sweep(int port, std::uint64_t maxBytes) {
  DIR* fds = opendir("/proc/self/fd");
  if (fds == nullptr) return 0;
  int shut = 0;
  while (const dirent* entry = readdir(fds)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    // The entries "." and ".." are not numbers, and the descriptor opened for this walk is listed
    // too.
    if (end == entry->d_name || *end != '\0' || fd == dirfd(fds)) continue;
    const int socket = static_cast<int>(fd);
    struct stat info {};
    if (fstat(socket, &info) != 0 || !S_ISSOCK(info.st_mode)) continue;
    // Ours: a TCP socket whose own end is the studio's port and that is not the listening one.
    // The game's clients of the port have the port as their peer, not their own end.
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sin_family != AF_INET ||
        ntohs(local.sin_port) != port)
      continue;
    int listening = 0;
    length = sizeof listening;
    if (getsockopt(socket, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || listening != 0) continue;
    tcp_info tcp{};
    length = sizeof tcp;
    // The kernel writes back how much of tcp_info it filled; when that stops short of the byte
    // count, the socket is skipped.
    if (getsockopt(socket, IPPROTO_TCP, TCP_INFO, &tcp, &length) != 0 ||
        length < offsetof(tcp_info, tcpi_bytes_received) + sizeof tcp.tcpi_bytes_received)
      continue;
    // Shutdown ends the traffic but leaves the descriptor open, so closing it remains the owner's
    // job.
    if (tcp.tcpi_bytes_received > maxBytes && shutdown(socket, SHUT_RDWR) == 0) ++shut;
  }
  closedir(fds);
  return shut;
}

void ConnectionGuard::Start(int port, std::uint64_t maxBytes) {
  // An earlier thread must be joined first: assigning to a std::thread that is still joinable
  // terminates the process.
  Stop();
  stop_ = false;
  thread_ = std::thread([this, port, maxBytes] {
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, std::chrono::milliseconds(100), [this] { return stop_; })) {
      lock.unlock();
      Sweep(port, maxBytes);
      lock.lock();
    }
  });
}

void ConnectionGuard::Stop() {
  {
    // Setting the flag under the lock keeps the guard from missing the wake-up between its test
    // and its sleep.
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

}  // namespace Studio
