#pragma once
// Relays the graph manager's sequence events to the script objects that registered for them: a
// phase began (receiver function called with the actor, the phase index and a text) or the
// sequence ended (the actor and a text). Registrations live in memory only and are cleared when
// the script machine drops its running data (loading a save, a new game).
//
// Thread: every operation from any thread under one table mutex; events arrive on the main thread
// from the graph manager's source. Lock order: the event source's lock → the table mutex → the
// script machine's call queue. Delivery only queues calls; no script code runs under the mutex.

#include <cstdint>
#include <map>
#include <mutex>
#include <unordered_map>

#include "Animation/SequenceEvents.h"
#include "Platform/FixedString.h"
#include "Platform/ScriptMachine.h"
#include "Util/Event.h"

namespace Papyrus {

class EventManager final : public Util::Event::Listener<Animation::SequencePhaseChangeEvent> {
 public:
  enum EventType : std::uint8_t { kPhaseBegin = 0, kSequenceEnd = 1 };

  struct Registration {
    RE::BSFixedString scriptName;    // the receiver's script class
    RE::BSFixedString functionName;  // called on it
  };
  using RegistrationMap = std::unordered_map<std::uint64_t, Registration>;  // by object handle

  // The one instance: created on first use (the library's static set-up makes that its load),
  // attached to the graph manager's sequence events, and handed to the script-reset hook as the
  // clearing of registrations. Detaches at destruction.
  static EventManager& GetSingleton();

  // Registers (or re-registers, replacing the function name) `receiver` for `type`. A none receiver
  // posts "Cannot register a none script for an event." to `stackID` of `vm` at the lowest
  // severity and registers nothing.
  void RegisterForEvent(RE::BSScript::IVirtualMachine* vm, RE::BSScript::StackID stackID, EventType type,
                        const RE::BSScript::Object* receiver, const RE::BSFixedString& functionName);
  // Removes `receiver`'s registration for `type`, if any; null does nothing.
  void UnregisterForEvent(EventType type, const RE::BSScript::Object* receiver);
  // Forgets every registration.
  void ClearRegistrations();

  // Queues one call per registration of the event's type on the live script machine (none: no
  // calls). Always false: stays attached.
  bool OnEvent(const Animation::SequencePhaseChangeEvent& event) override;

 private:
  EventManager();
  ~EventManager() override;

  static void ClearRegistrationsThunk();
  RegistrationMap& TableLocked(EventType type) { return registrations_[type]; }

  std::mutex mutex_;
  std::map<EventType, RegistrationMap> registrations_;  // inner tables made on first touch
};

}  // namespace Papyrus
