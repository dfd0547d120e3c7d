// vyrsim: the host that stands in for the game and its script extender.

#include <cstdio>
#include <exception>
#include <filesystem>
#include <map>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "game/ExampleGame.h"
#include "offline/Check.h"
#include "offline/NodeReference.h"
#include "offline/Offline.h"
#include "offline/RigDemo.h"
#include "session/Session.h"
#include "session/SessionFile.h"

#ifndef VYRSIM_EXAMPLE_GAME
// Fallback for a build that does not define the folder; being relative, it depends on the working
// directory. The demo looks for its session beside this folder through parent_path, so the value
// must not end in a slash: "examples/game/" would give "examples/game", not "examples".
#define VYRSIM_EXAMPLE_GAME "examples/game"
#endif

namespace {
// The text is kept by hand: the options a command accepts are set by the ParseWords calls in
// RunCommand, so a change there needs one here. `out` is stdout when help was asked for and stderr
// after a mistake.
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
             "                               (port N, 0 for any free one, else $VYR_STUDIO_PORT, else 7750\n"
             "                               or a free one); the session FILE runs first; Ctrl-C or the\n"
             "                               page's Quit ends it\n"
             "  rig-demo                     sample and blend two clips on a small arm, print the pose\n"
             "  make-example DIR             write the example game folder into DIR\n"
             "  optimize FILE LEVEL|test --game DIR --race RACE\n"
             "                               rewrite FILE (relative to DIR/Data/VYR) optimized at LEVEL\n"
             "                               (0-255), or write the five test levels beside it\n"
             "  inspect FILE --game DIR --race RACE [--json]\n"
             "                               what the importer makes of FILE for the race's skeleton\n"
             "  check FILE.bt --game DIR --race RACE [--dot OUT.dot] [--svg OUT.svg] [--json]\n"
             "                               load a blend graph for the race's skeleton: the loader's\n"
             "                               message, or its evaluation order, variables and files;\n"
             "                               --dot/--svg draw the graph, --json describes it as JSON\n"
             "  nodes [--json|--markdown]    the blend-graph node types: slots, values, output, what each does\n"
             "  schema                       a JSON Schema (draft 2020-12) of .bt files\n",
             out);
}

// A command's words after the command itself: options (each at most once, each with a value
// unless it is a switch) and positional words (exactly as many as the command takes). Anything
// else is refused with one line naming it.
struct Words {
  std::map<std::string, std::string> options;  // flag -> value ("" for a switch)
  // In the order typed. ParseWords refuses a word too many but not one too few.
  std::vector<std::string> positional;
};

// Needs argv[1], the command, and reads from argv[2] on. Each refusal is printed here, so callers
// only return 2. Missing positional words are not reported, so a command that needs them tests the
// count itself. For "optimize a.glb 3 --game g --race r" the result is positional {"a.glb", "3"}
// and options {"--game": "g", "--race": "r"}.
std::optional<Words> ParseWords(int argc, char** argv, const std::set<std::string>& valued,
                                const std::set<std::string>& switches, size_t positionalCount, const char* usage) {
  Words words;
  const std::string command = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string word = argv[i];
    if (valued.count(word) || switches.count(word)) {
      // Tested before storing; otherwise the second value would silently replace the first.
      if (words.options.count(word)) {
        std::fprintf(stderr, "vyrsim: %s: %s is given twice\n", command.c_str(), word.c_str());
        return std::nullopt;
      }
      if (valued.count(word)) {
        if (i + 1 >= argc) {
          std::fprintf(stderr, "vyrsim: %s: %s needs a value\n", command.c_str(), word.c_str());
          return std::nullopt;
        }
        // Takes the next word whatever it looks like and steps over it: "--dt -1" stores "-1",
        // which ParseSeconds then refuses, and "--session --dt" takes "--dt" as the file.
        words.options[word] = argv[++i];
      } else {
        // The empty value still makes an entry, so Find returns non-null for a switch that was
        // given.
        words.options[word] = "";
      }
    } else if (word.size() > 1 && word[0] == '-') {
      std::fprintf(stderr, "vyrsim: %s: unknown option '%s' (usage: %s %s)\n", command.c_str(),
                   vyrsim::EscapeControlBytes(word).c_str(), command.c_str(), usage);
      return std::nullopt;
    } else if (words.positional.size() < positionalCount) {
      // Words that start with '-' and are longer than one character were refused above, so a lone
      // "-" lands here, while "-1" counts as an unknown option.
      words.positional.push_back(word);
    } else {
      std::fprintf(stderr, "vyrsim: %s: unexpected word '%s' (usage: %s %s)\n", command.c_str(),
                   vyrsim::EscapeControlBytes(word).c_str(), command.c_str(), usage);
      return std::nullopt;
    }
  }
  return words;
}

