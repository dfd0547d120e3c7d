#include <gtest/gtest.h>

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Animation/GraphManager.h"
#include "Hooks/ClipWorld.h"
#include "Hooks/Hooks.h"
#include "Hooks/Probe.h"
#include "Json.h"
#include "Panel/Panel.h"
#include "Platform/Console.h"
#include "Platform/Modules.h"
#include "Platform/Tasks.h"
#include "Service.h"
#include "Studio.h"
#include "Timeline.h"
#include "support/TempDir.h"

namespace {

using Studio::Request;
using Studio::Response;

constexpr int kPort = 7799;
const std::string kToken(64, 'a');

Request Make(std::string method, std::string path, std::string body = {}) {
  Request request;
  request.method = std::move(method);
  request.path = std::move(path);
  request.host = "127.0.0.1:" + std::to_string(kPort);
  request.token = kToken;
  request.body = std::move(body);
  return request;
}

// The studio's request handling against a small game with the plug-in's panel connected; the
// test's thread is the game's main thread and runs its tasks while a request waits for them.
class StudioServiceTest : public test::ClipWorldTest {
 protected:
  void SetUp() override {
    ClipWorldTest::SetUp();
    ASSERT_TRUE(Hooks::InstallAll());
    Studio::ServiceConfig config;
    config.port = kPort;
    config.token = kToken;
    config.assets = assets_.Path();
    config.dataFolder = assets_.Path() / "Data" / "VYR";
    config.mainThreadTimeout = std::chrono::milliseconds(300);
    std::filesystem::create_directories(config.dataFolder / "Animations");
    std::ofstream(config.dataFolder / "Animations" / "Walk.glb") << "not a real file";
    std::ofstream(assets_.Path() / "index.html") << "<p>{{TOKEN}}</p>";
    service_ = std::make_unique<Studio::Service>(config, panel_, broadcast_);
    ASSERT_TRUE(panel_.Connect(reinterpret_cast<void*>(&Panel::Receive)));
    RE::ConsoleLog::GetSingleton()->SetExecutor([this](std::string_view line) {
      typed_.emplace_back(line);
      RE::ConsoleLog::GetSingleton()->Print("ran: " + std::string(line));
      return true;
    });
  }
  void TearDown() override {
    RE::ConsoleLog::GetSingleton()->SetExecutor({});
    ClipWorldTest::TearDown();
  }

  // Handled on a server-like thread while this (main) thread runs the game's tasks.
  Response Call(const Request& request) {
    auto answer = std::async(std::launch::async, [&] { return service_->Handle(request); });
    while (answer.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) Host::RunMainThreadTasks();
    return answer.get();
  }

