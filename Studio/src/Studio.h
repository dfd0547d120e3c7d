#pragma once
// VYR Studio: the companion tool of the animation system, a web page served from inside the game
// process. Open starts it once: an HTTP server on 127.0.0.1 only (port $VYR_STUDIO_PORT, default
// kDefaultPort, any free port when that one is taken or the variable says 0), a secret token per run in its address, the
// plug-in's console panel hosted through the plug-in's panel receiver, and a task on the game's
// main thread each frame that publishes what the page streams (transforms, console lines, panel,
// timeline) while a page watches. Later calls print the address again. The server stops when the
// game shuts its task queue (it is quitting), at Stop, or at the latest when the process exits.
//
// The studio reaches the game only through the platform (actors, scene nodes, the console, the
// main-thread task queue) and the plug-in only through its exports found in the game's module
// table (the panel receiver) and the console command.
//
// Thread: Open and Stop on the main thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "Broadcast.h"
#include "PanelMirror.h"
#include "Service.h"
#include "Timeline.h"

namespace httplib {
class Server;
}

namespace Studio {

inline constexpr int kDefaultPort = 7750;
// The plug-in's module name in the game's module table, and its panel receiver.
inline constexpr const char* kPluginModule = "VyrkelSF.dll";
// Live event streams served at once; more get 503, so streams can never take every server thread.
inline constexpr int kMaxStreams = 4;

// 32 bytes from the kernel's CSPRNG (getrandom) as 64 hexadecimal digits; empty when the kernel
// gives none.
std::string MakeToken();
// The port to try first: $VYR_STUDIO_PORT when it is a number from 0 (any free port) to 65535,
// else kDefaultPort.
int ConfiguredPort();

class StudioApp {
 public:
  static StudioApp& Get();
  ~StudioApp();

  // Starts the studio (once) and prints its address to the game console and the log.
  void Open();
  // Stops the server and its streams and waits for its threads (a request waiting for the main
  // thread at most its time limit); the page's requests get no answer from then on.
  void Stop();

  bool IsOpen() const noexcept { return open_; }
  const std::string& Address() const noexcept { return address_; }

 private:
  StudioApp() = default;
  void OnFrame();
  void PostFrameTask();
  void PrintAddress() const;

  PanelMirror panel_;
  Broadcast broadcast_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::atomic<int> streams_{0};
  std::atomic<bool> stopping_{false};
  bool open_ = false;
  std::string address_;
  // Main thread only.
  std::uint64_t frame_ = 0;
  std::uint64_t consoleCursor_ = 0;
  std::string lastPanel_;
  std::string lastActors_;
  Timeline timeline_;
};

}  // namespace Studio
