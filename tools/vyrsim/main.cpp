// vyrsim: the host that stands in for the game and its script extender.

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "game/ExampleGame.h"
#include "offline/Check.h"
#include "offline/Offline.h"
#include "offline/RigDemo.h"
#include "session/Session.h"

#ifndef VYRSIM_EXAMPLE_GAME
#define VYRSIM_EXAMPLE_GAME "examples/game"
#endif

namespace {
void PrintUsage(std::FILE* out) {
  std::fputs("usage: vyrsim <command> [options]\n"
             "commands:\n"
             "  run --game DIR [--session FILE] [--frames N] [--dt S] [--capture OUT.glb] [--render OUT.png]\n"
             "                               load the plug-in into the game folder DIR (its world.json) and\n"
             "                               run the session FILE (see the README), or N frames (default 60)\n"
             "                               of S seconds (default 1/60); --capture records the actors'\n"
             "                               poses as a glTF animation, --render draws them as a picture\n"
             "  demo [--session FILE] [options of run]\n"
             "                               the same with the bundled example game (and, without\n"
             "                               --session, its example session); writes vyrsim-demo.glb\n"
             "                               and vyrsim-demo.png unless --capture/--render say where\n"
             "  studio [--game DIR] [--session FILE] [--port N]\n"
             "                               run the game (default: the bundled example) in real time with\n"
             "                               VYR Studio open: a page in the browser at the address it prints\n"
             "                               (port N, else $VYR_STUDIO_PORT, else 7750 or a free one);\n"
             "                               the session FILE runs first; Ctrl-C or the page's Quit ends it\n"
             "  rig-demo                     sample and blend two clips on a small arm, print the pose\n"
             "  make-example DIR             write the example game folder into DIR\n"
             "  optimize FILE LEVEL|test --game DIR --race RACE\n"
             "                               rewrite FILE (relative to DIR/Data/VYR) optimized at LEVEL\n"
             "                               (0-255), or write the five test levels beside it\n"
             "  inspect FILE --game DIR --race RACE [--json]\n"
             "                               what the importer makes of FILE for the race's skeleton\n"
             "  check FILE.bt --game DIR --race RACE [--json]\n"
             "                               load a blend graph for the race's skeleton: the loader's\n"
             "                               message, or its evaluation order, variables and files\n",
             out);
}

// The value after `flag`, or null. Fails the parse (sets `bad`) when the flag has no value.
const char* Option(int argc, char** argv, const char* flag, bool* bad) {
  for (int i = 2; i < argc; ++i)
    if (std::strcmp(argv[i], flag) == 0) {
      if (i + 1 >= argc) *bad = true;
      return i + 1 < argc ? argv[i + 1] : nullptr;
    }
  return nullptr;
}

bool ParseFrames(const char* text, std::optional<int>* frames) {
  if (!text) return true;
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || errno || value < 0 || value > vyrsim::kMaxSessionFrames) return false;
  *frames = static_cast<int>(value);
  return true;
}

