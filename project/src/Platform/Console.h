#pragma once
// The game's own console: plain lines of text the game (and plug-ins, through it) shows, and the
// command line a player types into. The host attaches a sink that receives every printed line; the
// most recent lines the console shows are kept, numbered, as its history. The host also installs
// what runs a typed line, so a module can type into the console as a player would.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Api.h"

namespace RE {

// Thread: any (one recursive mutex). The sink runs on the printing thread with that mutex held, so
// lines reach it in print order; a sink must not print to the console itself (it may Record).
class VYR_GAME_API ConsoleLog {
 public:
  using Sink = std::function<void(std::string_view line)>;
  // Lines kept; older ones are dropped first.
  static constexpr std::size_t kHistoryLines = 512;

  // Created on first use, never destroyed.
  static ConsoleLog* GetSingleton() noexcept;

  // One line, shown as given: the text is never read as a format (a '%' or '{' prints as itself).
  void Print(std::string_view text);
  // A line the console shows that did not come through Print (the host's own echo and its command
  // framework's output): kept in the history only, never sent to the sink.
  void Record(std::string_view text);
  // Replaces the sink; an empty one detaches it (lines are then only kept).
  void SetSink(Sink sink);
  // The kept lines, oldest first.
  std::vector<std::string> GetHistory() const;
  // The kept lines numbered `from` and later (the first line ever shown is 0), oldest first; `from`
  // becomes the number of the next line. Lines already dropped from the history are skipped.
  std::vector<std::string> GetHistorySince(std::uint64_t& from) const;
  void ClearHistory();

  // Runs a line as typed into the console ("vyr play walk.glb 14") through the host's executor:
  // false when none is installed or it refuses the line. Thread: main thread (the executor's).
  using Executor = std::function<bool(std::string_view line)>;
  bool Execute(std::string_view line);
  // Replaces the executor; an empty one removes it. Thread: main thread.
  void SetExecutor(Executor executor);

 private:
  ConsoleLog() = default;
  void Keep(std::string_view text);  // needs mutex_

  mutable std::recursive_mutex mutex_;
  Sink sink_;
  std::deque<std::string> history_;
  std::uint64_t shown_ = 0;  // lines ever kept
  Executor executor_;  // main thread only
};

}  // namespace RE
