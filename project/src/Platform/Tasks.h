#pragma once
// The host's main-thread task interface.

#include <cstddef>
#include <functional>

#include "Platform/Api.h"

namespace Host {

// Runs `task` later on the game's main thread, in posting order. Never blocks and never runs the
// task inline; a task posted while the queue drains runs next frame; after shutdown, posts are
// dropped. Thread: any.
VYR_GAME_API void PostMainThreadTask(std::function<void()> task);

// The host's side (Game::World calls these; tests may too). Thread: main thread.
// Runs every task posted before the call, in posting order; returns how many ran. A task that
// throws is abandoned and the next one runs; a call from inside a task does nothing (0).
VYR_GAME_API std::size_t RunMainThreadTasks();
// Tasks waiting for the next drain. Thread: any.
VYR_GAME_API std::size_t PendingMainThreadTasks();
// Opens the queue (empty) for a new game session; Game::World's constructor calls it.
VYR_GAME_API void OpenMainThreadTasks();
// Closes the queue: waiting tasks are destroyed without running, later posts are dropped (the task
// is destroyed on the posting thread).
VYR_GAME_API void ShutdownMainThreadTasks();

// Work running on another thread that ends by posting a task (a plug-in's file loads), announced
// so that a host driving frames itself (the simulator) can wait for it and have its answer land at
// a fixed frame whatever the machine's speed. Begin and End pair up. Thread: any (a short lock).
VYR_GAME_API void BeginBackgroundWork();
VYR_GAME_API void EndBackgroundWork();
// Returns true once no announced work is running, false after `limitSeconds`. Thread: any but one
// that does announced work.
VYR_GAME_API bool WaitForBackgroundWork(double limitSeconds);

}  // namespace Host
