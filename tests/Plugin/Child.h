#pragma once
// Plug-in tests run each start in a fresh process: the library's static initialisers and hook
// registrations run once per load.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

// A failed check in a child: name it on stderr and exit with a status that is never 0 (an exit
// status keeps 8 bits, so the bare line number 256 would read as success).
#define CHILD_CHECK(cond)                                                           \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      return __LINE__ % 255 + 1;                                                    \
    }                                                                               \
  } while (0)

namespace test {

// Runs `body` in a fresh process; its result (0 = every check held) is the exit status.
inline int InChild(const std::function<int()>& body) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    int code = 1;
    try {
      code = body();
    } catch (...) {
      code = 2;
    }
    std::fflush(nullptr);
    _exit(code);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace test
