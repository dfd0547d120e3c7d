#pragma once
// The studio's live messages to its pages (server-sent events): the main thread publishes, each
// page's stream reads what it has not sent yet. Only studio-owned copies travel here; no game
// state is reachable from it.
//
// Thread: any (one mutex and one condition variable).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace Studio {

class Broadcast {
 public:
  // Messages kept for slow readers; a reader further behind skips the oldest.
  static constexpr std::size_t kKept = 240;

  // One server-sent event ("event: <name>\ndata: <data>\n\n"); `data` holds no newline.
  void Publish(const char* name, const std::string& data);
  // The events after `cursor` (which moves past them), waiting up to `wait` for one. Empty after
  // the wait, or at once when closed.
  std::vector<std::string> Next(std::uint64_t& cursor, std::chrono::milliseconds wait);
  // The sequence number of the newest event (a new reader starts here).
  std::uint64_t Newest() const;
  // Wakes every reader; Next returns at once from then on.
  void Close();
  bool IsClosed() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> events_;
  std::uint64_t newest_ = 0;  // sequence number of events_.back()
  bool closed_ = false;
};

}  // namespace Studio
