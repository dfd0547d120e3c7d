#pragma once
// Plug-in tests run each start in a fresh process: the library's static initialisers and hook
// registrations run once per load.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#if defined(__SANITIZE_ADDRESS__)
#define VYR_CHILD_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VYR_CHILD_LEAK_CHECK 1
#endif
#endif
#ifdef VYR_CHILD_LEAK_CHECK
#include <sanitizer/common_interface_defs.h>
#include <sanitizer/lsan_interface.h>
#endif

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

// Exit status of a child that leaked (with AddressSanitizer only).
inline constexpr int kChildLeaked = 254;

// A child ends with _exit, which skips LeakSanitizer's check at exit, so children check for leaks
// themselves: in an AddressSanitizer build this runs the check now and is false when it found
// any (the report goes to stderr); elsewhere it is true. Children call it just before unloading
// the plug-in: its process-lifetime singletons (the file manager, the registries) are reachable
// from its data then, so what the check reports is memory that nothing can free.
//
// LeakSanitizer's own tracer can fail (it stops every thread, and now and then crashes on one
// that is ending): that is not a leak, so the child then ends with `codeIfUnchecked`, saying so.
inline bool NoLeaksSoFar(int codeIfUnchecked = 0) {
#ifdef VYR_CHILD_LEAK_CHECK
  static int unchecked = 0;
  static bool checking = false;
  unchecked = codeIfUnchecked;
  __sanitizer_set_death_callback(+[] {
    if (!checking) return;
    std::fputs("LeakSanitizer's tracer failed in this child: no leak check, none counted\n", stderr);
    std::fflush(nullptr);
    _exit(unchecked);
  });
  checking = true;
  const bool clean = __lsan_do_recoverable_leak_check() == 0;
  checking = false;
  return clean;
#else
  (void)codeIfUnchecked;
  return true;
#endif
}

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
