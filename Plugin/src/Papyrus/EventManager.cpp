/*
 * Keeps one table of script receivers per event type and turns each sequence event into queued
 * script calls. Registrations come in from the script functions, OnEvent reads them when the graph
 * manager reports a phase or an end, and the script-reset hook empties them. The one mutex covers
 * all of these accesses.
 */
#include "Papyrus/EventManager.h"

#include <cstdint>
#include <utility>
#include <vector>

#include "Animation/GraphManager.h"
#include "Hooks/Hooks.h"

namespace Papyrus {

using RE::BSScript::Variable;

EventManager& EventManager::GetSingleton() {
  static EventManager instance;
  return instance;
}

EventManager::EventManager() {
  Animation::GraphManager::GetSingleton().AddListener(this);  // leaves any earlier source first
  Hooks::SetScriptEventsClear(&ClearRegistrationsThunk);
}

EventManager::~EventManager() {
  // Unhooked first, so that a script reset from here on no longer reaches this instance.
  Hooks::SetScriptEventsClear(nullptr);
  // Before the table goes: a send on another thread may still be running our handler.
  Detach();
}

void EventManager::ClearRegistrationsThunk() { GetSingleton().ClearRegistrations(); }

void EventManager::RegisterForEvent(RE::BSScript::IVirtualMachine* vm, RE::BSScript::StackID stackID, EventType type,
                                    const RE::BSScript::Object* receiver, const RE::BSFixedString& functionName) {
  if (receiver == nullptr) {
    if (vm != nullptr)
      vm->PostError("Cannot register a none script for an event.", stackID, RE::BSScript::ErrorSeverity::kInfo);
    return;
  }
  std::lock_guard lock(mutex_);
  // Finds the receiver's entry or makes it, so a receiver has at most one function per event type:
  // registering "A" and then "B" leaves only "B".
  Registration& entry = TableLocked(type)[receiver->GetHandle()];
  entry.scriptName = receiver->GetTypeName();
  entry.functionName = functionName;
}

void EventManager::UnregisterForEvent(EventType type, const RE::BSScript::Object* receiver) {
  if (receiver == nullptr) return;
  std::lock_guard lock(mutex_);
  TableLocked(type).erase(receiver->GetHandle());
}

void EventManager::ClearRegistrations() {
  std::lock_guard lock(mutex_);
  registrations_.clear();
}

bool EventManager::OnEvent(const Animation::SequencePhaseChangeEvent& event) {
  std::lock_guard lock(mutex_);
  const RegistrationMap& table = TableLocked(event.ended ? kSequenceEnd : kPhaseBegin);
  RE::BSScript::IVirtualMachine* vm = RE::BSScript::Internal::VirtualMachine::GetSingleton();
  if (vm == nullptr) return false;
  const RE::BSFixedString text(event.name);
  for (const auto& [handle, registration] : table) {
    // Built anew for each receiver, because the dispatch below moves the vector away.
    std::vector<Variable> arguments;
    arguments.push_back(Variable::FromReference(event.actor.get()));
    // Phase 2 beginning passes (actor, 2, text), while an end passes (actor, text).
    if (!event.ended) arguments.push_back(Variable::FromInt(static_cast<std::int32_t>(event.phase)));
    arguments.push_back(Variable::FromString(text));
    vm->DispatchMethodCall(handle, registration.scriptName, registration.functionName, std::move(arguments));
  }
  return false;
}

}  // namespace Papyrus
