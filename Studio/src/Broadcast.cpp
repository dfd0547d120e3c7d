/*
 * Keeps the latest events in a bounded queue and numbers them from 1. A reader therefore needs
 * nothing but its own cursor, and readers do not affect each other. Publish and Close change the
 * state under the mutex, then wake the readers waiting in Next.
 */
#include "Broadcast.h"

namespace Studio {

void Broadcast::Publish(const char* name, const std::string& data) {
  std::string event = "event: ";
  event += name;
  event += "\ndata: ";
  event += data;
  event += "\n\n";
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    if (events_.size() >= kKept) events_.pop_front();
    events_.push_back(std::move(event));
    ++newest_;
  }
  changed_.notify_all();
}

std::vector<std::string> Broadcast::Next(std::uint64_t& cursor, std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, wait, [&] { return closed_ || newest_ > cursor; });
  std::vector<std::string> out;
  if (closed_) return out;
  // After 300 events 240 are kept and oldest is 60: a cursor of 10 starts at 60 and misses 50
  // events, a cursor of 298 gets the last two.
  const std::uint64_t oldest = newest_ - events_.size();  // sequence number before events_.front()
  std::uint64_t from = cursor < oldest ? oldest : cursor;
  for (; from < newest_; ++from) out.push_back(events_[static_cast<std::size_t>(from - oldest)]);
  cursor = newest_;
  return out;
}

std::uint64_t Broadcast::Newest() const {
  std::lock_guard lock(mutex_);
  return newest_;
}

void Broadcast::Close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    events_.clear();
  }
  changed_.notify_all();
}

bool Broadcast::IsClosed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

}  // namespace Studio
