/*
 * Runs one command from start to end: parse the arguments, load the game folder and skeletons,
 * load the graph, then print what came out of it. Each stage depends on the one before, so the
 * order in RunCheck matters: the log sink must be in place before loading starts, and the
 * skeletons before the race is looked up. A failure prints one message and returns early. From the
 * moment the graph load has been tried, every exit also stops the file manager's worker, after the
 * graph has been released. Pictures are written before anything is printed about a loaded graph.
 */
#include "offline/Check.h"

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Animation/FileID.h"
#include "Animation/FileManager.h"
#include "Platform/World.h"
#include "Procedural/PGraph.h"
#include "Serialization/BlendGraphImport.h"
#include "Serialization/Loaders.h"
#include "Settings/Skeletons.h"
#include "Util/Paths.h"
#include "game/WorldFile.h"
#include "offline/GraphPicture.h"
#include "offline/Offline.h"

namespace vyrsim {

namespace {

// The strings point into argv and are not copied. Null means "not given", which ParseCheckArgs
// also uses to notice a repeated option.
struct CheckArgs {
  const char* file = nullptr;
  const char* game = nullptr;
  const char* race = nullptr;
  const char* dot = nullptr;  // write the picture as Graphviz DOT
  const char* svg = nullptr;  // ... and as SVG through Graphviz's dot
  bool json = false;          // print the description as JSON instead of the summary
};

// FILE anywhere after the command; --game and --race required, each option once with a value.
bool ParseCheckArgs(int argc, char** argv, CheckArgs* args) {
  // Starts at 2 because argv[0] is the program and argv[1] the command.
  for (int i = 2; i < argc; ++i) {
    // Points at the field the option fills, so the four options with a value share one branch;
    // null for any other word.
    const char** value = std::strcmp(argv[i], "--game") == 0   ? &args->game
                         : std::strcmp(argv[i], "--race") == 0 ? &args->race
                         : std::strcmp(argv[i], "--dot") == 0  ? &args->dot
                         : std::strcmp(argv[i], "--svg") == 0  ? &args->svg
                                                               : nullptr;
    if (value != nullptr) {
      // Refuses an option that ends the command line and one whose field is already set: in
      // "--game A --game B" the second finds game non-null.
      if (i + 1 >= argc || *value != nullptr) return false;
      *value = argv[++i];
    } else if (std::strcmp(argv[i], "--json") == 0) {
      args->json = true;
    } else if (!args->file && argv[i][0] != '-') {
      args->file = argv[i];
    } else {
      // Reached by an unknown option and by a second plain word, since file is then already taken.
      return false;
    }
  }
  return args->file && args->game && args->race;
}

void PrintLine(const std::string& line) { std::printf("%s\n", line.c_str()); }

bool WriteText(const std::filesystem::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary);
  out << text;
  // Closed before the test so that an error while flushing the last bytes also counts as a failed
  // write.
  out.close();
  if (out) return true;
  std::fprintf(stderr, "vyrsim: cannot write %s\n", file.string().c_str());
  return false;
}

// --dot and --svg; false (said on stderr) when a file cannot be written or dot is missing.
bool WritePictures(const CheckArgs& args, const GraphDescription& description) {
  if (!args.dot && !args.svg) return true;
  const std::string dot = GraphDot(description);
  // dot reads a file: the one asked for, or a temporary one beside the picture.
  const std::filesystem::path dotFile = args.dot ? std::filesystem::path(args.dot)
                                                 : std::filesystem::path(std::string(args.svg) + ".dot.tmp");
  if (!WriteText(dotFile, dot)) return false;
  bool ok = true;
  if (args.svg) {
    std::string error;
    // RenderSvg waits for dot to finish, so the temporary file can be deleted afterwards. It is
    // deleted whether or not rendering worked.
    ok = RenderSvg(dotFile, args.svg, &error);
    if (!ok) std::fprintf(stderr, "vyrsim: %s\n", error.c_str());
  }
  // Taking an error_code keeps remove from throwing; a leftover temporary file does not change the
  // result.
  std::error_code ignored;
  if (!args.dot) std::filesystem::remove(dotFile, ignored);
  return ok;
}

}  // namespace

