#pragma once

#include <chrono>
#include <string_view>
#include <vector>

namespace vyrsim {

// Waits until every other thread of the process sleeps (the plug-in's file loading done, its
// answer posted), so that what a request starts arrives at a fixed frame whatever the machine's
// speed. Each thread's state is read from its /proc stat file, kept open between calls (the list
// is rebuilt when the thread count changes), so a call costs a few reads. After `limit` (a thread
// that never sleeps) it gives up for the rest of the run. Thread: the one that made it.
class OtherThreads {
 public:
  OtherThreads();
  ~OtherThreads();
  OtherThreads(const OtherThreads&) = delete;
  OtherThreads& operator=(const OtherThreads&) = delete;

  void WaitUntilAsleep(std::chrono::milliseconds limit = std::chrono::milliseconds(10000));

 private:
  // The fields of a stat file after the command name ("pid (name) S ..."): [0] is the state.
  static std::vector<std::string_view> Fields(int fd, char (&buffer)[1024]);
  bool AnyBusy();
  void Rescan(int count);
  void Forget();

  const long self_;
  const int process_;
  std::vector<int> threads_;
  int count_ = -1;
  bool gaveUp_ = false;
};

}  // namespace vyrsim
