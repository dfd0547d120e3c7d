/*
 * Adapts script calls to the graph manager and the event manager: the natives check their
 * arguments where needed, post errors to the calling stack, convert script values and pass the
 * rest on. RegisterFunctions binds them through Bind, which gives the machine not the native
 * itself but its Guarded wrapper, so a call runs through wrapper, native and manager in turn. No
 * animation state is kept here; it belongs to the managers.
 */
#include "Papyrus/VYRScript.h"

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "Animation/FileID.h"
#include "Animation/GraphManager.h"
#include "Animation/Sequencer.h"
#include "Papyrus/EventManager.h"
#include "Util/CatchAll.h"
#include "Util/Finite.h"
#include "Util/Log.h"

namespace Papyrus::VYRScript {

namespace {

using Animation::Graph;
using Animation::Sequencer;
using RE::Actor;
using RE::BSFixedString;
using RE::BSScript::IVirtualMachine;
using RE::BSScript::Object;
using RE::BSScript::StackID;
using SequencePhaseArray = RE::BSScript::StructArray<"VYR#SequencePhase">;
// The template needs the name as a literal, so it is spelled twice; the build stops if the two
// spellings drift apart.
static_assert(SequencePhaseArray::kStructName == kSequencePhaseStruct);

Animation::GraphManager& Manager() { return Animation::GraphManager::GetSingleton(); }

// Returns void so that a native without a result can report and leave in one statement, `return
// Report(...)`.
void Report(IVirtualMachine& vm, StackID stackID, std::string_view message) {
  vm.PostError(message, stackID, RE::BSScript::ErrorSeverity::kInfo);
}

constexpr std::string_view kNoneActorPlay = "Cannot play an animation on a none actor.";
constexpr std::string_view kNotFinitePosition = "Cannot set a position that is not a finite number.";
constexpr std::string_view kNotFiniteSpeed = "Cannot set an animation speed that is not a finite number.";
constexpr std::string_view kNotFiniteValue = "Cannot set a blend graph variable to a value that is not a finite number.";

// Transition times that are not finite count as 0 seconds, at every door.
using Util::FiniteOrZero;

// One phase per element, in order; false (and `phases` left partial, for the caller to drop) on a
// none element or a struct missing a field. A field holding another type reads as 0 / 0.0 / "".
bool ConvertPhases(const SequencePhaseArray& source, std::vector<Sequencer::PhaseData>& phases) {
  phases.reserve(source.elements.size());
  for (const RE::BSScript::Struct* phase : source.elements) {
    if (phase == nullptr) return false;
    const RE::BSScript::Variable* loops = phase->Find("numLoops");
    const RE::BSScript::Variable* transition = phase->Find("transitionTime");
    const RE::BSScript::Variable* file = phase->Find("filePath");
    // All three fields are required, and one gap rejects the whole sequence, not just this phase.
    // A transition that is present but NaN is milder: it becomes 0 and the phase is kept.
    if (loops == nullptr || transition == nullptr || file == nullptr) return false;
    phases.push_back(
        {Animation::FileID(file->GetString().view(), ""), loops->GetInt(), FiniteOrZero(transition->GetFloat())});
  }
  return true;
}

void PlayAnimation(IVirtualMachine& vm, StackID stackID, Actor* actor, BSFixedString file, float transitionTime) {
  if (actor == nullptr) return Report(vm, stackID, kNoneActorPlay);
  Manager().LoadAndStartAnimation(actor, file.view(), "", FiniteOrZero(transitionTime));
}

// Plays the file as a sequence of a single phase with a loop count of 0, so it goes through
// StartSequence and not through LoadAndStartAnimation as PlayAnimation does.
void PlayAnimationOnce(IVirtualMachine& vm, StackID stackID, Actor* actor, BSFixedString file, float transitionTime) {
  if (actor == nullptr) return Report(vm, stackID, kNoneActorPlay);
  std::vector<Sequencer::PhaseData> phases;
  phases.push_back({Animation::FileID(file.view(), ""), 0, FiniteOrZero(transitionTime)});
  Manager().StartSequence(actor, std::move(phases));
}

// A none actor gives false without an error; the && keeps the manager from being called for it.
bool StopAnimation(IVirtualMachine&, StackID, Actor* actor, float transitionTime) {
  return actor != nullptr && Manager().DetachGenerator(actor, FiniteOrZero(transitionTime));
}

void SyncAnimations(IVirtualMachine& vm, StackID stackID, std::vector<Actor*> actors) {
  // Checks the whole list before the manager is called, so one none actor at the end still leaves
  // the actors before it untouched. An empty list passes this loop and goes on to SyncGraphs.
  for (const Actor* actor : actors)
    if (actor == nullptr) return Report(vm, stackID, "Cannot sync a none actor.");
  Manager().SyncGraphs(actors);
}

void StopSyncing(IVirtualMachine& vm, StackID stackID, Actor* actor) {
  if (actor == nullptr) return Report(vm, stackID, "Cannot stop syncing a none actor.");
  Manager().StopSyncing(actor);
}

void StartSequence(IVirtualMachine& vm, StackID stackID, Actor* actor, SequencePhaseArray phases, bool) {
  if (actor == nullptr) return Report(vm, stackID, "Cannot start sequence on a none actor.");
  if (phases.elements.empty()) return Report(vm, stackID, "Cannot start an empty sequence.");
  // Converted into a local list first, so the manager sees either the complete sequence or
  // nothing: if the second of three phases lacks a field, the first is dropped with the list and
  // no sequence starts.
  std::vector<Sequencer::PhaseData> converted;
  if (!ConvertPhases(phases, converted))
    return Report(vm, stackID, "One or more phases are missing struct data, cannot start sequence.");
  Manager().StartSequence(actor, std::move(converted));
}

bool AdvanceSequence(IVirtualMachine& vm, StackID stackID, Actor* actor, bool smooth) {
  if (actor == nullptr) {
    // Report gives no value, so natives with a result post the error and then return their default
    // separately.
    Report(vm, stackID, "Cannot advance sequence on a none actor.");
    return false;
  }
  return Manager().AdvanceSequence(actor, smooth);
}

bool SetSequencePhase(IVirtualMachine& vm, StackID stackID, Actor* actor, std::int32_t phase) {
  if (actor == nullptr) {
    Report(vm, stackID, "Cannot set sequence phase on a none actor.");
    return false;
  }
  // Sign-extended: a negative index becomes a huge one, out of range, and changes nothing.
  return Manager().SetSequencePhase(actor, static_cast<std::size_t>(static_cast<std::int64_t>(phase)));
}

std::int32_t GetSequencePhase(IVirtualMachine& vm, StackID stackID, Actor* actor) {
  if (actor == nullptr) {
    Report(vm, stackID, "Cannot get sequence phase for a none actor.");
    // The same -1 a script gets for an actor without a sequence; only the posted error tells the
    // two apart.
    return -1;
  }
  // No sequence is the largest size_t, which narrows to -1.
  return static_cast<std::int32_t>(Manager().GetSequencePhase(actor));
}

void SetPositionLocked(IVirtualMachine&, StackID, Actor* actor, bool locked) {
  if (actor != nullptr) Manager().SetGraphControlsPosition(actor, locked);
}

void SetActorPosition(IVirtualMachine& vm, StackID stackID, Actor* actor, float x, float y, float z) {
  // The graph holds the actor at this position every frame: a NaN would reach its transform.
  if (actor != nullptr && !Util::AllFinite(x, y, z)) return Report(vm, stackID, kNotFinitePosition);
  Manager().VisitGraph(
      actor,
      [&](Graph* graph) {
        // Stored whether or not the position is locked at the moment; SetPositionLocked handles
        // the lock separately.
        graph->lockedPosition = {x, y, z};
        return true;
      },
      false);
}

bool SetAnimationSpeed(IVirtualMachine& vm, StackID stackID, Actor* actor, float percent) {
  if (actor == nullptr) return false;
  if (!std::isfinite(percent)) {
    Report(vm, stackID, kNotFiniteSpeed);
    return false;
  }
  // Scripts count in percent, the manager in factors: 150 goes in as about 1.5, and
  // GetAnimationSpeed multiplies by 100 on the way back. Keep the two conversions in step.
  return Manager().SetAnimationSpeed(actor, percent * 0.01f);
}

float GetAnimationSpeed(IVirtualMachine&, StackID, Actor* actor) {
  return actor != nullptr ? Manager().GetAnimationSpeed(actor) * 100.f : 0.f;
}

BSFixedString GetCurrentAnimation(IVirtualMachine&, StackID, Actor* actor) {
  // Filled by the visitor through a reference, so this relies on VisitGraph running it before
  // returning. It stays empty, and the script gets an empty text, when no graph is visited or the
  // graph has no generator.
  std::string file;
  Manager().VisitGraph(
      actor,
      [&](Graph* graph) {
        if (graph->generator) file = graph->generator->GetSourceFile();
        return true;
      },
      false);
  return BSFixedString(file);
}

bool SetBlendGraphVariable(IVirtualMachine& vm, StackID stackID, Actor* actor, BSFixedString name, float value) {
  if (actor == nullptr) return false;
  if (!std::isfinite(value)) {
    Report(vm, stackID, kNotFiniteValue);
    return false;
  }
  // The view borrows from `name`, which is a by-value parameter and so lives until this call has
  // returned.
  return Manager().SetProceduralVariable(actor, name.view(), value);
}

// A none actor reads as 0 without an error, which a script cannot tell from a variable whose value
// is 0.
float GetBlendGraphVariable(IVirtualMachine&, StackID, Actor* actor, BSFixedString name) {
  return actor != nullptr ? Manager().GetProceduralVariable(actor, name.view()) : 0.f;
}

// Passes the receiver on unchecked: RegisterForEvent tests for none itself and posts the error,
// which is why it is given the machine and the stack.
void RegisterForPhaseBegin(IVirtualMachine& vm, StackID stackID, const Object* receiver, BSFixedString function) {
  EventManager::GetSingleton().RegisterForEvent(&vm, stackID, EventManager::kPhaseBegin, receiver, function);
}

void RegisterForSequenceEnd(IVirtualMachine& vm, StackID stackID, const Object* receiver, BSFixedString function) {
  EventManager::GetSingleton().RegisterForEvent(&vm, stackID, EventManager::kSequenceEnd, receiver, function);
}

// Shared by the two natives below, which differ only in the event type. The none check sits here
// because UnregisterForEvent ignores a null receiver silently. A receiver that was never
// registered is no error.
void Unregister(IVirtualMachine& vm, StackID stackID, EventManager::EventType type, const Object* receiver) {
  if (receiver == nullptr) return Report(vm, stackID, "Cannot unregister a none script.");
  EventManager::GetSingleton().UnregisterForEvent(type, receiver);
}

void UnregisterForPhaseBegin(IVirtualMachine& vm, StackID stackID, const Object* receiver) {
  Unregister(vm, stackID, EventManager::kPhaseBegin, receiver);
}

void UnregisterForSequenceEnd(IVirtualMachine& vm, StackID stackID, const Object* receiver) {
  Unregister(vm, stackID, EventManager::kSequenceEnd, receiver);
}

// The native as the machine calls it: nothing escapes into the script machine; an exception
// gives the function's default (`failure` for an Int, else the value-initialised result).
template <auto Native, int failure = 0>
struct Guarded;
// Takes the native's type apart to give Call the same result and parameters. A function that does
// not start with the machine and the stack ID matches only the undefined primary template, so
// binding it fails to compile.
template <class R, class... Args, R (*Native)(IVirtualMachine&, StackID, Args...), int failure>
struct Guarded<Native, failure> {
  static R Call(IVirtualMachine& vm, StackID stackID, Args... args) {
    // Static in a template, so each bound native has a flag of its own; atomic because worker
    // threads may run the same native at once.
    static std::atomic<bool> reported{false};
    if constexpr (std::is_void_v<R>) {
      Util::CatchAll(reported, "A script function", [&] { Native(vm, stackID, std::move(args)...); });
    } else {
      // Set before the call, so it stands if the native throws before returning. bool counts as
      // integral too: with `failure` at 0 it defaults to false, while a float gives 0.0 and a
      // string an empty one.
      R result = std::is_integral_v<R> ? static_cast<R>(failure) : R{};
      Util::CatchAll(reported, "A script function", [&] { result = Native(vm, stackID, std::move(args)...); });
      return result;
    }
  }
};

template <auto Native, int failure = 0>
void Bind(IVirtualMachine& vm, std::string_view name) {
  if (!vm.BindNativeFunction(kScriptName, name, &Guarded<Native, failure>::Call)) {
    VYR_LOG_WARN("Failed to register native function {} on script object {}.", name, kScriptName);
    return;
  }
  // Reached only after a successful bind, so a refused name is not marked.
  vm.SetCallableFromTasklets(kScriptName, name, true);
}

}  // namespace

bool RegisterFunctions(IVirtualMachine* vm) {
  if (vm == nullptr) return false;
  EventManager::GetSingleton();  // attached to the sequence events before any script can register
  // The text is the name scripts call; renaming only the C++ function changes nothing for them.
  Bind<&PlayAnimation>(*vm, "PlayAnimation");
  Bind<&PlayAnimationOnce>(*vm, "PlayAnimationOnce");
  Bind<&StopAnimation>(*vm, "StopAnimation");
  Bind<&SyncAnimations>(*vm, "SyncAnimations");
  Bind<&StopSyncing>(*vm, "StopSyncing");
  Bind<&StartSequence>(*vm, "StartSequence");
  Bind<&AdvanceSequence>(*vm, "AdvanceSequence");
  Bind<&SetSequencePhase>(*vm, "SetSequencePhase");
  // Needs its own failure value: with the default 0, an exception would look like phase 0 instead
  // of no phase.
  Bind<&GetSequencePhase, -1>(*vm, "GetSequencePhase");
  Bind<&SetPositionLocked>(*vm, "SetPositionLocked");
  Bind<&SetActorPosition>(*vm, "SetActorPosition");
  Bind<&SetAnimationSpeed>(*vm, "SetAnimationSpeed");
  Bind<&GetAnimationSpeed>(*vm, "GetAnimationSpeed");
  Bind<&GetCurrentAnimation>(*vm, "GetCurrentAnimation");
  Bind<&SetBlendGraphVariable>(*vm, "SetBlendGraphVariable");
  Bind<&GetBlendGraphVariable>(*vm, "GetBlendGraphVariable");
  Bind<&RegisterForPhaseBegin>(*vm, "RegisterForPhaseBegin");
  Bind<&RegisterForSequenceEnd>(*vm, "RegisterForSequenceEnd");
  Bind<&UnregisterForPhaseBegin>(*vm, "UnregisterForPhaseBegin");
  Bind<&UnregisterForSequenceEnd>(*vm, "UnregisterForSequenceEnd");
  return true;
}

}  // namespace Papyrus::VYRScript
