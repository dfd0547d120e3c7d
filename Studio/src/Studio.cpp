#include "Studio.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/random.h>

#include <httplib.h>
#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "Platform/Console.h"
#include "Platform/Modules.h"
#include "Platform/Tasks.h"
#include "Platform/World.h"
#include "Json.h"
#include "Scene.h"

namespace Studio {

namespace {

constexpr const char* kLoopback = "127.0.0.1";
// Frames between two panel and timeline publications (at 60 frames a second: 10 a second).
constexpr std::uint64_t kPanelStride = 6;

// The folder of this library: the page's files are installed beside it, in "VYRStudio".
std::filesystem::path LibraryFolder() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&MakeToken), &info) == 0 || info.dli_fname == nullptr) return {};
  std::error_code ec;
  const std::filesystem::path path = std::filesystem::canonical(info.dli_fname, ec);
  return ec ? std::filesystem::path() : path.parent_path();
}

std::filesystem::path FromEnvironment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::filesystem::path(value) : std::filesystem::path();
}

Request ToRequest(const httplib::Request& in) {
  Request out;
  out.method = in.method;
  out.path = in.path;
  for (const auto& [key, value] : in.params) out.params.emplace(key, value);
  out.host = in.get_header_value("Host");
  out.token = in.get_header_value("X-VYR-Token");
  out.origin = in.get_header_value("Origin");
  out.body = in.body;
  return out;
}

void Print(const std::string& line) {
  RE::ConsoleLog::GetSingleton()->Print(line);
  spdlog::info("{}", line);
}

}  // namespace

std::string MakeToken() {
  unsigned char bytes[32];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (const unsigned char b : bytes) {
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  return token;
}

int ConfiguredPort() {
  const char* text = std::getenv("VYR_STUDIO_PORT");
  if (text == nullptr || *text == '\0') return kDefaultPort;
  char* end = nullptr;
  errno = 0;
  const long port = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || port < 0 || port > 65535) return kDefaultPort;
  return static_cast<int>(port);
}

StudioApp& StudioApp::Get() {
  static StudioApp app;
  return app;
}

StudioApp::~StudioApp() { Stop(); }

void StudioApp::PrintAddress() const { Print("VYR Studio: " + address_); }

void StudioApp::Open() {
  if (open_) {
    PrintAddress();
    return;
  }
  const std::string token = MakeToken();
  if (token.empty()) {
    Print("VYR Studio cannot start: no secure random numbers for its token.");
    return;
  }
  auto server = std::make_unique<httplib::Server>();
  // Not the library's default SO_REUSEPORT, which lets another process bind the same port and
  // take a share of the connections: the port is ours alone, or taken and another is found.
  server->set_socket_options([](socket_t socket) {
    const int yes = 1;
    setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    fcntl(socket, F_SETFD, FD_CLOEXEC);
  });
  int port = ConfiguredPort();
  // Loopback only: the studio drives the game, so nothing beyond this machine may reach it.
  if (port == 0 || !server->bind_to_port(kLoopback, port)) {
    port = server->bind_to_any_port(kLoopback);
    if (port <= 0) {
      Print("VYR Studio cannot start: no free port on 127.0.0.1.");
      return;
    }
  }

  ServiceConfig config;
  config.port = port;
  config.token = token;
  config.assets = FromEnvironment("VYR_STUDIO_ASSETS");
  if (config.assets.empty()) config.assets = LibraryFolder() / "VYRStudio";
  config.tool = FromEnvironment("VYR_STUDIO_TOOL");
  if (const Game::World* world = Game::World::Get()) config.dataFolder = world->GetGameFolder() / "Data" / "VYR";
  service_ = std::make_unique<Service>(std::move(config), panel_, broadcast_);

  // The plug-in's panel, through its receiver, beside the console's own.
  const Host::ModuleHandle plugin = Host::GetModuleHandle(kPluginModule);
  if (void* receiver = reinterpret_cast<void*>(Host::GetModuleExport(plugin, "BetterConsoleReceiver"));
      receiver == nullptr || !panel_.Connect(receiver))
    spdlog::warn("VYR Studio: the plug-in's panel is not available");

  server->set_payload_max_length(kMaxBodyBytes);
  server->set_read_timeout(5, 0);
  server->set_write_timeout(5, 0);
  server->set_keep_alive_max_count(100);
  // Short, so that stopping never waits long for an idle connection.
  server->set_keep_alive_timeout(1);
  server->new_task_queue = [] { return new httplib::ThreadPool(kMaxStreams + 8); };
  const auto handle = [this](const httplib::Request& in, httplib::Response& out) {
    const Request request = ToRequest(in);
    Response response = service_->Handle(request);
    out.set_header("Cache-Control", "no-store");
    out.set_header("Referrer-Policy", "no-referrer");  // the address holds the token
    out.set_header("X-Content-Type-Options", "nosniff");
    // No page of another site may frame the studio and lead the user's clicks on it.
    out.set_header("X-Frame-Options", "DENY");
    out.set_header("Content-Security-Policy", "frame-ancestors 'none'");
    if (!response.stream) {
      out.status = response.status;
      out.set_content(response.body, response.contentType.c_str());
      return;
    }
    if (streams_.fetch_add(1) >= kMaxStreams) {
      streams_.fetch_sub(1);
      const Response busy = Error(503, "too many live streams");
      out.status = busy.status;
      out.set_content(busy.body, "application/json");
      return;
    }
    auto cursor = std::make_shared<std::uint64_t>(broadcast_.Newest());
    out.set_chunked_content_provider(
        "text/event-stream",
        [this, cursor](std::size_t, httplib::DataSink& sink) {
          if (stopping_.load()) return false;
          const std::vector<std::string> events = broadcast_.Next(*cursor, std::chrono::milliseconds(250));
          if (stopping_.load() || !sink.is_writable()) return false;
          if (events.empty()) return sink.write(": idle\n\n", 8);  // finds a page that went away
          for (const std::string& event : events)
            if (!sink.write(event.data(), event.size())) return false;
          return true;
        },
        [this](bool) { streams_.fetch_sub(1); });
  };
  server->Get(".*", handle);
  server->Post(".*", handle);
  server->Put(".*", handle);
  server->Delete(".*", handle);

  server_ = std::move(server);
  httplib::Server* listening = server_.get();
  thread_ = std::thread([listening] { listening->listen_after_bind(); });
  open_ = true;
  address_ = "http://127.0.0.1:" + std::to_string(port) + "/?token=" + token;
  PrintAddress();
  PostFrameTask();
}

