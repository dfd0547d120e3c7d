#pragma once
// Plays a list of animation files on one actor, one after the other. Each phase names a file, how
// many extra loops its clip plays and how long the blend into it lasts. While a phase plays, the
// next phase's file is preloaded so the change is an immediate blend; without the preload the
// current clip holds its last frame (paused) until the file arrives.
//
// Owned by exactly one Graph (Graph::sequencer), which drives it from Update and offers it the
// files that arrive. Thread: every member runs with the owning graph's `mutex` held. Events are
// only posted (PostSequenceEvent), never dispatched here, so no listener runs under a graph lock.
// A member that ends the sequence (Step, SetPhase, OnAnimationLoaded) destroys the sequencer
// through Graph::DetachSequencer before it returns: the caller must not touch it afterwards.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "Animation/FileID.h"
#include "Animation/IAnimationFile.h"

namespace Animation {

class Graph;

class Sequencer {
 public:
  struct PhaseData {
    FileID file;                 // the phase's animation file
    int32_t loopCount = 0;       // extra loops before the phase ends: 0 plays once, negative loops until advanced
    float transitionTime = 1.f;  // seconds of blend into this phase
  };

  // Bits of `flags`.
  enum SequencerFlags : uint8_t {
    AdvanceRequested = 0x01,     // a script asked for the next phase
    WaitForLoopEnd = 0x02,       // with AdvanceRequested: change at the end of the current loop
    PreloadInFlight = 0x04,      // the next phase's file has been requested
    WaitingForPhaseFile = 0x08,  // the current phase cannot start before its requested file arrives
  };

  // Clip time shown when a phase ends: the last frame, just short of the wrap to 0.
  static constexpr float kLastFrameRatio = 0.99999988f;

  // Takes the phases (at least one; see Install); `current` = 0, nothing requested yet.
  explicit Sequencer(std::vector<PhaseData> sequence);
  Sequencer(const Sequencer&) = delete;
  Sequencer& operator=(const Sequencer&) = delete;

  // Installs a new sequencer on `owner` and starts it. Only the latest request counts: a previous
  // sequencer is dropped (its request withdrawn, its end announced) and a single play still
  // awaited is withdrawn. An empty `sequence` does nothing (false).
  static bool Install(Graph& owner, std::vector<PhaseData> sequence);

  // Called once the graph owns it: requests the current phase's file (or starts a loaded one).
  void Start(Graph& owner);
  // Per frame, after the graph's generator advanced (needs a generator): counts loops, ends the
  // phase at the end of its last loop or on an advance request, and the whole sequence after the
  // last phase (DetachSequencer with the one-second return to the game's animation).
  void Step();
  // Jumps to phase `index`; an index ≥ the number of phases or the current one changes nothing.
  void SetPhase(size_t index);
  // The file manager delivered `id` (null `file` = failed load). True when it was the awaited file
  // of a request in flight (the graph then does nothing more with it). A failed phase file ends
  // the sequence; the current phase's file starts at once; a preloaded one is kept for later.
  bool OnAnimationLoaded(const FileID& id, std::shared_ptr<IAnimationFile> file);
  // The actor lost its 3D: forgets the loaded and awaited files; phase and loop count stay.
  void OnGraphUnloaded();
  // The actor's 3D is back: the current phase's file is requested again. A phase that had begun
  // restarts with the graph's restart blend and keeps its loop count, without a second
  // phase-begin event; one that had not begun starts as it would have.
  void OnGraphLoaded();
  // The next phase is wanted: at once, or with `smooth` at the end of the current loop.
  void RequestAdvance(bool smooth);
  // Withdraws the request in flight from the file manager (before the sequencer is dropped).
  void CancelRequest();

  bool HasRequestInFlight() const { return HasFlag(PreloadInFlight | WaitingForPhaseFile); }
  bool HasFlag(uint8_t flag) const { return (flags & flag) != 0; }
  void SetFlag(uint8_t flag, bool on = true) { flags = on ? uint8_t(flags | flag) : uint8_t(flags & ~flag); }
  // Position of `current` in `phases`.
  size_t CurrentPhase() const { return current; }

  // Steps of the algorithm; public for tests. TransitionToLoadedAnimation returns false when the
  // loaded file played nothing and the sequence ended (the sequencer is gone).
  bool TransitionToLoadedAnimation();
  void RequestPhaseFile();
  void PreloadNextPhase();

  // ---- Fields (guarded by the owning graph's mutex)
  uint8_t flags = 0;
  int32_t loopsRemaining = 0;
  size_t current = 0;
  std::vector<PhaseData> phases;
  Graph* graph = nullptr;                    // the owner; not owning
  std::shared_ptr<IAnimationFile> loadedFile;  // arrived and ready: the next phase's, or the current one's
  FileID awaitedFile;                        // the file of the request in flight
  size_t begunPhase = SIZE_MAX;              // the phase whose start was announced last, SIZE_MAX none

 private:
  // The sequence cannot go on (a failed or empty file): hold the last frame and end it.
  void EndOnFailure();
};

}  // namespace Animation
