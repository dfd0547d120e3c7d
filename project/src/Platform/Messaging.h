#pragma once
// The host's messaging interface: listeners registered per sender name receive that sender's
// messages (a type and optional data).

#include <cstdint>
#include <functional>
#include <string_view>

#include "Platform/Api.h"

namespace Host {

// Message types sent by the host under the sender name "SFSE".
enum MessageType : std::uint32_t {
  kPostLoad = 0,       // all plug-ins are loaded
  kPostPostLoad = 1,
  kDataLoaded = 2,     // the game's data is loaded
  kPostDataLoad = 3,
};

inline constexpr std::string_view kHostSender = "SFSE";

struct Message {
  const char* sender;    // NUL-terminated sender name
  std::uint32_t type;
  std::uint32_t dataLen;
  void* data;            // may be null
};

using MessageListener = std::function<void(Message* message)>;

// Adds `listener` for messages of `sender` (exact name). False, and nothing registered, when the
// host refuses (see SetListenerRegistrationRefused) or the listener is empty.
// Thread: main thread (plug-in load).
VYR_GAME_API bool RegisterListener(std::string_view sender, MessageListener listener);
// Calls every listener of `sender`, in registration order, on the calling thread. Listeners may
// register further listeners; those receive the next message. Thread: main thread.
VYR_GAME_API void DispatchMessage(std::string_view sender, std::uint32_t type, void* data = nullptr,
                                  std::uint32_t dataLen = 0);
// Test switch: while set, RegisterListener refuses every registration.
VYR_GAME_API void SetListenerRegistrationRefused(bool refused);
// Forgets every listener and clears the switch (a new game session; Game::World's constructor).
VYR_GAME_API void ResetMessaging();

}  // namespace Host
