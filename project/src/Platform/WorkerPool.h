#pragma once
// A small fixed pool of threads that runs one indexed job at a time, the calling thread included.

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
  void WorkerLoop();
  void RunJobs();

  std::mutex mutex_;
  std::condition_variable start_;
  std::condition_variable done_;
  std::uint64_t generation_ = 0;
  bool stop_ = false;
  unsigned busy_ = 0;
  Job job_ = nullptr;
  void* context_ = nullptr;
  std::size_t count_ = 0;
  std::size_t next_ = 0;  // next index to hand out, under mutex_
  std::vector<std::thread> workers_;
};

}  // namespace Game
