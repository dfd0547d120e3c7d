/*
 * Keeps one process-wide list of listeners with their sender names and calls the matching ones in
 * turn; the mutex guards the list and the refusal switch, but is not held during the calls.
 */
#include "Platform/Messaging.h"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace Host {
namespace {

struct Registration {
  std::string sender;
  MessageListener listener;
};

struct Registry {
  std::mutex mutex;
  bool refused = false;
  std::vector<Registration> listeners;
};

Registry& GetRegistry() {
  static Registry* registry = new Registry();
  return *registry;
}

}  // namespace

bool RegisterListener(std::string_view sender, MessageListener listener) {
  if (!listener) return false;
  Registry& registry = GetRegistry();
  std::lock_guard lock(registry.mutex);
  if (registry.refused) return false;
  registry.listeners.push_back({std::string(sender), std::move(listener)});
  return true;
}

void DispatchMessage(std::string_view sender, std::uint32_t type, void* data, std::uint32_t dataLen) {
  Registry& registry = GetRegistry();
  // Listeners are copied out under the lock and called after it is released; otherwise one that
  // registers another would lock the mutex twice.
  std::vector<MessageListener> targets;
  {
    std::lock_guard lock(registry.mutex);
    for (const Registration& r : registry.listeners)
      if (r.sender == sender) targets.push_back(r.listener);
  }
  // A string_view need not end in NUL, but Message promises a terminated name.
  const std::string senderName(sender);
  for (MessageListener& listener : targets) {
    Message message{senderName.c_str(), type, dataLen, data};
    listener(&message);
  }
}

void SetListenerRegistrationRefused(bool refused) {
  Registry& registry = GetRegistry();
  std::lock_guard lock(registry.mutex);
  registry.refused = refused;
}

void ResetMessaging() {
  Registry& registry = GetRegistry();
  // Declared before the lock, so the old listeners are destroyed after the mutex is released.
  std::vector<Registration> old;
  std::lock_guard lock(registry.mutex);
  old.swap(registry.listeners);
  registry.refused = false;
}

}  // namespace Host
