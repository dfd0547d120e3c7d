#include "Platform/Tasks.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

namespace Host {
namespace {

struct TaskQueue {
  std::mutex mutex;
  bool open = false;
  std::vector<std::function<void()>> pending;
  // Only the main thread touches this one; it keeps its capacity from frame to frame.
  std::vector<std::function<void()>> running;
  bool draining = false;  // main thread only
};

// Never destroyed: worker threads of other libraries may post while statics are torn down.
TaskQueue& Queue() {
  static TaskQueue* queue = new TaskQueue();
  return *queue;
}

}  // namespace

void PostMainThreadTask(std::function<void()> task) {
  if (!task) return;
  TaskQueue& queue = Queue();
  {
    std::lock_guard lock(queue.mutex);
    if (queue.open) {
      queue.pending.push_back(std::move(task));
      return;
    }
  }
  // Dropped: `task` (and whatever it holds) is destroyed here, outside the lock.
}

std::size_t RunMainThreadTasks() {
  TaskQueue& queue = Queue();
  if (queue.draining) return 0;  // a task draining again would run next frame's tasks now
  queue.draining = true;
  {
    std::lock_guard lock(queue.mutex);
    queue.running.swap(queue.pending);  // later posts land in the emptied vector: next frame
  }
  const std::size_t count = queue.running.size();
  for (std::function<void()>& task : queue.running) {
    try {
      task();
    } catch (...) {
      // A failing task must not take the frame or the other tasks with it.
    }
  }
  queue.running.clear();
  queue.draining = false;
  return count;
}

std::size_t PendingMainThreadTasks() {
  TaskQueue& queue = Queue();
  std::lock_guard lock(queue.mutex);
  return queue.pending.size();
}

void OpenMainThreadTasks() {
  TaskQueue& queue = Queue();
  std::vector<std::function<void()>> stale;
  {
    std::lock_guard lock(queue.mutex);
    stale.swap(queue.pending);
    queue.open = true;
  }
}

void ShutdownMainThreadTasks() {
  TaskQueue& queue = Queue();
  std::vector<std::function<void()>> dropped;
  {
    std::lock_guard lock(queue.mutex);
    dropped.swap(queue.pending);
    queue.open = false;
  }
}

namespace {

struct BackgroundWork {
  std::mutex mutex;
  std::condition_variable idle;
  long running = 0;
};

BackgroundWork& Background() {
  static BackgroundWork* work = new BackgroundWork();  // never destroyed, as the task queue
  return *work;
}

}  // namespace

void BeginBackgroundWork() {
  BackgroundWork& work = Background();
  std::lock_guard lock(work.mutex);
  ++work.running;
}

void EndBackgroundWork() {
  BackgroundWork& work = Background();
  {
    std::lock_guard lock(work.mutex);
    if (work.running > 0) --work.running;
    if (work.running != 0) return;
  }
  work.idle.notify_all();
}

bool WaitForBackgroundWork(double limitSeconds) {
  BackgroundWork& work = Background();
  std::unique_lock lock(work.mutex);
  return work.idle.wait_for(lock, std::chrono::duration<double>(limitSeconds), [&work] { return work.running == 0; });
}

}  // namespace Host