void StudioApp::PostFrameTask() {
  // A task the game drops without running it means the game has shut its queue: it is quitting.
  // The server stops then, while the game's process and its libraries are whole.
  struct Ticket {
    StudioApp* app = nullptr;
    bool ran = false;
    ~Ticket() {
      if (app != nullptr && !ran) app->Stop();
    }
  };
  auto ticket = std::make_shared<Ticket>();
  ticket->app = this;
  Host::PostMainThreadTask([ticket] {
    ticket->ran = true;
    ticket->app->OnFrame();
  });
}

void StudioApp::OnFrame() {
  if (stopping_.load()) return;
  ++frame_;
  if (streams_.load() > 0) {
    broadcast_.Publish("frame", SnapshotScene(frame_));
    std::vector<std::string> lines = RE::ConsoleLog::GetSingleton()->GetHistorySince(consoleCursor_);
    if (!lines.empty()) {
      std::string out = "[";
      for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += ',';
        Json::AppendString(out, lines[i]);
      }
      broadcast_.Publish("console", out + "]");
    }
    if (frame_ % kPanelStride == 0) {
      std::string actors = ListActors();
      if (actors != lastActors_) {
        broadcast_.Publish("actors", actors);
        lastActors_ = std::move(actors);
      }
    }
    if (frame_ % kPanelStride == 0 && panel_.IsConnected()) {
      broadcast_.Publish("timeline", timeline_.Sample(panel_));
      std::string panel = PanelMirror::ToJson(panel_.Draw());
      if (panel != lastPanel_) {
        broadcast_.Publish("panel", panel);
        lastPanel_ = std::move(panel);
      }
    }
  } else {
    // Nothing watches: only keep the console cursor current, so a page sees new lines only.
    std::uint64_t next = UINT64_MAX;
    RE::ConsoleLog::GetSingleton()->GetHistorySince(next);
    consoleCursor_ = next;
    lastPanel_.clear();
    lastActors_.clear();
  }
  // Runs again next frame (a task posted while the queue drains waits for the next drain).
  PostFrameTask();
}

void StudioApp::Stop() {
  if (!open_) return;
  stopping_.store(true);
  broadcast_.Close();
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
  open_ = false;
}

}  // namespace Studio
