#include "Platform/WorkerPool.h"

#include <algorithm>

namespace Game {

namespace {
// Chunks per thread: few enough that handing them out costs nothing beside the jobs, enough that
// a thread held up (preempted, or slowed by its caches) leaves little for the others to wait on.
constexpr std::size_t kChunksPerThread = 8;
}  // namespace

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

// Consecutive indices in chunks from one atomic counter: a thread takes neighbouring jobs (actors
// made together, usually near in memory) and touches the shared line once per chunk, not per job.
void WorkerPool::RunJobs(const Batch& batch) {
  for (;;) {
    const std::size_t begin = next_.fetch_add(batch.chunk, std::memory_order_relaxed);
    if (begin >= batch.count) return;
    const std::size_t end = std::min(batch.count, begin + batch.chunk);
    for (std::size_t i = begin; i < end; ++i) batch.job(batch.context, i);
  }
}

void WorkerPool::WorkerLoop() {
  std::uint64_t seen = 0;
  for (;;) {
    Batch batch;
    {
      std::unique_lock lock(mutex_);
      start_.wait(lock, [&] { return stop_ || generation_ != seen; });
      if (stop_) return;
      seen = generation_;
      // A worker waking after its call returned finds count 0 and must not touch the counter,
      // which the next call resets.
      if (batch_.count == 0) continue;
      batch = batch_;
      ++busy_;
    }
    RunJobs(batch);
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
  Batch batch{job, context, count, std::max<std::size_t>(1, count / (ThreadCount() * kChunksPerThread))};
  {
    std::lock_guard lock(mutex_);
    batch_ = batch;
    next_.store(0, std::memory_order_relaxed);
    ++generation_;
  }
  start_.notify_all();
  RunJobs(batch);
  std::unique_lock lock(mutex_);
  // Every index is handed out; wait for the workers still running theirs.
  done_.wait(lock, [&] { return busy_ == 0; });
  batch_ = Batch{};
}

}  // namespace Game