  test::TempDir assets_;
  Studio::PanelMirror panel_;
  Studio::Broadcast broadcast_;
  std::unique_ptr<Studio::Service> service_;
  std::vector<std::string> typed_;
};

TEST_F(StudioServiceTest, EveryRequestNeedsTheTokenAndTheLoopbackHost) {
  struct Case {
    const char* what;
    std::string host, header, query;
    int status;
    std::string origin;  // the Origin header a browser adds ("" when none)
  };
  const std::string port = std::to_string(kPort);
  const Case cases[] = {
      {"header token", "127.0.0.1:" + port, kToken, "", 200},
      {"query token", "127.0.0.1:" + port, "", kToken, 200},
      {"localhost", "localhost:" + port, kToken, "", 200},
      {"no token", "127.0.0.1:" + port, "", "", 403},
      {"wrong token", "127.0.0.1:" + port, std::string(64, 'b'), "", 403},
      {"token prefix", "127.0.0.1:" + port, kToken.substr(0, 63), "", 403},
      {"token and more", "127.0.0.1:" + port, kToken + "a", "", 403},
      {"rebinding name", "attacker.example:" + port, kToken, "", 403},
      {"other port", "127.0.0.1:" + std::to_string(kPort + 1), kToken, "", 403},
      {"no port", "127.0.0.1", kToken, "", 403},
      {"no host", "", kToken, "", 403},
      {"the page's own origin", "127.0.0.1:" + port, kToken, "", 200, "http://127.0.0.1:" + port},
      {"the page's own origin by name", "localhost:" + port, kToken, "", 200, "http://localhost:" + port},
      {"another site's page", "127.0.0.1:" + port, kToken, "", 403, "http://attacker.example"},
      {"another port's page", "127.0.0.1:" + port, kToken, "", 403, "http://127.0.0.1:" + std::to_string(kPort + 1)},
      {"the other loopback name", "127.0.0.1:" + port, kToken, "", 403, "http://localhost:" + port},
      {"a sandboxed or file page", "127.0.0.1:" + port, "", kToken, 403, "null"},
  };
  for (const Case& c : cases) {
    Request request = Make("GET", "/");
    request.host = c.host;
    request.token = c.header;
    request.origin = c.origin;
    if (!c.query.empty()) request.params.emplace("token", c.query);
    const Response response = Call(request);
    EXPECT_EQ(response.status, c.status) << c.what;
    if (c.status == 200) {
      EXPECT_EQ(response.body, "<p>" + kToken + "</p>") << c.what << ": the page carries its token";
    }
  }
  // A refused console line never reaches the console, nor one posted by another site's page that
  // knows the token (a form's text/plain body is still a JSON object).
  Request refused = Make("POST", "/api/console", R"({"line": "vyr stop"})");
  refused.token.clear();
  EXPECT_EQ(Call(refused).status, 403);
  Request forged = Make("POST", "/api/console", R"({"line": "vyr stop"})");
  forged.token.clear();
  forged.params.emplace("token", kToken);
  forged.origin = "http://attacker.example";
  EXPECT_EQ(Call(forged).status, 403);
  EXPECT_TRUE(typed_.empty());
}

TEST_F(StudioServiceTest, MalformedRequestsGetA4xxAndChangeNothing) {
  struct Case {
    const char* method;
    const char* path;
    std::string body;
    int status;
  };
  const Case cases[] = {
      {"POST", "/api/console", "", 400},
      {"POST", "/api/console", "{", 400},
      {"POST", "/api/console", "[\"vyr stop\"]", 400},
      {"POST", "/api/console", R"({"line": 14})", 400},
      {"POST", "/api/console", R"({"line": "vyr stop\nvyr play x.glb"})", 400},
      {"POST", "/api/console", R"({"line": ")" + std::string(2000, 'x') + "\"}", 413},
      {"POST", "/api/console", "{\"line\": \"\xff\xfe\"}", 400},
      {"POST", "/api/console", R"({"line": "vyr stop"})" + std::string(Studio::kMaxBodyBytes, ' '), 413},
      {"POST", "/api/panel", R"({"kind": "explode"})", 400},
      {"POST", "/api/panel", R"({"kind": "slider", "label": "Paused"})", 400},
      {"POST", "/api/panel", R"({"kind": "text", "label": "Animation File"})", 400},
      {"POST", "/api/select", R"({"actor": "14"})", 400},
      {"POST", "/api/select", R"({"actor": 1.5})", 400},
      {"POST", "/api/select", R"({"actor": -3})", 400},
      {"POST", "/api/select", R"({"actor": 1e300})", 400},
      {"POST", "/api/variable", R"({"actor": 20})", 400},
      {"POST", "/api/variable", R"({"actor": 20, "name": "blend", "value": "high"})", 400},
      {"GET", "/api/console", "", 405},
      {"DELETE", "/api/state", "", 405},
      {"GET", "/api/nothing", "", 404},
      {"GET", "/static/../../etc/passwd", "", 404},
      {"GET", "/static/studio.js", "", 404},  // not installed in this test's asset folder
  };
  for (const Case& c : cases) {
    const Response response = Call(Make(c.method, c.path, c.body));
    EXPECT_EQ(response.status, c.status) << c.method << " " << c.path << " " << c.body.substr(0, 60);
    EXPECT_TRUE(Studio::Json::Object::Parse(response.body).has_value()) << "errors are JSON: " << response.body;
  }
  EXPECT_TRUE(typed_.empty()) << "no malformed line reached the console";
}

TEST_F(StudioServiceTest, TheConsoleRunsTypedLinesAndAnswersWithWhatTheyPrinted) {
  const Response response = Call(Make("POST", "/api/console", R"({"line": "vyr play Anims/Walk.glb 14"})"));
  ASSERT_EQ(response.status, 200) << response.body;
  EXPECT_EQ(typed_, std::vector<std::string>{"vyr play Anims/Walk.glb 14"});
  EXPECT_EQ(response.body, R"({"ran":true,"lines":["ran: vyr play Anims/Walk.glb 14"]})");
}

