#include "Platform/Console.h"

#include <utility>

namespace RE {

ConsoleLog* ConsoleLog::GetSingleton() noexcept {
  // Leaked on purpose: plug-ins may print while static objects are being destroyed.
  static ConsoleLog* const console = new ConsoleLog();
  return console;
}

void ConsoleLog::Print(std::string_view text) {
  std::lock_guard lock(mutex_);
  if (history_.size() >= kHistoryLines) history_.pop_front();
  history_.emplace_back(text);
  if (sink_) sink_(text);
}

void ConsoleLog::SetSink(Sink sink) {
  std::lock_guard lock(mutex_);
  sink_ = std::move(sink);
}

std::vector<std::string> ConsoleLog::GetHistory() const {
  std::lock_guard lock(mutex_);
  return {history_.begin(), history_.end()};
}

void ConsoleLog::ClearHistory() {
  std::lock_guard lock(mutex_);
  history_.clear();
}

}  // namespace RE