// Null means the flag was not given; "" means a switch, or a value typed as empty. The pointer
// leads into `words`, which must outlive its use.
const char* Find(const Words& words, const char* flag) {
  const auto it = words.options.find(flag);
  return it == words.options.end() ? nullptr : it->second.c_str();
}

// The numbers take the syntax of sessions (decimal; no hex, "nan" or "inf").
bool ParseFrames(const char* text, std::optional<int>* frames) {
  // A flag left out is a success that leaves *frames as it was, so the caller's default stands.
  if (!text) return true;
  long long value = 0;
  // The range is checked on the long long, before the cast to int. The caller's message writes the
  // upper bound out as a number, so it has to change together with kMaxSessionFrames.
  if (!vyrsim::ParseWholeText(text, 0, vyrsim::kMaxSessionFrames, &value)) return false;
  *frames = static_cast<int>(value);
  return true;
}

// Follows the contract of ParseFrames: null succeeds and changes nothing, and *seconds is written
// only after every check. 0 is accepted, "-1" is not.
bool ParseSeconds(const char* text, float* seconds) {
  if (!text) return true;
  float value = 0.f;
  if (!vyrsim::ParseDecimalText(text, &value) || value < 0.f || value > vyrsim::kMaxFrameSeconds) return false;
  *seconds = value;
  return true;
}

