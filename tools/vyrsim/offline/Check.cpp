#include "offline/Check.h"

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Animation/FileID.h"
#include "Animation/FileManager.h"
#include "Platform/World.h"
#include "Procedural/PGraph.h"
#include "Serialization/BlendGraphImport.h"
#include "Serialization/GltfWriter.h"
#include "Serialization/Loaders.h"
#include "Settings/Skeletons.h"
#include "Util/Paths.h"
#include "game/WorldFile.h"

namespace vyrsim {

namespace {

struct CheckArgs {
  const char* file = nullptr;
  const char* game = nullptr;
  const char* race = nullptr;
  bool json = false;
};

// FILE anywhere after the command; both options required, each once with a value.
bool ParseCheckArgs(int argc, char** argv, CheckArgs* args) {
  for (int i = 2; i < argc; ++i) {
    const bool game = std::strcmp(argv[i], "--game") == 0, race = std::strcmp(argv[i], "--race") == 0;
    if (game || race) {
      const char*& slot = game ? args->game : args->race;
      if (i + 1 >= argc || slot) return false;
      slot = argv[++i];
    } else if (std::strcmp(argv[i], "--json") == 0) {
      if (args->json) return false;
      args->json = true;
    } else if (!args->file && argv[i][0] != '-') {
      args->file = argv[i];
    } else {
      return false;
    }
  }
  return args->file && args->game && args->race;
}

std::string Quoted(std::string_view text) {
  std::string out;
  Serialization::GltfWriter::AppendJsonString(out, text);
  return out;
}

const char* TypeName(Animation::Procedural::PValueType type) {
  using Animation::Procedural::PValueType;
  switch (type) {
    case PValueType::Float: return "Float";
    case PValueType::Pose: return "Pose";
    case PValueType::UInt64: return "UInt64";
    case PValueType::String: return "String";
    case PValueType::Vector: return "Vector";
    case PValueType::Bool: return "Bool";
    case PValueType::DataObject: return "DataObject";
  }
  return "Float";
}

}  // namespace

int RunCheck(int argc, char** argv) {
  CheckArgs args;
  if (!ParseCheckArgs(argc, argv, &args)) {
    std::fprintf(stderr, "vyrsim: check needs FILE.bt --game DIR --race RACE [--json]\n");
    return 2;
  }
  // Warnings (the loader's refusal) are kept to be printed; everything else is dropped.
  auto warnings = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
  warnings->set_pattern("%v");
  auto logger = std::make_shared<spdlog::logger>("global", warnings);
  logger->set_level(spdlog::level::warn);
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
  if (Settings::IsDefaultSkeleton(skeleton)) {
    std::fprintf(stderr, "vyrsim: no skeleton for race \"%s\" in %s\n", args.race, args.game);
    return 1;
  }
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
    const std::vector<std::string> lines = warnings->last_formatted();
    std::string message = lines.empty() ? "Failed to load file." : lines.back();
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
    if (args.json)
      std::printf("{\"loads\": false, \"message\": %s}\n", Quoted(message).c_str());
    else
      std::printf("%s\n", message.c_str());
    files.StopWorker();
    return 1;
  }

  // The report as text; with --json, the same text and the graph's structure for a drawing.
  std::string text = fmt::format("{} for skeleton {} ({} joints): {} node{} in evaluation order\n", args.file,
                                 skeleton->name, skeleton->NumJoints(), graph->nodes.size(),
                                 graph->nodes.size() == 1 ? "" : "s");
  std::string nodes;
  for (size_t i = 0; i < graph->nodes.size(); ++i) {
    const auto& node = *graph->nodes[i];
    const auto* info = node.GetTypeInfo();
    const bool hasId = i < graph->fileIds.size() && graph->fileIds[i] != Animation::Procedural::PGraph::kNone;
    if (info) {
      text += fmt::format("  {} {}", i, info->typeName);
      if (hasId) text += fmt::format(" id {}", graph->fileIds[i]);
      if (i == graph->outputIndex) text += " (output)";
      if (i == graph->longestAnimationIndex) text += " (longest animation)";
      text += '\n';
    } else {
      text += fmt::format("  {} release {}\n", i, node.inputs.at(0));
    }
    nodes += fmt::format("{}{{\"index\": {}, \"type\": {}, \"id\": {}, \"valueType\": {}, \"inputs\": [", i ? ", " : "",
                         i, Quoted(info ? info->typeName : "release"),
                         hasId ? std::to_string(graph->fileIds[i]) : std::string("null"),
                         info ? Quoted(TypeName(info->outputType)) : std::string("null"));
    for (size_t k = 0; k < node.inputs.size(); ++k) {
      const std::uint64_t from = node.inputs[k];
      const bool connected = from != Animation::Procedural::PNode::kUnconnected && from < graph->nodes.size();
      const std::string_view slot = info && k < info->inputs.size() ? info->inputs[k].name : std::string_view("node");
      nodes += fmt::format("{}{{\"slot\": {}, \"from\": {}}}", k ? ", " : "", Quoted(slot),
                           connected ? std::to_string(from) : std::string("null"));
    }
    nodes += "]}";
  }
  const Animation::Procedural::PGraphInstance instance(*graph);
  std::string variables;
  if (instance.variables.empty()) {
    text += "Variables: none\n";
  } else {
    text += "Variables:\n";
    for (const auto& variable : instance.variables) {
      const double value = static_cast<double>(variable.node->GetValue(variable.data));
      text += fmt::format("  {} = {}\n", variable.name, fmt::format("{:g}", value));
      variables += fmt::format("{}{{\"name\": {}, \"default\": {}}}", variables.empty() ? "" : ", ",
                               Quoted(variable.name), std::isfinite(value) ? fmt::format("{}", value) : "0");
    }
  }
  std::vector<Animation::FileManager::LoadedFile> loaded;
  for (const auto& entry : files.GetLoadedFiles())
    if (!entry.second.expired()) loaded.push_back(entry);
  if (loaded.empty()) {
    text += "Files loaded: none\n";
  } else {
    text += "Files loaded:\n";
    for (const auto& [key, file] : loaded)
      text += fmt::format("  {}{}{} (skeleton {})\n", key.file, key.id.empty() ? "" : " animation ", key.id, key.skeleton);
  }
  text += fmt::format("Needs the game pose: {}\n", graph->usesBasePose ? "yes" : "no");
  text += fmt::format("Needs root motion: {}\n", graph->hasSpringBones ? "yes" : "no");
  if (args.json)
    std::printf("{\"loads\": true, \"output\": %zu, \"nodes\": [%s], \"variables\": [%s], \"text\": %s}\n",
                static_cast<std::size_t>(graph->outputIndex), nodes.c_str(), variables.c_str(), Quoted(text).c_str());
  else
    std::fputs(text.c_str(), stdout);
  graph.reset();
  files.StopWorker();
  return 0;
}

}  // namespace vyrsim
