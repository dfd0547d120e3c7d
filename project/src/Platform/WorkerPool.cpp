#include "Platform/WorkerPool.h"

namespace Game {

WorkerPool::WorkerPool(unsigned threads) {
  if (threads > 1) {
    workers_.reserve(threads - 1);
    for (unsigned i = 1; i < threads; ++i) workers_.emplace_back([this] { WorkerLoop(); });
  }
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  start_.notify_all();
  for (std::thread& t : workers_) t.join();
}

// Indices are handed out one at a time under the lock: jobs are whole actor updates, far longer
// than the lock.
void WorkerPool::RunJobs() {
  std::unique_lock lock(mutex_);
  while (next_ < count_) {
    const std::size_t index = next_++;
    const Job job = job_;
    void* context = context_;
    lock.unlock();
    job(context, index);
    lock.lock();
  }
}

void WorkerPool::WorkerLoop() {
  std::uint64_t seen = 0;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      start_.wait(lock, [&] { return stop_ || generation_ != seen; });
      if (stop_) return;
      seen = generation_;
      ++busy_;
    }
    RunJobs();
    {
      std::lock_guard lock(mutex_);
      --busy_;
    }
    done_.notify_one();
  }
}

void WorkerPool::ParallelFor(std::size_t count, Job job, void* context) {
  if (count == 0 || !job) return;
  if (workers_.empty() || count == 1) {
    for (std::size_t i = 0; i < count; ++i) job(context, i);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    job_ = job;
    context_ = context;
    count_ = count;
    next_ = 0;
    ++generation_;
  }
  start_.notify_all();
  RunJobs();
  std::unique_lock lock(mutex_);
  // Every index is handed out; wait for the workers still running theirs. A worker waking late sees
  // no index left and only touches busy_.
  done_.wait(lock, [&] { return busy_ == 0; });
  job_ = nullptr;
  count_ = 0;
}

}  // namespace Game
