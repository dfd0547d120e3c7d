/*
 * Opens the studio by running its console command, then uses the console's own output to decide
 * whether it opened. If it did, game frames run one by one against a steady clock until a flag is
 * raised, by a signal or by the quit command. The environment variables and the quit command are
 * set up before the studio starts.
 */
#include "session/StudioLoop.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "Commands/CommandFrameworkApi.h"
#include "Platform/Console.h"
#include "Platform/Modules.h"
#include "host/CommandConsole.h"
#include "session/SessionRunner.h"

namespace vyrsim {

namespace {

// A signal handler may safely write only a type like this one, so it just sets the flag and the
// loop does the rest.
volatile std::sig_atomic_t gQuit = 0;

void OnSignal(int) { gQuit = 1; }

// The game's own quit command.
void Quit(const CommandFramework::ArgumentList*, void*, CommandFramework::ConsoleInterface*) { gQuit = 1; }

}  // namespace

int RunStudio(SessionRunner& runner, CommandConsole& console, std::optional<int> port) {
  if (port) setenv("VYR_STUDIO_PORT", std::to_string(*port).c_str(), 1);
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  // The last argument 0 keeps a value the user has already set, while the port above overwrites
  // one.
  if (!ec) setenv("VYR_STUDIO_TOOL", self.c_str(), 0);
  const auto registerCommand = Host::GetModuleExportAs<CommandFramework::RegisterCommandFn>(
      Host::GetModuleHandle(CommandFramework::kModuleName), CommandFramework::kRegisterCommandExport);
  if (registerCommand != nullptr) registerCommand("qqq", &Quit);

  // This first read is dropped: it only moves the cursor past older lines, so an earlier address
  // line cannot count as success.
  std::uint64_t cursor = UINT64_MAX;
  RE::ConsoleLog::GetSingleton()->GetHistorySince(cursor);
  console.Execute("vyr studio", nullptr);
  bool opened = false;
  for (const std::string& line : RE::ConsoleLog::GetSingleton()->GetHistorySince(cursor))
    opened = opened || line.rfind("VYR Studio: http://127.0.0.1:", 0) == 0;
  std::fflush(stdout);
  if (!opened) {
    std::fprintf(stderr, "vyrsim: VYR Studio did not open\n");
    return 1;
  }
  std::fprintf(stderr, "vyrsim: the game runs until Ctrl-C (or the page's Quit)\n");

  gQuit = 0;
  std::signal(SIGINT, &OnSignal);
  std::signal(SIGTERM, &OnSignal);
  using Clock = std::chrono::steady_clock;
  const auto frame = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<float>(kStudioFrameSeconds));
  auto next = Clock::now();
  while (gQuit == 0) {
    runner.RunFrames(1, kStudioFrameSeconds);
    std::fflush(stdout);
    // Deadlines build on the previous deadline, so sleep overshoot does not add up. After a 50 ms
    // frame the deadline is about 33 ms past, and the next frames start without sleeping until it
    // is caught up.
    next += frame;
    const auto now = Clock::now();
    // A frame that took too long is not caught up in a burst; the game's time simply slips.
    if (now - next > std::chrono::milliseconds(100)) next = now;
    std::this_thread::sleep_until(next);
  }
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  std::printf("Quit.\n");
  return 0;
}

}  // namespace vyrsim
