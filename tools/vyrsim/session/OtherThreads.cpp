/*
 * Polls the kernel's per-thread state files until no listed thread is running or in a disk wait,
 * or a time limit passes. WaitUntilAsleep repeats AnyBusy, which reads the process's thread count,
 * has Rescan reopen the list when it changed, and parses each file with Fields.
 */
#include "session/OtherThreads.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace vyrsim {

// The kernel's thread ID matches the names under /proc/self/task, so Rescan can leave out the
// calling thread, which would always look busy.
OtherThreads::OtherThreads() : self_(syscall(SYS_gettid)), process_(open("/proc/self/stat", O_RDONLY | O_CLOEXEC)) {}

OtherThreads::~OtherThreads() {
  Forget();
  if (process_ >= 0) close(process_);
}

void OtherThreads::WaitUntilAsleep(std::chrono::milliseconds limit) {
  if (gaveUp_) return;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (AnyBusy()) {
    if (std::chrono::steady_clock::now() > deadline) {
      gaveUp_ = true;
      std::fprintf(stderr, "vyrsim: a thread stays busy; frames no longer wait for the plug-in's loading\n");
      return;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

std::vector<std::string_view> OtherThreads::Fields(int fd, char (&buffer)[1024]) {
  // Reading at offset 0 gives the current state each time without reopening the file. The returned
  // views point into the caller's buffer, so they end with its next use.
  const ssize_t size = fd >= 0 ? pread(fd, buffer, sizeof buffer - 1, 0) : -1;
  if (size <= 0) return {};
  const std::string_view text(buffer, static_cast<size_t>(size));
  // The name may itself hold spaces and parentheses, so the last ')' is the one to split at: "7
  // (a) b) S 1" gives "S", "1".
  const size_t close = text.rfind(')');
  if (close == std::string_view::npos) return {};
  std::vector<std::string_view> fields;
  size_t at = close + 1;
  while (at < text.size()) {
    while (at < text.size() && text[at] == ' ') ++at;
    const size_t end = std::min(text.find(' ', at), text.size());
    if (end > at) fields.push_back(text.substr(at, end - at));
    at = end;
  }
  return fields;
}

bool OtherThreads::AnyBusy() {
  char buffer[1024];
  const std::vector<std::string_view> process = Fields(process_, buffer);
  if (process.size() < 18) return false;  // no /proc: nothing to wait for
  const int count = std::atoi(std::string(process[17]).c_str());  // num_threads
  if (count != count_) Rescan(count);
  for (const int fd : threads_) {
    const std::vector<std::string_view> fields = Fields(fd, buffer);
    // A thread that has ended gives no fields and counts as idle.
    if (!fields.empty() && (fields[0] == "R" || fields[0] == "D")) return true;
  }
  return false;
}

void OtherThreads::Rescan(int count) {
  Forget();
  count_ = count;
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return;
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.' || std::atol(entry->d_name) == self_) continue;
    const int fd = open((std::string("/proc/self/task/") + entry->d_name + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) threads_.push_back(fd);
  }
  closedir(tasks);
}

void OtherThreads::Forget() {
  for (const int fd : threads_) close(fd);
  threads_.clear();
}

}  // namespace vyrsim