TEST_F(StudioServiceTest, ActorsAreFoundByFormIDAndMustHaveAGraphForThePanel) {
  auto actor = w_.Spawn(0x14, true);
  auto idle = w_.Spawn(0x15);
  auto counts = std::make_shared<test::ProbeCounts>();
  ASSERT_TRUE(Animation::GraphManager::GetSingleton().AttachGenerator(actor.get(), test::Probe(counts), 0.f));

  EXPECT_EQ(Call(Make("POST", "/api/select", R"({"actor": 57005})")).status, 404) << "unknown actor";
  EXPECT_EQ(Call(Make("POST", "/api/variable", R"({"actor": 57005, "name": "blend", "value": 1})")).status, 404);
  EXPECT_EQ(Call(Make("POST", "/api/select", R"({"actor": 21})")).status, 409) << "an actor without a graph";
  const Response selected = Call(Make("POST", "/api/select", R"({"actor": 20})"));
  ASSERT_EQ(selected.status, 200) << selected.body;
  EXPECT_NE(selected.body.find(R"x("label":"Actor: Player (00000014)")x"), std::string::npos) << selected.body;
  // An index past the actor list selects nothing: the selection stays.
  const Response beside = Call(Make("POST", "/api/panel", R"({"kind": "item", "value": 1e9})"));
  ASSERT_EQ(beside.status, 200);
  EXPECT_NE(beside.body.find(R"x("items":["Player (00000014)"],"selected":0)x"), std::string::npos) << beside.body;
  // A generator that is no blend graph has no variables.
  EXPECT_EQ(Call(Make("POST", "/api/variable", R"({"actor": 20, "name": "blend", "value": 1})")).status, 404);

  // The panel's controls act as a click would: the checkbox pauses the live generator.
  const Response paused = Call(Make("POST", "/api/panel", R"({"kind": "toggle", "label": "Paused"})"));
  ASSERT_EQ(paused.status, 200);
  EXPECT_NE(paused.body.find(R"("label":"Paused","checked":true)"), std::string::npos) << paused.body;
  const auto graph = Animation::GraphManager::GetSingleton().GetGraph(actor.get(), false);
  ASSERT_TRUE(graph);
  {
    std::lock_guard lock(graph->mutex);
    ASSERT_TRUE(graph->generator);
    EXPECT_TRUE(graph->generator->paused);
  }
  // The state lists every actor of the game.
  const Response state = Call(Make("GET", "/api/state"));
  ASSERT_EQ(state.status, 200);
  EXPECT_NE(state.body.find(R"("id":21,"name":"Actor")"), std::string::npos) << state.body;
}

