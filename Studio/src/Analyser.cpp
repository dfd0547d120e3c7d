/*
 * Runs a program without a shell, gathers what it prints through one pipe and reports how it
 * ended. The result starts out as a failure and is filled in as the steps succeed. After the spawn
 * it reads until the output ends or the deadline passes, kills a late child, then reaps it.
 */
#include "Analyser.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

extern char** environ;

namespace Studio {

ToolRun RunTool(const std::filesystem::path& tool, const std::vector<std::string>& arguments, int timeoutSeconds) {
  ToolRun run;
  int pipe[2];
  // O_CLOEXEC keeps both ends out of programs that other threads start meanwhile; the copies dup2
  // makes in the child lose the flag and stay open.
  if (tool.empty() || ::pipe2(pipe, O_CLOEXEC) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipe[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The game's other descriptors (the server's sockets among them) stay out of the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::vector<std::string> words{tool.string()};
  words.insert(words.end(), arguments.begin(), arguments.end());
  // These pointers lead into the strings of words, which must not change before the spawn returns.
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t child = -1;
  const int spawned = posix_spawn(&child, tool.c_str(), &actions, nullptr, argv.data(), environ);
  // The parent's write end is closed next, whatever the spawn returned: while it stays open, read
  // cannot report the end of the output.
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe[1]);
  if (spawned != 0) {
    ::close(pipe[0]);
    return run;
  }
  run.started = true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      run.timedOut = true;
      break;
    }
    pollfd poller{pipe[0], POLLIN, 0};
    const int ready = ::poll(&poller, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    const ssize_t got = ::read(pipe[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // the child closed its end
    // Output past the cap is still read, then dropped, so a full pipe does not stall the child.
    // With 1046000 bytes held, a read of 4096 adds 2576.
    if (run.output.size() < kMaxToolOutput)
      run.output.append(buffer, std::min<std::size_t>(static_cast<std::size_t>(got), kMaxToolOutput - run.output.size()));
  }
  ::close(pipe[0]);
  if (run.timedOut) ::kill(child, SIGKILL);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal, such as the kill above, leaves exitCode at -1.
  if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
  return run;
}

}  // namespace Studio
