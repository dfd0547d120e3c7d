#include "Animation/Sequencer.h"

#include <utility>

#include "Animation/FileManager.h"
#include "Animation/Graph.h"
#include "Animation/SequenceEvents.h"

namespace Animation {

Sequencer::Sequencer(std::vector<PhaseData> sequence) : phases(std::move(sequence)) {}

bool Sequencer::Install(Graph& owner, std::vector<PhaseData> sequence) {
  if (sequence.empty()) return false;
  owner.DetachSequencer(false);
  owner.WithdrawPendingPlay();
  owner.sequencer = MakeOwned<Sequencer>(std::move(sequence));
  owner.sequencer->Start(owner);
  return true;
}

void Sequencer::Start(Graph& owner) {
  graph = &owner;
  SetFlag(AdvanceRequested | WaitForLoopEnd, false);
  loopsRemaining = phases[current].loopCount;
  if (loadedFile) {
    if (!TransitionToLoadedAnimation()) return;
  } else {
    RequestPhaseFile();
  }
  if (graph->HasFlag(Graph::NoActor3D)) OnGraphUnloaded();
}

void Sequencer::CancelRequest() {
  if (!HasRequestInFlight() || graph == nullptr || awaitedFile.file.empty()) return;
  FileManager::GetSingleton().CancelRequest(awaitedFile, graph->weak_from_this());
}

void Sequencer::RequestPhaseFile() {
  // Without the 3D the phase is asked for when it returns (OnGraphLoaded).
  if (graph->HasFlag(Graph::NoActor3D)) return;
  // Flags before the request: the file manager answers OnAnimationRequested inside it.
  const bool wasInFlight = HasRequestInFlight();
  SetFlag(WaitingForPhaseFile);
  if (graph->generator) graph->generator->paused = true;
  // A different file still awaited would stay queued for nobody (and a later identical request
  // would be taken for a duplicate of it): withdraw it.
  if (wasInFlight && awaitedFile != phases[current].file) CancelRequest();
  awaitedFile = phases[current].file;
  FileManager::GetSingleton().RequestAnimation(awaitedFile, graph->skeleton->name, graph->weak_from_this());
}

void Sequencer::PreloadNextPhase() {
  loadedFile.reset();
  if (current + 1 >= phases.size()) return;
  const bool wasInFlight = HasRequestInFlight();
  SetFlag(PreloadInFlight);
  if (wasInFlight && awaitedFile != phases[current + 1].file) CancelRequest();
  awaitedFile = phases[current + 1].file;
  FileManager::GetSingleton().RequestAnimation(awaitedFile, graph->skeleton->name, graph->weak_from_this());
}

bool Sequencer::TransitionToLoadedAnimation() {
  std::unique_ptr<Generator> next = loadedFile->CreateGenerator();
  if (!next) {
    // A file that plays nothing ends the sequence as a failed load does.
    EndOnFailure();
    return false;
  }
  const bool resumed = begunPhase == current;
  begunPhase = current;
  graph->StartTransition(std::move(next), resumed ? Graph::kRestartBlendSeconds : phases[current].transitionTime);
  PreloadNextPhase();
  if (!resumed) PostSequenceEvent(SequencePhaseChangeEvent{false, graph->actor, current, {}, graph->session});
  return true;
}

void Sequencer::EndOnFailure() {
  if (Generator* generator = graph->generator.get()) {
    generator->looped = false;
    generator->localTime = kLastFrameRatio;
    generator->paused = true;
  }
  graph->DetachSequencer(true);  // destroys this
}

bool Sequencer::OnAnimationLoaded(const FileID& id, std::shared_ptr<IAnimationFile> file) {
  if (!HasRequestInFlight() || id != awaitedFile) return false;
  graph->SetFlag(Graph::SequencerLoadPending, false);
  if (!file) {
    EndOnFailure();
    return true;
  }
  loadedFile = std::move(file);
  const bool phaseWaited = HasFlag(WaitingForPhaseFile);
  SetFlag(PreloadInFlight | WaitingForPhaseFile, false);
  if (phaseWaited) {
    SetFlag(AdvanceRequested | WaitForLoopEnd, false);
    // A phase restarted after its 3D came back goes on counting where it was.
    if (begunPhase != current) loopsRemaining = phases[current].loopCount;
    TransitionToLoadedAnimation();
  }
  return true;
}

void Sequencer::Step() {
  Generator* generator = graph->generator.get();
  if (generator == nullptr) return;
  // While its file loads the phase has not begun: the clip held meanwhile belongs to what played
  // before, and a wrap of it (a paused clip keeps the flag of its last advance; a short pose clip
  // wraps every frame) is none of the phase's loops.
  const bool wrapped = generator->looped && !HasFlag(WaitingForPhaseFile);
  const bool due = wrapped || (HasFlag(AdvanceRequested) && !HasFlag(WaitForLoopEnd));
  if (!due) return;
  if (loopsRemaining == 0 || HasFlag(AdvanceRequested)) {
    generator->looped = false;
    generator->localTime = kLastFrameRatio;
    SetFlag(AdvanceRequested | WaitForLoopEnd, false);
    if (current + 1 < phases.size()) {
      ++current;
      loopsRemaining = phases[current].loopCount;
      if (loadedFile)
        TransitionToLoadedAnimation();
      else
        RequestPhaseFile();
    } else {
      generator->paused = true;
      graph->DetachSequencer(true);  // destroys this
    }
    return;
  }
  if (loopsRemaining > 0) --loopsRemaining;
}

void Sequencer::SetPhase(size_t index) {
  if (index >= phases.size() || index == current) return;
  SetFlag(AdvanceRequested | WaitForLoopEnd, false);
  const bool hadNext = current + 1 < phases.size();
  const size_t oldNext = current + 1;
  current = index;
  loopsRemaining = phases[current].loopCount;
  begunPhase = SIZE_MAX;  // a jump starts its phase afresh, also one back to the phase that played
  if (loadedFile && hadNext && index == oldNext) {
    TransitionToLoadedAnimation();
    return;
  }
  // The old next phase's preload belongs to no phase now: kept, a later phase end would start it.
  loadedFile.reset();
  RequestPhaseFile();
}

void Sequencer::OnGraphUnloaded() {
  CancelRequest();  // its answer could never start now
  loadedFile.reset();
  awaitedFile = FileID();
  SetFlag(PreloadInFlight | WaitingForPhaseFile, false);
}

void Sequencer::OnGraphLoaded() {
  if (HasRequestInFlight()) return;
  RequestPhaseFile();
}

void Sequencer::RequestAdvance(bool smooth) {
  SetFlag(AdvanceRequested);
  if (smooth) SetFlag(WaitForLoopEnd);
}

}  // namespace Animation