TEST_F(StudioServiceTest, FilesStayInsideTheDataFolder) {
  const Response listing = Call(Make("GET", "/api/files"));
  ASSERT_EQ(listing.status, 200);
  EXPECT_EQ(listing.body, R"({"files":["Animations/Walk.glb"]})");
  std::filesystem::create_symlink("/etc/hostname", assets_.Path() / "Data" / "VYR" / "Animations" / "out.glb");
  // A link inside the folder is listed by its own name; one out of it is not listed at all.
  std::filesystem::create_symlink("Walk.glb", assets_.Path() / "Data" / "VYR" / "Animations" / "Stroll.glb");
  EXPECT_EQ(Call(Make("GET", "/api/files")).body, R"({"files":["Animations/Stroll.glb","Animations/Walk.glb"]})");
  for (const char* path : {"../../index.html", "/etc/passwd", "Animations/../../index.html", "Animations/./Walk.glb",
                           "Animations\\Walk.glb", "Animations/out.glb", "Animations/Absent.glb", ""}) {
    Request request = Make("GET", "/api/file");
    request.params.emplace("path", path);
    EXPECT_EQ(Call(request).status, 404) << path;
  }
  Request badRace = Make("GET", "/api/file");
  badRace.params.emplace("path", "Animations/Walk.glb");
  badRace.params.emplace("race", "Human Race; rm -rf");
  EXPECT_EQ(Call(badRace).status, 400);
  // Without an offline tool the file is still named, with the reason.
  Request file = Make("GET", "/api/file");
  file.params.emplace("path", "Animations/Walk.glb");
  const Response answer = Call(file);
  ASSERT_EQ(answer.status, 200);
  EXPECT_NE(answer.body.find(R"("kind":"clip","error":"no offline tool")"), std::string::npos) << answer.body;

  // The tool is handed the file's name as a file, never as one of its options; /bin/echo says
  // what it was handed.
  std::ofstream(assets_.Path() / "Data" / "VYR" / "--json.glb") << "x";
  Studio::ServiceConfig echoing = service_->Config();
  echoing.tool = "/bin/echo";
  const Studio::Service withTool(echoing, panel_, broadcast_);
  Request dashed = Make("GET", "/api/file");
  dashed.params.emplace("path", "--json.glb");
  const Response handed = withTool.Handle(dashed);
  ASSERT_EQ(handed.status, 200) << handed.body;
  EXPECT_NE(handed.body.find(R"("output":"inspect ./--json.glb --game )"), std::string::npos) << handed.body;
}

TEST_F(StudioServiceTest, AGameThatRunsNoTasksCostsARequestItsAnswerNotItsThread) {
  // Nobody runs the main thread's tasks: the request gives up with 503 after its timeout...
  EXPECT_EQ(service_->Handle(Make("GET", "/api/state")).status, 503);
  Host::RunMainThreadTasks();  // the abandoned work runs harmlessly later
  // ...and a game whose queue is shut answers at once.
  Host::ShutdownMainThreadTasks();
  EXPECT_EQ(service_->Handle(Make("GET", "/api/state")).status, 503);
  Host::OpenMainThreadTasks();
}

TEST_F(StudioServiceTest, TheTimelineMarksWhereGeneratorsStartAndStopAndPutsThePanelBack) {
  auto actor = w_.Spawn(0x14, true);
  auto other = w_.Spawn(0x15);
  auto& manager = Animation::GraphManager::GetSingleton();
  ASSERT_TRUE(manager.AttachGenerator(actor.get(), test::Probe(std::make_shared<test::ProbeCounts>()), 0.f));
  ASSERT_TRUE(manager.AttachGenerator(other.get(), test::Probe(std::make_shared<test::ProbeCounts>()), 0.f));
  // The page looks at the second actor on the files tab.
  panel_.Queue({Studio::PanelControlKind::Item, {}, 1.0, {}});
  panel_.Draw();
  panel_.Queue({Studio::PanelControlKind::Tab, {}, 1.0, {}});
  panel_.Draw();

  Studio::Timeline timeline;
  const std::string first = timeline.Sample(panel_);
  EXPECT_NE(first.find(R"x("id":20,"name":"Player (00000014)","state":"clip","ratio":0,"phase":-1,"event":"play")x"),
            std::string::npos) << first;
  EXPECT_NE(first.find(R"x("id":21,"name":"Actor (00000015)","state":"clip")x"), std::string::npos) << first;
  EXPECT_EQ(timeline.Sample(panel_).find("\"event\":\"play\""), std::string::npos) << "nothing new";
  // The page's panel is as it was: the files tab, and the second actor once it shows the actors.
  const std::vector<Studio::PanelWidget> page = panel_.Draw();
  ASSERT_FALSE(page.empty());
  EXPECT_EQ(page.front().selected, 1u);
  panel_.Queue({Studio::PanelControlKind::Tab, {}, 0.0, {}});
  for (const Studio::PanelWidget& widget : panel_.Draw()) {
    if (widget.kind == Studio::PanelWidget::Kind::List) {
      EXPECT_EQ(widget.selected, 1u);
    }
  }

  ASSERT_TRUE(manager.DetachGenerator(actor.get(), 0.f));
  for (int i = 0; i < 3; ++i) w_.world.RunFrame(1.f / 60.f);
  const std::string later = timeline.Sample(panel_);
  EXPECT_NE(later.find(R"x("id":20,"name":"","state":"no graph","ratio":null,"phase":-1,"event":"stop")x"),
            std::string::npos) << later;
}

TEST(StudioBroadcast, ReadersGetWhatTheyMissedUpToTheKeptAndCloseWakesThem) {
  Studio::Broadcast broadcast;
  std::uint64_t cursor = broadcast.Newest();
  broadcast.Publish("frame", "1");
  broadcast.Publish("console", "[\"a\"]");
  EXPECT_EQ(broadcast.Next(cursor, std::chrono::milliseconds(0)),
            (std::vector<std::string>{"event: frame\ndata: 1\n\n", "event: console\ndata: [\"a\"]\n\n"}));
  EXPECT_TRUE(broadcast.Next(cursor, std::chrono::milliseconds(0)).empty());
  // A reader far behind skips what is no longer kept.
  std::uint64_t slow = cursor;
  for (std::size_t i = 0; i < Studio::Broadcast::kKept + 10; ++i) broadcast.Publish("frame", std::to_string(i));
  const std::vector<std::string> kept = broadcast.Next(slow, std::chrono::milliseconds(0));
  ASSERT_EQ(kept.size(), Studio::Broadcast::kKept);
  EXPECT_EQ(kept.front(), "event: frame\ndata: 10\n\n");
  // Closing wakes a waiting reader at once, and nothing is published afterwards.
  std::thread closer([&] { broadcast.Close(); });
  EXPECT_TRUE(broadcast.Next(slow, std::chrono::hours(1)).empty());
  closer.join();
  broadcast.Publish("frame", "late");
  EXPECT_TRUE(broadcast.IsClosed());
  EXPECT_TRUE(broadcast.Next(slow, std::chrono::milliseconds(0)).empty());
}

TEST(StudioJson, StringsAreEscapedAndInvalidBytesReplaced) {
  EXPECT_EQ(Studio::Json::Quote("a\"b\\c\n\x01"), R"("a\"b\\c\u000a\u0001")");
  EXPECT_EQ(Studio::Json::Quote("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
  EXPECT_EQ(Studio::Json::Quote("bad\xff\xc3"), "\"bad\\ufffd\\ufffd\"");
  EXPECT_EQ(Studio::Json::Quote("\xed\xa0\x80"), "\"\\ufffd\\ufffd\\ufffd\"") << "a surrogate half is not UTF-8";
  EXPECT_TRUE(Studio::Json::Object::Parse(Studio::Json::Quote("\xff")).has_value() == false) << "a string is no object";
}

TEST(StudioToken, TokensAre64HexDigitsAndDifferEachTime) {
  const std::string a = Studio::MakeToken(), b = Studio::MakeToken();
  ASSERT_EQ(a.size(), 64u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

// The real server under load: many clients at once (pages, streams that hang up, garbage) while
// the game runs frames on the main thread. Run under ThreadSanitizer by the test command.
class StudioServerStress : public test::ClipWorldTest {};

TEST_F(StudioServerStress, ManyConcurrentRequestsWhileFramesRun) {
  ASSERT_TRUE(Hooks::InstallAll());
  auto player = w_.Spawn(0x14, true);
  auto other = w_.Spawn(0x15);
  auto counts = std::make_shared<test::ProbeCounts>();
  ASSERT_TRUE(Animation::GraphManager::GetSingleton().AttachGenerator(player.get(), test::Probe(counts), 0.f));
  // The plug-in's receiver, listed as the game's loader lists a plug-in.
  Host::LoadModule(Studio::kPluginModule, {Host::MakeExport("BetterConsoleReceiver", &Panel::Receive)});
  RE::ConsoleLog::GetSingleton()->SetExecutor([](std::string_view line) {
    RE::ConsoleLog::GetSingleton()->Print(std::string(line));
    return true;
  });
  // The port asked for is taken, by a socket that would share it (SO_REUSEPORT): the studio takes
  // another rather than share it.
  const int taken = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(taken, 0);
  const int yes = 1;
  setsockopt(taken, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
  sockaddr_in loopback{};
  loopback.sin_family = AF_INET;
  loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback), 0);
  ASSERT_EQ(listen(taken, 1), 0);
  socklen_t length = sizeof loopback;
  ASSERT_EQ(getsockname(taken, reinterpret_cast<sockaddr*>(&loopback), &length), 0);
  const int takenPort = ntohs(loopback.sin_port);
  setenv("VYR_STUDIO_PORT", std::to_string(takenPort).c_str(), 1);
  Studio::StudioApp& studio = Studio::StudioApp::Get();
  studio.Open();
  ASSERT_TRUE(studio.IsOpen());
  const std::string address = studio.Address();
  const int port = std::stoi(address.substr(address.rfind(':') + 1));
  EXPECT_NE(port, takenPort);
  close(taken);
  const std::string token = address.substr(address.find("token=") + 6);
  ASSERT_EQ(address, "http://127.0.0.1:" + std::to_string(port) + "/?token=" + token);
  studio.Open();  // a second call prints the address again and changes nothing
  EXPECT_EQ(studio.Address(), address);

  std::atomic<bool> stop{false};
  std::atomic<int> answered{0}, refused{0}, failed{0};
  const httplib::Headers headers{{"X-VYR-Token", token}};
  const auto client = [&](int which) {
    httplib::Client http("127.0.0.1", port);
    http.set_read_timeout(5, 0);
    int i = 0;
    while (!stop.load()) {
      const auto request = [&]() -> httplib::Result {
        switch ((which + i++) % 6) {
          case 0: return http.Get("/api/state", headers);
          case 1: return http.Post("/api/console", headers, R"({"line": "vyr test"})", "application/json");
          case 2: return http.Post("/api/panel", headers, R"({"kind": "toggle", "label": "Paused"})", "application/json");
          case 3: return http.Post("/api/select", headers, R"({"actor": 20})", "application/json");
          case 4: return http.Post("/api/console", headers, "{garbage", "application/json");
          default: return http.Get("/api/state");  // no token
        }
      };
      const httplib::Result result = request();
      if (!result) {
        ++failed;
        continue;
      }
      (result->status == 200 ? answered : refused)++;
    }
  };
  const auto stream = [&] {
    // A page that reads a little of the live stream, then goes away mid-stream.
    while (!stop.load()) {
      httplib::Client http("127.0.0.1", port);
      int chunks = 0;
      http.Get("/api/events", headers, [&](const char*, std::size_t) { return ++chunks < 5 && !stop.load(); });
    }
  };
  // One request of each kind first, from one client: the HTTP library is not built with
  // ThreadSanitizer, so the guards of its own function-local statics, set up by a first request,
  // are invisible to it; what the stress checks is everything after.
  {
    std::atomic<bool> warmed{false};
    std::thread warm([&] {
      httplib::Client http("127.0.0.1", port);
      http.Get("/api/state", headers);
      http.Post("/api/console", headers, "{garbage", "application/json");
      http.Get("/api/state");
      int chunks = 0;
      http.Get("/api/events", headers, [&](const char*, std::size_t) { return ++chunks < 2; });
      warmed = true;
    });
    while (!warmed.load()) w_.world.RunFrame(1.f / 60.f);
    warm.join();
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) threads.emplace_back(client, i);
  for (int i = 0; i < 2; ++i) threads.emplace_back(stream);
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  while (std::chrono::steady_clock::now() < end) w_.world.RunFrame(1.f / 60.f);
  stop = true;
  // Requests in flight need the main thread to finish.
  std::atomic<bool> joined{false};
  std::thread joiner([&] {
    for (std::thread& t : threads) t.join();
    joined = true;
  });
  while (!joined.load()) w_.world.RunFrame(1.f / 60.f);
  joiner.join();

  // The page's answers say that no other site may frame it.
  {
    std::atomic<bool> done{false};
    int status = 0;
    std::string framing;
    std::thread page([&] {
      httplib::Client http("127.0.0.1", port);
      if (const httplib::Result result = http.Get("/api/state", headers)) {
        status = result->status;
        framing = result->get_header_value("X-Frame-Options") + "; " + result->get_header_value("Content-Security-Policy");
      }
      done = true;
    });
    while (!done.load()) w_.world.RunFrame(1.f / 60.f);
    page.join();
    EXPECT_EQ(status, 200);
    EXPECT_EQ(framing, "DENY; frame-ancestors 'none'") << "no other site's page may frame the studio";
  }
  studio.Stop();
  EXPECT_FALSE(studio.IsOpen());
  EXPECT_GT(answered.load(), 20);
  EXPECT_GT(refused.load(), 5);
  EXPECT_EQ(failed.load(), 0);
  RE::ConsoleLog::GetSingleton()->SetExecutor({});
  Host::UnloadModule(Studio::kPluginModule);
}

}  // namespace
