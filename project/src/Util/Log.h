#pragma once
// The system's log: the spdlog logger named "global" once the plug-in entry has created it (file
// sink, pattern, level), else spdlog's default logger. Every message carries its source location.
// Thread: any.

#include <spdlog/spdlog.h>

#include <memory>

namespace Util::Log {

inline constexpr const char* kLoggerName = "global";

inline std::shared_ptr<spdlog::logger> Get() {
  if (auto logger = spdlog::get(kLoggerName)) return logger;
  return spdlog::default_logger();
}

}  // namespace Util::Log

#define VYR_LOG_INFO(...) SPDLOG_LOGGER_CALL(::Util::Log::Get(), spdlog::level::info, __VA_ARGS__)
#define VYR_LOG_WARN(...) SPDLOG_LOGGER_CALL(::Util::Log::Get(), spdlog::level::warn, __VA_ARGS__)
#define VYR_LOG_ERROR(...) SPDLOG_LOGGER_CALL(::Util::Log::Get(), spdlog::level::err, __VA_ARGS__)
