#pragma once
// Runs the host's main-thread tasks (file deliveries, events) until a condition holds. Header-only:
// the support library does not link the game library. Call from the test's main thread.

#include <chrono>
#include <functional>
#include <thread>

#include "Platform/Tasks.h"

namespace test {

// True once `done` holds after a round of tasks; false after five seconds.
inline bool TasksUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    Host::RunMainThreadTasks();
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

}  // namespace test
