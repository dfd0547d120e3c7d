#pragma once
// Captures what the system logs while the object lives: installs a logger named "global" that
// records every message (payload only) and restores the previous one afterwards.

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <string>
#include <vector>

namespace test {

class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1024)) {
    previous_ = spdlog::get("global");
    spdlog::drop("global");
    auto logger = std::make_shared<spdlog::logger>("global", sink_);
    logger->set_level(spdlog::level::trace);
    sink_->set_pattern("%L %v");
    spdlog::register_logger(logger);
  }
  ~LogCapture() {
    spdlog::drop("global");
    if (previous_) spdlog::register_logger(previous_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every line as "<level letter> <message>", oldest first (I = info, W = warning, E = error).
  std::vector<std::string> Lines() const { return sink_->last_formatted(); }
  // The messages of one level, without the level letter.
  std::vector<std::string> Messages(char level) const {
    std::vector<std::string> out;
    for (std::string line : Lines()) {
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      if (line.size() >= 2 && line[0] == level) out.push_back(line.substr(2));
    }
    return out;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace test
