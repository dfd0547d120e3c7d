#pragma once
// The plug-in's shell inside the library: log set-up and the listener for the extender's
// messages. The exports themselves are declared in main/PluginApi.h. Thread: main thread.

#include <filesystem>
#include <optional>

#include "Platform/Messaging.h"

namespace Plugin {

inline constexpr const char* kName = "VyrkelSF";
// Environment variable: "1" adds a stderr sink to the log.
inline constexpr const char* kLogStderrVariable = "VYR_LOG_STDERR";

// <documents>/My Games/Starfield/SFSE/Logs, documents = $XDG_DOCUMENTS_DIR, else $HOME/Documents;
// nullopt when neither variable is set (or is empty).
std::optional<std::filesystem::path> GetLogFolder();

// Creates the logger "global" (pattern "[%T.%e] [%=5t] [%L] %v", level info, flushed on info) and
// makes it the process's default: a file sink <log folder>/VyrkelSF.log, truncated, when the folder
// exists or can be created; a stderr sink when VYR_LOG_STDERR is "1". Calling it again replaces the
// logger (and truncates the file again).
void OpenLog();
// Gives the default logger back to the one in place before the first OpenLog (library unload).
void CloseLog();

// The listener for the sender "SFSE": 0 registers the console command when the command framework
// is loaded, 2 builds the default skeleton and then loads the base skeletons; others do nothing.
void OnSFSEMessage(Host::Message* message);

}  // namespace Plugin