int RunCheck(int argc, char** argv) {
  CheckArgs args;
  if (!ParseCheckArgs(argc, argv, &args)) {
    std::fprintf(stderr, "vyrsim: check needs FILE.bt --game DIR --race RACE [--dot OUT.dot] [--svg OUT.svg] [--json]\n");
    return 2;
  }
  // Warnings (the loader's refusal) are kept to be printed; everything else is dropped.
  auto warnings = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
  // Only the message text, without time or level, because it is printed as it stands.
  warnings->set_pattern("%v");
  auto logger = std::make_shared<spdlog::logger>("global", warnings);
  logger->set_level(spdlog::level::warn);
  // register_logger throws when the name is already taken, so a logger of that name has to go
  // first.
  spdlog::drop("global");
  spdlog::register_logger(logger);

  std::string error;
  const std::unique_ptr<Game::World> world = LoadWorld(args.game, &error);
  if (!world) {
    std::fprintf(stderr, "vyrsim: %s\n", error.c_str());
    return 1;
  }
  Settings::BuildDefaultSkeleton();
  Settings::LoadBaseSkeletons();
  const auto skeleton = Settings::GetSkeleton(args.race);
  // The default skeleton coming back means that the race has none of its own.
  if (Settings::IsDefaultSkeleton(skeleton)) return NoSkeletonForRace(args.race, args.game);
  const std::optional<std::filesystem::path> path = Util::ResolveDataPath(args.file);
  if (!path) {
    std::fprintf(stderr, "vyrsim: %s does not load: the path leaves the data folder\n", args.file);
    return 1;
  }
  Serialization::RegisterFileLoaders();  // "anim" and "pose" nodes load their files through the manager
  auto& files = Animation::FileManager::GetSingleton();
  // The folder the file manager would give the graph: that of its (lower-case) file ID.
  const std::string folder = Animation::FileManager::GetRelativeFolder(Animation::FileID(args.file, "").file);
  std::unique_ptr<Animation::Procedural::PGraph> graph =
      Serialization::BlendGraphImport::LoadGraph(*path, folder, args.race);
  if (!graph) {
    // The sink returns its messages oldest first, so back() is the latest one. Each ends in the
    // formatter's line break, which is stripped below because PrintLine adds its own.
    const std::vector<std::string> lines = warnings->last_formatted();
    std::string message = lines.empty() ? "Failed to load file." : lines.back();
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
    PrintLine(message);
    files.StopWorker();
    return 1;
  }

  // The description borrows the graph, so it must not be used after graph.reset().
  const GraphDescription description{graph.get(), args.file, ReadNodeValues(*path)};
  if (!WritePictures(args, description)) {
    graph.reset();
    files.StopWorker();
    return 1;
  }
  // Tested after the pictures, so --json can be combined with --dot and --svg.
  if (args.json) {
    std::fputs(GraphJson(description).c_str(), stdout);
    graph.reset();
    files.StopWorker();
    return 0;
  }
  std::printf("%s for skeleton %s (%d joints): %zu node%s in evaluation order\n", args.file, skeleton->name.c_str(),
              skeleton->NumJoints(), graph->nodes.size(), graph->nodes.size() == 1 ? "" : "s");
  for (size_t i = 0; i < graph->nodes.size(); ++i) {
    const auto& node = *graph->nodes[i];
    // A node without type info is a pose release; its first input is the position of the node
    // whose pose it releases.
    if (const auto* info = node.GetTypeInfo()) {
      // The name is printed by length, as a string view need not end in a null character.
      std::printf("  %zu %.*s", i, static_cast<int>(info->typeName.size()), info->typeName.data());
      if (i < graph->fileIds.size() && graph->fileIds[i] != Animation::Procedural::PGraph::kNone)
        std::printf(" id %llu", static_cast<unsigned long long>(graph->fileIds[i]));
      if (i == graph->outputIndex) std::printf(" (output)");
      if (i == graph->longestAnimationIndex) std::printf(" (longest animation)");
      std::printf("\n");
    } else {
      std::printf("  %zu release %llu\n", i, static_cast<unsigned long long>(node.inputs.at(0)));
    }
  }
  // The variables' values are read through an instance, since GetValue takes the data kept with
  // each of its variables.
  const Animation::Procedural::PGraphInstance instance(*graph);
  if (instance.variables.empty()) {
    PrintLine("Variables: none");
  } else {
    PrintLine("Variables:");
    for (const auto& variable : instance.variables)
      std::printf("  %s = %g\n", variable.name.c_str(), static_cast<double>(variable.node->GetValue(variable.data)));
  }
  std::vector<Animation::FileManager::LoadedFile> loaded;
  // Entries whose file is already gone are skipped. The graph is still alive here and is released
  // only after the listing.
  for (const auto& entry : files.GetLoadedFiles())
    if (!entry.second.expired()) loaded.push_back(entry);
  if (loaded.empty()) {
    PrintLine("Files loaded: none");
  } else {
    PrintLine("Files loaded:");
    for (const auto& [key, file] : loaded)
      std::printf("  %s%s%s (skeleton %s)\n", key.file.c_str(), key.id.empty() ? "" : " animation ", key.id.c_str(),
                  key.skeleton.c_str());
  }
  std::printf("Needs the game pose: %s\n", graph->usesBasePose ? "yes" : "no");
  std::printf("Needs root motion: %s\n", graph->hasSpringBones ? "yes" : "no");
  graph.reset();
  files.StopWorker();
  return 0;
}

}  // namespace vyrsim
