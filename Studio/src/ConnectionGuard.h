#pragma once
// Caps the bytes one connection to the studio's port may send. The HTTP library bounds each
// header line and the body, but not how many header lines a request has: one client could feed
// a server thread header lines until the process runs out of memory. The guard looks at the
// process's accepted sockets on the port a few times a second and shuts down (SHUT_RDWR: the
// server thread's next read fails and it closes the connection) any that has received more than
// the cap.
//
// Thread: Start and Stop from one thread; the guard runs on its own.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

namespace Studio {

class ConnectionGuard {
 public:
  ~ConnectionGuard() { Stop(); }
  void Start(int port, std::uint64_t maxBytes);
  void Stop();

  // One look: shuts down the sockets accepted on `port` that have received more than
  // `maxBytes`; how many.
  static int Sweep(int port, std::uint64_t maxBytes);

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace Studio
