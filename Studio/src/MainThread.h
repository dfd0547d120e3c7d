#pragma once
// Runs work on the game's main thread and waits for its answer: the only way the studio's server
// threads reach game or plug-in state. The work is posted through the game's task queue and runs
// between frames; the caller waits at most `timeout`, so a game that has stopped running frames
// (or has shut its queue) costs a request its answer, never its thread.
//
// Thread: any thread but the main thread (which would wait for itself).

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "Platform/Tasks.h"

namespace Studio {

inline constexpr std::chrono::milliseconds kMainThreadTimeout{2000};

// `work`'s result, or nullopt when the main thread did not run it in time. Work that runs after
// the wait gave up is still run (its result dropped): keep it self-contained (capture by value).
template <class Result>
std::optional<Result> OnMainThread(std::function<Result()> work,
                                   std::chrono::milliseconds timeout = kMainThreadTimeout) {
  struct Answer {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<Result> value;
    bool finished = false;
  };
  // Destroyed with the last copy of the task: after it ran, or when the game's queue dropped it
  // unrun (a game shutting down), which then answers the waiter at once.
  struct Finish {
    std::shared_ptr<Answer> answer;
    ~Finish() {
      if (!answer) return;
      std::lock_guard lock(answer->mutex);
      answer->finished = true;
      answer->done.notify_all();
    }
  };
  auto answer = std::make_shared<Answer>();
  auto finish = std::make_shared<Finish>();
  finish->answer = answer;
  Host::PostMainThreadTask([finish, work = std::move(work)] {
    Result result = work();
    std::lock_guard lock(finish->answer->mutex);
    finish->answer->value = std::move(result);
  });
  finish.reset();
  std::unique_lock lock(answer->mutex);
  answer->done.wait_for(lock, timeout, [&] { return answer->finished; });
  return std::move(answer->value);
}

}  // namespace Studio
