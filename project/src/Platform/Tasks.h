#pragma once
// The host's main-thread task interface.

#include <functional>

namespace Host {

// Runs `task` later on the game's main thread, in posting order. Never blocks and never runs the
// task inline; a task posted while the queue drains runs next frame; after shutdown, posts are
// dropped. Thread: any.
void PostMainThreadTask(std::function<void()> task);

}  // namespace Host
