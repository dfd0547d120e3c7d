#pragma once
// A small fixed pool of threads that runs one indexed job at a time, the calling thread included.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "Platform/Api.h"

namespace Game {

// ParallelFor(count, fn, context) calls fn(context, i) once for every i in [0, count), spread over
// the pool's threads and the caller, and returns when all calls are done. Allocates nothing per
// call. Thread: one caller at a time (the main thread); `fn` runs on any of the pool's threads.
class VYR_GAME_API WorkerPool {
 public:
  using Job = void (*)(void* context, std::size_t index);

  // `threads` = threads that run jobs, the caller counted; 0 and 1 mean the caller alone.
  explicit WorkerPool(unsigned threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  unsigned ThreadCount() const noexcept { return static_cast<unsigned>(workers_.size()) + 1; }
  void ParallelFor(std::size_t count, Job job, void* context);

 private:
  // One call's work, copied under mutex_ by each thread that takes part.
  struct Batch {
    Job job = nullptr;
    void* context = nullptr;
    std::size_t count = 0;
    std::size_t chunk = 1;
  };
  void WorkerLoop();
  void RunJobs(const Batch& batch);

  std::mutex mutex_;
  std::condition_variable start_;
  std::condition_variable done_;
  std::uint64_t generation_ = 0;
  bool stop_ = false;
  unsigned busy_ = 0;
  Batch batch_;  // under mutex_; count 0 between calls
  // Next index to hand out, a chunk at a time; alone on its line, which every thread writes.
  alignas(64) std::atomic<std::size_t> next_{0};
  alignas(64) std::vector<std::thread> workers_;
};

}  // namespace Game
