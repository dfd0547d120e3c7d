#pragma once
// Runs the offline tool (vyrsim) on one file in a child process: what `inspect` says of a clip,
// what `check` says of a blend graph. A child keeps a hostile file away from the game's process
// and its state; it gets a time limit and its output a size limit.
//
// Thread: any.

#include <filesystem>
#include <string>
#include <vector>

namespace Studio {

struct ToolRun {
  bool started = false;  // false: the tool could not run (missing, no process)
  bool timedOut = false;
  int exitCode = -1;
  std::string output;  // standard output then standard error, cut at kMaxToolOutput
};

inline constexpr std::size_t kMaxToolOutput = 1 << 20;

// `tool` with `arguments` (argv[1...]), no shell.
ToolRun RunTool(const std::filesystem::path& tool, const std::vector<std::string>& arguments, int timeoutSeconds = 10);

}  // namespace Studio