bool ParseSeconds(const char* text, float* seconds) {
  if (!text) return true;
  char* end = nullptr;
  const float value = std::strtof(text, &end);
  if (end == text || *end != '\0' || !std::isfinite(value) || value < 0.f || value > vyrsim::kMaxFrameSeconds)
    return false;
  *seconds = value;
  return true;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    PrintUsage(stderr);
    return 2;
  }
  const std::string command = argv[1];
  if (command == "--help" || command == "-h" || command == "help") {
    PrintUsage(stdout);
    return 0;
  }
  bool bad = false;
  if (command == "demo" || command == "run") {
    vyrsim::RunOptions options;
    if (!ParseFrames(Option(argc, argv, "--frames", &bad), &options.frames) || bad) {
      std::fprintf(stderr, "vyrsim: --frames needs a whole number from 0 to 1000000\n");
      return 2;
    }
    if (!ParseSeconds(Option(argc, argv, "--dt", &bad), &options.frameSeconds) || bad) {
      std::fprintf(stderr, "vyrsim: --dt needs a number of seconds from 0 to 10\n");
      return 2;
    }
    const char* game = command == "demo" ? VYRSIM_EXAMPLE_GAME : Option(argc, argv, "--game", &bad);
    const char* session = Option(argc, argv, "--session", &bad);
    const char* capture = Option(argc, argv, "--capture", &bad);
    const char* render = Option(argc, argv, "--render", &bad);
    if (!game || bad) {
      std::fprintf(stderr, "vyrsim: %s\n", !game ? "run needs --game DIR" : "--session, --capture and --render need a file");
      return 2;
    }
    options.gameFolder = game;
    if (command == "demo") {
      // The demo shows what it played: a capture any glTF viewer plays and a picture of the poses.
      if (!capture) capture = "vyrsim-demo.glb";
      if (!render) render = "vyrsim-demo.png";
    }
    if (session) {
      options.sessionFile = session;
    } else if (command == "demo") {
      // The bundled example session, beside the example game.
      const std::filesystem::path demo = std::filesystem::path(game).parent_path() / "sessions" / "demo.session";
      std::error_code ec;
      if (std::filesystem::is_regular_file(demo, ec)) options.sessionFile = demo;
    }
    if (capture) options.capturePath = capture;
    if (render) options.renderPath = render;
    return vyrsim::Run(options);
  }
  if (command == "studio") {
    vyrsim::RunOptions options;
    const char* game = Option(argc, argv, "--game", &bad);
    const char* session = Option(argc, argv, "--session", &bad);
    const char* port = Option(argc, argv, "--port", &bad);
    if (bad) {
      std::fprintf(stderr, "vyrsim: --game, --session and --port need a value\n");
      return 2;
    }
    if (port) {
      char* end = nullptr;
      errno = 0;
      const long value = std::strtol(port, &end, 10);
      if (end == port || *end != '\0' || errno || value < 0 || value > 65535) {
        std::fprintf(stderr, "vyrsim: --port needs a port number from 0 (any free one) to 65535\n");
        return 2;
      }
      options.studioPort = static_cast<int>(value);
    }
    options.gameFolder = game ? game : VYRSIM_EXAMPLE_GAME;
    if (session) options.sessionFile = session;
    options.studio = true;
    return vyrsim::Run(options);
  }
  if (command == "rig-demo") return vyrsim::RunRigDemo();
  if (command == "optimize") {
    const char* game = Option(argc, argv, "--game", &bad);
    const char* race = Option(argc, argv, "--race", &bad);
    if (argc < 4 || !game || !race || bad) {
      std::fprintf(stderr, "vyrsim: optimize needs FILE LEVEL|test --game DIR --race RACE\n");
      return 2;
    }
    return vyrsim::RunOptimize({game, race, argv[2]}, argv[3]);
  }
  if (command == "inspect") {
    const char* game = Option(argc, argv, "--game", &bad);
    const char* race = Option(argc, argv, "--race", &bad);
    if (argc < 3 || !game || !race || bad) {
      std::fprintf(stderr, "vyrsim: inspect needs FILE --game DIR --race RACE [--json]\n");
      return 2;
    }
    bool json = false;
    for (int i = 3; i < argc; ++i) json = json || std::strcmp(argv[i], "--json") == 0;
    return vyrsim::RunInspect({game, race, argv[2], json});
  }
  if (command == "check") return vyrsim::RunCheck(argc, argv);
  if (command == "make-example") {
    if (argc != 3) {
      std::fprintf(stderr, "vyrsim: make-example needs the folder to write\n");
      return 2;
    }
    std::string error;
    if (!vyrsim::WriteExampleGame(argv[2], &error)) {
      std::fprintf(stderr, "vyrsim: %s\n", error.c_str());
      return 1;
    }
    std::printf("Wrote the example game to %s\n", argv[2]);
    return 0;
  }
  std::fprintf(stderr, "vyrsim: unknown command '%s'\n", command.c_str());
  PrintUsage(stderr);
  return 2;
}
