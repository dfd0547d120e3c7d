#pragma once
// The game's own console output: plain lines of text the game (and plug-ins, through it) shows in
// its console. The host attaches a sink that receives every line; the most recent lines are also
// kept, as the game's console history.

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Api.h"

namespace RE {

// Thread: any (one mutex). The sink runs on the printing thread with that mutex held, so lines
// reach it in print order; a sink must not print to the console itself.
class VYR_GAME_API ConsoleLog {
 public:
  using Sink = std::function<void(std::string_view line)>;
  // Lines kept; older ones are dropped first.
  static constexpr std::size_t kHistoryLines = 512;

  // Created on first use, never destroyed.
  static ConsoleLog* GetSingleton() noexcept;

  // One line, shown as given: the text is never read as a format (a '%' or '{' prints as itself).
  void Print(std::string_view text);
  // Replaces the sink; an empty one detaches it (lines are then only kept).
  void SetSink(Sink sink);
  // The kept lines, oldest first.
  std::vector<std::string> GetHistory() const;
  void ClearHistory();

 private:
  ConsoleLog() = default;

  mutable std::mutex mutex_;
  Sink sink_;
  std::deque<std::string> history_;
};

}  // namespace RE