// Picks the command by argv[1], which must exist, and returns the process's exit status: 2 for a
// command line that is refused here, 1 when writing the example game fails, otherwise what the
// command returns. Each command parses its own words, so an option known to one is refused by
// another.
int RunCommand(int argc, char** argv) {
  const std::string command = argv[1];
  if (command == "--help" || command == "-h" || command == "help") {
    PrintUsage(stdout);
    return 0;
  }
  if (command == "demo" || command == "run") {
    const bool demo = command == "demo";
    // The demo's folder is fixed, so --game is left out of its set and "demo --game DIR" is
    // refused as an unknown option.
    std::set<std::string> valued{"--session", "--frames", "--dt", "--capture", "--render"};
    if (!demo) valued.insert("--game");
    const auto words = ParseWords(argc, argv, valued, {}, 0,
                                  demo ? "[--session FILE] [--frames N] [--dt S] [--capture OUT.glb] [--render OUT.png]"
                                       : "--game DIR [--session FILE] [--frames N] [--dt S] [--capture OUT.glb] [--render OUT.png]");
    if (!words) return 2;
    // Starts with the defaults of RunOptions; the flags given overwrite single fields.
    vyrsim::RunOptions options;
    if (!ParseFrames(Find(*words, "--frames"), &options.frames)) {
      std::fprintf(stderr, "vyrsim: --frames needs a whole number from 0 to 1000000\n");
      return 2;
    }
    if (!ParseSeconds(Find(*words, "--dt"), &options.frameSeconds)) {
      std::fprintf(stderr, "vyrsim: --dt needs a decimal number of seconds from 0 to 10\n");
      return 2;
    }
    const char* game = demo ? VYRSIM_EXAMPLE_GAME : Find(*words, "--game");
    const char* session = Find(*words, "--session");
    const char* capture = Find(*words, "--capture");
    const char* render = Find(*words, "--render");
    // Only "run" can get here with null, since the demo uses the built-in folder.
    if (!game) {
      std::fprintf(stderr, "vyrsim: run needs --game DIR\n");
      return 2;
    }
    options.gameFolder = game;
    if (demo) {
      // The demo shows what it played: a capture any glTF viewer plays and a picture of the poses.
      if (!capture) capture = "vyrsim-demo.glb";
      if (!render) render = "vyrsim-demo.png";
    }
    if (session) {
      // A session named by the user is passed on without a look at the disk, unlike the bundled
      // one, which is used only when it is there.
      options.sessionFile = session;
    } else if (demo) {
      // The bundled example session, beside the example game.
      const std::filesystem::path example = std::filesystem::path(game).parent_path() / "sessions" / "demo.session";
      // With the default folder the path is examples/sessions/demo.session. The error_code
      // overload does not throw for a file system error, so a missing or unreadable file just
      // means that the demo runs without a session.
      std::error_code ec;
      if (std::filesystem::is_regular_file(example, ec)) options.sessionFile = example;
    }
    // Still null for a "run" without the flag, which leaves the field at its default; the demo has
    // filled both in by now.
    if (capture) options.capturePath = capture;
    if (render) options.renderPath = render;
    return vyrsim::Run(options);
  }
  if (command == "studio") {
    const auto words = ParseWords(argc, argv, {"--game", "--session", "--port"}, {}, 0,
                                  "[--game DIR] [--session FILE] [--port N]");
    if (!words) return 2;
    vyrsim::RunOptions options;
    // 0 is a real choice here, any free port, so a missing flag must not be turned into 0: the
    // field then keeps its default.
    if (const char* port = Find(*words, "--port")) {
      long long value = 0;
      // 65535 is the largest 16-bit port number, so the cast to int below loses nothing.
      if (!vyrsim::ParseWholeText(port, 0, 65535, &value)) {
        std::fprintf(stderr, "vyrsim: --port needs a port number from 0 (any free one) to 65535\n");
        return 2;
      }
      options.studioPort = static_cast<int>(value);
    }
    const char* game = Find(*words, "--game");
    // Falls back to the example folder as the demo does, but its example session is not picked up:
    // without --session none is set.
    options.gameFolder = game ? game : VYRSIM_EXAMPLE_GAME;
    if (const char* session = Find(*words, "--session")) options.sessionFile = session;
    // Shares Run with "run" and "demo"; this flag is what sets the command apart.
    options.studio = true;
    return vyrsim::Run(options);
  }
  if (command == "rig-demo") {
    // Called only to refuse extra words; the parsed result is not needed.
    if (!ParseWords(argc, argv, {}, {}, 0, "")) return 2;
    return vyrsim::RunRigDemo();
  }
  if (command == "optimize") {
    const char* usage = "FILE LEVEL|test --game DIR --race RACE";
    const auto words = ParseWords(argc, argv, {"--game", "--race"}, {}, 2, usage);
    if (!words) return 2;
    const char* game = Find(*words, "--game");
    const char* race = Find(*words, "--race");
    // ParseWords has already refused a third word, so the count test catches a missing FILE or
    // LEVEL. The two flags are required as well, though ParseWords treats them as optional.
    if (words->positional.size() != 2 || !game || !race) {
      std::fprintf(stderr, "vyrsim: %s needs %s\n", command.c_str(), usage);
      return 2;
    }
    // The braces fill the fields by position, so game, race and file must stay in this order. The
    // level goes on as text because it may be the word "test".
    return vyrsim::RunOptimize({game, race, words->positional[0]}, words->positional[1]);
  }
  if (command == "inspect") {
    const char* usage = "FILE --game DIR --race RACE [--json]";
    const auto words = ParseWords(argc, argv, {"--game", "--race"}, {"--json"}, 1, usage);
    if (!words) return 2;
    const char* game = Find(*words, "--game");
    const char* race = Find(*words, "--race");
    if (words->positional.size() != 1 || !game || !race) {
      std::fprintf(stderr, "vyrsim: %s needs %s\n", command.c_str(), usage);
      return 2;
    }
    // The last field is true when the switch was typed; its stored value is "", so the test is for
    // null and not for text.
    return vyrsim::RunInspect({game, race, words->positional[0], Find(*words, "--json") != nullptr});
  }
  // This command and the next two get the whole command line, command word included, and
  // ParseWords is not run on it here.
  if (command == "check") return vyrsim::RunCheck(argc, argv);
  if (command == "nodes") return vyrsim::RunNodes(argc, argv);
  if (command == "schema") return vyrsim::RunSchema(argc, argv);
  if (command == "make-example") {
    const auto words = ParseWords(argc, argv, {}, {}, 1, "DIR");
    if (!words) return 2;
    if (words->positional.size() != 1) {
      std::fprintf(stderr, "vyrsim: make-example needs the folder to write\n");
      return 2;
    }
    std::string error;
    if (!vyrsim::WriteExampleGame(words->positional[0], &error)) {
      std::fprintf(stderr, "vyrsim: %s\n", error.c_str());
      // 1 and not 2: the command line was right, but the work failed.
      return 1;
    }
    std::printf("Wrote the example game to %s\n", words->positional[0].c_str());
    return 0;
  }
  // An unknown command shows the usage on stderr, so stdout stays empty for a script that reads
  // it.
  std::fprintf(stderr, "vyrsim: unknown command '%s'\n", vyrsim::EscapeControlBytes(command).c_str());
  PrintUsage(stderr);
  return 2;
}
}  // namespace

int main(int argc, char** argv) {
  // RunCommand reads argv[1] without a test, so a call with no command has to end here.
  if (argc < 2) {
    PrintUsage(stderr);
    return 2;
  }
  // Whatever escapes a command (an allocation that fails, a file system error) ends the run with
  // one line, as every other failure does.
  try {
    // The handlers below are tried in order. std::bad_alloc derives from std::exception, so it
    // must stand first or the general handler would take it.
    return RunCommand(argc, argv);
  } catch (const std::bad_alloc&) {
    // Writes out what the command has printed so far, so that the error line comes after it when
    // both streams go to the same place.
    std::fflush(stdout);
    // A fixed text: unlike the next handler, this one builds no string, which could need memory
    // again.
    std::fprintf(stderr, "vyrsim: out of memory\n");
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "vyrsim: %s\n", vyrsim::EscapeControlBytes(e.what()).c_str());
  } catch (...) {
    // Reached by a thrown value that does not derive from std::exception and so has no what() to
    // print.
    std::fflush(stdout);
    std::fprintf(stderr, "vyrsim: an unexpected error\n");
  }
  // The handlers all fall through to here, so an escaped exception gives 1, while a refused
  // command line gives 2.
  return 1;
}
