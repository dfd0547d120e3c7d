#include "main/Plugin.h"

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <memory>
#include <string_view>
#include <system_error>
#include <vector>

#include "Util/Log.h"

namespace Plugin {

namespace {

// The default logger that was there before ours, kept so that unloading never leaves the process
// with a logger whose code went away with the library. Never destroyed: the library's last static
// destructor (HookTable.cpp) still hands it back, whatever order the files were linked in.
std::shared_ptr<spdlog::logger>& PreviousDefault() {
  static auto* previous = new std::shared_ptr<spdlog::logger>();
  return *previous;
}
bool gReplacedDefault = false;

std::optional<std::filesystem::path> Variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::filesystem::path(value);
}

}  // namespace

std::optional<std::filesystem::path> GetLogFolder() {
  std::optional<std::filesystem::path> documents = Variable("XDG_DOCUMENTS_DIR");
  if (!documents) {
    if (auto home = Variable("HOME")) documents = *home / "Documents";
  }
  if (!documents) return std::nullopt;
  return *documents / "My Games" / "Starfield" / "SFSE" / "Logs";
}

void OpenLog() {
  std::vector<spdlog::sink_ptr> sinks;
  if (const auto folder = GetLogFolder()) {
    std::error_code error;
    std::filesystem::create_directories(*folder, error);
    try {
      sinks.push_back(std::make_shared<spdlog::sinks::basic_file_sink_mt>(
          (*folder / (std::string(kName) + ".log")).string(), true));
    } catch (const spdlog::spdlog_ex&) {
      // An unwritable folder is as good as none: the plug-in runs without a log file.
    }
  }
  if (const char* stderrFlag = std::getenv(kLogStderrVariable);
      stderrFlag != nullptr && std::string_view(stderrFlag) == "1") {
    sinks.push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>());
  }
  auto logger = std::make_shared<spdlog::logger>(Util::Log::kLoggerName, sinks.begin(), sinks.end());
  logger->set_pattern("[%T.%e] [%=5t] [%L] %v");
  logger->set_level(spdlog::level::info);
  logger->flush_on(spdlog::level::info);
  if (!gReplacedDefault) {
    PreviousDefault() = spdlog::default_logger();
    gReplacedDefault = true;
  }
  spdlog::drop(Util::Log::kLoggerName);
  spdlog::set_default_logger(std::move(logger));
}

void CloseLog() {
  if (!gReplacedDefault) return;
  spdlog::drop(Util::Log::kLoggerName);
  std::shared_ptr<spdlog::logger>& previous = PreviousDefault();
  if (previous) spdlog::set_default_logger(std::move(previous));
  previous.reset();
  gReplacedDefault = false;
}

}  // namespace Plugin
