#pragma once
// What a sequencer tells listeners about its progress: a phase began, or the sequence ended.
// The sequencer and the graph only post these (they run under a graph's mutex); the graph manager
// dispatches them on the main thread, so no listener ever runs under a graph's lock.

#include <cstddef>
#include <cstdint>
#include <string>

#include "Platform/Forms.h"

namespace Animation {

// The game session graphs belong to: a game load (GraphManager::Reset) starts a new one, and an
// event of an earlier session still waiting in the task queue is dropped, not dispatched (the
// scripts it would reach belong to the save loaded since). Thread: any.
std::uint64_t SequenceSession() noexcept;

struct SequencePhaseChangeEvent {
  bool ended = false;               // false: a phase began; true: the sequence ended
  RE::NiPointer<RE::Actor> actor;   // counted: the actor outlives the posted task
  size_t phase = 0;                 // index of the phase that began; 0 for the end event
  std::string name;                 // always empty
  std::uint64_t session = SequenceSession();  // that of the sequence's graph
};

// Posts a main-thread task that hands `event` to GraphManager::DispatchEvent. Never runs a
// listener inline and never blocks. Thread: any (typically under a graph's mutex). Defined by the
// graph manager (GraphManager.cpp).
void PostSequenceEvent(SequencePhaseChangeEvent event);

}  // namespace Animation
