#pragma once
// The plug-in's doors (hooks the game calls, the console command, key handlers, script natives,
// host messages) let nothing escape into the game: an exception ends at the door, and the first
// one of each door is logged (a door that fails every frame must not flood the log).

#include <atomic>
#include <exception>
#include <string_view>

#include "Util/Log.h"

namespace Util {

// Runs `body`; true when it returned, false when it threw. `reported` belongs to the door.
template <class Body>
bool CatchAll(std::atomic<bool>& reported, std::string_view door, Body&& body) noexcept {
  try {
    body();
    return true;
  } catch (const std::exception& error) {
    if (!reported.exchange(true)) VYR_LOG_ERROR("{} failed: {}", door, error.what());
  } catch (...) {
    if (!reported.exchange(true)) VYR_LOG_ERROR("{} failed.", door);
  }
  return false;
}

}  // namespace Util
