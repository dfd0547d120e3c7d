#pragma once
// The studio's request handling, apart from any socket: what each address answers and what it is
// allowed to do. Every request must carry the run's token (the "token" query parameter or the
// X-VYR-Token header; 403 otherwise) and a Host header naming the loopback address and the
// studio's port (403 otherwise: a page of another site reaching the port through a name that
// resolves to 127.0.0.1 is refused); a request a browser sends from a page of another origin (its
// Origin header names another site) is refused even with the token, so a token that leaked into
// another page does not let that page drive the game; bodies above kMaxBodyBytes get 413; malformed requests a 4xx
// that changes nothing.
//
// Reads and actions on the game or the plug-in run on the game's main thread (MainThread.h) and
// are answered from there; a game that does not answer in time gets 503.
//
// Addresses (all JSON unless said otherwise):
//   GET  /                   the page (HTML)
//   GET  /static/NAME        the page's scripts and styles
//   GET  /api/state          actors, panel widgets, the console's recent lines
//   GET  /api/events         server-sent events: "frame" (transforms, every frame), "console"
//                            (new lines), "panel" (widgets), "timeline" (per-actor samples),
//                            "actors" (the list, when it changes)
//   POST /api/console        {"line"}: typed into the game console; the lines it printed
//   POST /api/panel          {"kind": press|toggle|slider|text|tab|item, "label", "value", "text"}
//   POST /api/select         {"actor"}: the panel's actor list selects that actor
//   POST /api/variable       {"actor", "name", "value"}: a blend-graph variable through the panel
//   GET  /api/files          the data folder's files
//   GET  /api/file?path=P    what the offline tool says of one file (inspect or check)
//   POST /api/quit           types the game's quit command
//
// Thread: Handle from any server thread, concurrently.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "Broadcast.h"
#include "PanelMirror.h"

namespace Studio {

inline constexpr std::size_t kMaxBodyBytes = 64 * 1024;
inline constexpr std::size_t kMaxConsoleLine = 1024;

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string path;    // without the query
  std::multimap<std::string, std::string> params;
  std::string host;   // the Host header ("" when absent)
  std::string token;  // the X-VYR-Token header ("" when absent)
  std::string origin;  // the Origin header ("" when absent)
  std::string body;
};

struct Response {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
  bool stream = false;  // the event stream: the server feeds it from the broadcast
};

struct ServiceConfig {
  int port = 0;
  std::string token;
  std::filesystem::path assets;  // the page's files (index.html, studio.js, ...)
  std::filesystem::path tool;    // the offline tool (vyrsim) for file analyses; empty: none
  std::filesystem::path dataFolder;  // the game's Data/VYR
  std::chrono::milliseconds mainThreadTimeout{2000};  // how long a request waits for the game
};

class Service {
 public:
  Service(ServiceConfig config, PanelMirror& panel, Broadcast& broadcast);

  Response Handle(const Request& request) const;

  // Whether the request may be answered at all (token, Host); the reason's status otherwise.
  bool Admits(const Request& request, Response* refusal) const;
  const ServiceConfig& Config() const noexcept { return config_; }

 private:
  Response Page() const;
  Response Asset(std::string_view name) const;
  Response State() const;
  Response Console(const Request& request) const;
  Response PanelControl(const Request& request) const;
  Response Select(const Request& request) const;
  Response Variable(const Request& request) const;
  Response Files() const;
  Response File(const Request& request) const;
  Response Quit() const;

  ServiceConfig config_;
  PanelMirror& panel_;
  Broadcast& broadcast_;
};

// The error answer {"error": message}.
Response Error(int status, std::string_view message);
// A's and B's bytes equal, in time that does not depend on where they differ.
bool SameSecret(std::string_view a, std::string_view b);

}  // namespace Studio
