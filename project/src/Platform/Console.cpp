/*
 * Keeps the most recent console lines together with a running count of lines kept, and passes
 * printed ones to the host's sink. Print and Record both append through Keep, and a reader that
 * remembers a line number can fetch just what came after it. Typed lines go the other way, to the
 * installed executor.
 */
#include "Platform/Console.h"

#include <algorithm>
#include <utility>

namespace RE {

ConsoleLog* ConsoleLog::GetSingleton() noexcept {
  // Leaked on purpose: plug-ins may print while static objects are being destroyed.
  static ConsoleLog* const console = new ConsoleLog();
  return console;
}

void ConsoleLog::Keep(std::string_view text) {
  if (history_.size() >= kHistoryLines) history_.pop_front();
  history_.emplace_back(text);
  ++shown_;
}

void ConsoleLog::Print(std::string_view text) {
  std::lock_guard lock(mutex_);
  Keep(text);
  if (sink_) sink_(text);
}

void ConsoleLog::Record(std::string_view text) {
  std::lock_guard lock(mutex_);
  Keep(text);
}

void ConsoleLog::SetSink(Sink sink) {
  std::lock_guard lock(mutex_);
  sink_ = std::move(sink);
}

std::vector<std::string> ConsoleLog::GetHistory() const {
  std::lock_guard lock(mutex_);
  return {history_.begin(), history_.end()};
}

std::vector<std::string> ConsoleLog::GetHistorySince(std::uint64_t& from) const {
  std::lock_guard lock(mutex_);
  // Number of the oldest kept line: after 600 lines with 512 kept it is 88, so `from` 50 starts at
  // 88 and `from` 590 gets the last 10.
  const std::uint64_t first = shown_ - history_.size();
  const std::uint64_t start = std::max(from, first);
  std::vector<std::string> lines;
  // A `from` past the count would put the begin iterator beyond the end.
  if (start < shown_) lines.assign(history_.begin() + static_cast<std::ptrdiff_t>(start - first), history_.end());
  from = shown_;
  return lines;
}

void ConsoleLog::ClearHistory() {
  std::lock_guard lock(mutex_);
  // shown_ stays as it is, so numbers held by readers still fit the lines that follow.
  history_.clear();
}

bool ConsoleLog::Execute(std::string_view line) {
  // A copy: the command may replace the executor, and it prints (which takes the mutex).
  Executor executor;
  {
    std::lock_guard lock(mutex_);
    executor = executor_;
  }
  return executor && executor(line);
}

void ConsoleLog::SetExecutor(Executor executor) {
  std::lock_guard lock(mutex_);
  executor_ = std::move(executor);
}

}  // namespace RE
