/*
 * Two offline commands that share one start: silence the log, load the world and skeletons, then
 * look up the race's skeleton and stop with exit code 1 if only the default one comes back. The
 * optimize path resolves the file and hands it to the exporter, which reports through a print
 * callback. The inspect path parses the file once, converts or merely checks its animations in
 * file order, gathers the results, and then prints them as one JSON object or as text. Facts are
 * complete before printing starts, so both output forms describe the same results.
 */
#include "offline/Offline.h"

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "Platform/World.h"
#include "Serialization/GLTFExport.h"
#include "Serialization/GLTFImport.h"
#include "Serialization/GltfWriter.h"
#include "Settings/Skeletons.h"
#include "Util/Paths.h"
#include "game/WorldFile.h"
#include "session/SessionRunner.h"

namespace vyrsim {

namespace {
// The world and the registered skeletons of the game folder; null (after printing why) on failure.
std::unique_ptr<Game::World> LoadGame(const std::filesystem::path& gameFolder) {
  // The old logger has to be dropped first, because spdlog refuses to register a second logger
  // under a name in use. The null sink keeps messages sent to "global" out of the tool's own
  // output, which may be JSON.
  spdlog::drop("global");
  spdlog::register_logger(std::make_shared<spdlog::logger>("global", std::make_shared<spdlog::sinks::null_sink_mt>()));
  std::string error;
  std::unique_ptr<Game::World> world = LoadWorld(gameFolder, &error);
  if (!world) {
    std::fprintf(stderr, "vyrsim: %s\n", error.c_str());
    return nullptr;
  }
  // The default skeleton doubles as the "no match" marker: callers test the result of GetSkeleton
  // with IsDefaultSkeleton, not for null.
  Settings::BuildDefaultSkeleton();
  Settings::LoadBaseSkeletons();
  return world;
}

// A string_view need not end in a zero byte, so the length is passed as the precision. RunOptimize
// also hands this function to the exporter as its message callback.
void PrintLine(std::string_view line) { std::printf("%.*s\n", static_cast<int>(line.size()), line.data()); }
}  // namespace

int RunOptimize(const OfflineArgs& args, const std::string& level) {
  const std::unique_ptr<Game::World> world = LoadGame(args.gameFolder);
  if (!world) return 1;
  const auto skeleton = Settings::GetSkeleton(args.race);
  if (Settings::IsDefaultSkeleton(skeleton)) {
    PrintLine("No skeleton for provided actor.");
    return 1;
  }
  // Stays false when the path does not resolve, so that case shares the exit code of a failed
  // optimize. "Done." is printed either way; only the exit code tells the two apart.
  bool written = false;
  if (const std::optional<std::filesystem::path> source = Util::ResolveDataPath(args.file)) {
    written = Serialization::GLTFExport::Optimize(*source, Serialization::GLTFExport::OptimizeMode::FromWord(level),
                                                  *skeleton, PrintLine);
  } else {
    PrintLine("Failed to load file.");
  }
  PrintLine("Done.");
  return written ? 0 : 1;
}

namespace {
namespace Import = Serialization::GLTFImport;

const char* PathName(Serialization::Gltf::TargetPath path) {
  switch (path) {
    case Serialization::Gltf::TargetPath::Translation: return "translation";
    case Serialization::Gltf::TargetPath::Rotation: return "rotation";
    case Serialization::Gltf::TargetPath::Scale: return "scale";
    case Serialization::Gltf::TargetPath::Weights: return "weights";
    default: return "other";
  }
}

// The result already includes its surrounding quotes, so format strings place it without adding
// any. The text report uses it too, for the names of unmatched nodes.
std::string Quoted(std::string_view text) {
  std::string out;
  Serialization::GltfWriter::AppendJsonString(out, text);
  return out;
}

// What one animation yielded, kept until printing. The durations and runtimeBytes stay zero unless
// a clip was built; loadMilliseconds is also set when a conversion fails, and stays zero only for
// a checkedOnly entry.
struct AnimationFacts {
  std::string name;
  Import::ImportReport report;
  bool converted = false;
  bool checkedOnly = false;  // past the key budget: reported, not converted
  float duration = 0.f, faceDuration = 0.f;
  size_t runtimeBytes = 0;
  double loadMilliseconds = 0.0;
};
}  // namespace

// Returns the exit code as well as printing, so that a command can end with `return
// NoSkeletonForRace(...)`.
int NoSkeletonForRace(const std::string& race, const std::filesystem::path& gameFolder) {
  std::fprintf(stderr, "vyrsim: no skeleton for race \"%s\" in %s: %s\n", race.c_str(), gameFolder.string().c_str(),
               NoSkeletonFileReason(race).c_str());
  return 1;
}

int RunInspect(const OfflineArgs& args) {
  const std::unique_ptr<Game::World> world = LoadGame(args.gameFolder);
  if (!world) return 1;
  const auto skeleton = Settings::GetSkeleton(args.race);
  if (Settings::IsDefaultSkeleton(skeleton)) return NoSkeletonForRace(args.race, args.gameFolder);
  const std::optional<std::filesystem::path> path = Util::ResolveDataPath(args.file);
  // Prints the reason to stderr and yields exit code 1. It serves failures of the file as a whole;
  // a failing animation is reported in its own entry instead.
  const auto fail = [&](const std::string& why) {
    std::fprintf(stderr, "vyrsim: %s does not load: %s\n", args.file.c_str(), why.c_str());
    return 1;
  };
  if (!path) return fail("the path leaves the data folder");
  const auto start = std::chrono::steady_clock::now();
  std::string why;
  const std::unique_ptr<Import::GltfAssetData> asset = Import::LoadGltfAsset(*path, &why);
  if (!asset) return fail(why.empty() ? "it cannot be parsed" : why);
  const auto parsed = std::chrono::steady_clock::now();
  const auto& document = asset->asset;
  // This check guarantees at least one entry in facts, which both facts.front() calls below depend
  // on.
  if (document.animations.empty()) return fail("it has no animation");

  const Rig::Skeleton& rig = *skeleton->data;
  // A channel may name no node, or one past the end of the node list; both give an empty name
  // instead of an out-of-range read.
  const auto nodeName = [&](std::optional<uint32_t> node) -> std::string {
    return node && *node < document.nodes.size() ? document.nodes[*node].name : std::string();
  };
  // Each animation converts as a play of it would, until the keys converted pass what one import
  // may hold; the rest are checked channel by channel without building, so that a file of many
  // large animations costs about what its largest import would.
  std::vector<AnimationFacts> facts;
  size_t convertedKeys = 0;
  for (const auto& animation : document.animations) {
    AnimationFacts f;
    f.name = animation.name;
    // The first animation is converted whatever its size, since facts is still empty then. The
    // budget is tested before a conversion, not during it: if the first animation holds 60% of the
    // budget and the second 50%, both convert, and the third is only checked.
    if (!facts.empty() && convertedKeys >= Import::kMaxImportKeys) {
      f.checkedOnly = true;
      // Here converted holds the verdict of the check, so "loads" and the exit code mean the same
      // for checked and converted entries.
      f.converted = Import::CheckAnimation(*asset, animation, *skeleton, f.report);
      facts.push_back(std::move(f));
      continue;
    }
    const auto convertStart = std::chrono::steady_clock::now();
    const auto clip = Import::ConvertAnimation(*asset, animation, *skeleton, &f.report);
    const auto end = std::chrono::steady_clock::now();
    // The parse happened once, but its time is added to each conversion, because playing any one
    // animation would pay for both. The integer division cuts to whole microseconds: 1,234,567 ns
    // becomes 1234, then 1.234 ms.
    f.loadMilliseconds =
        static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(end - convertStart + (parsed - start)).count() /
                            1000) / 1000.0;
    // Keys count toward the budget even when the conversion gave no clip, since reading them cost
    // time all the same.
    for (const auto& ch : f.report.channels) convertedKeys += ch.keys;
    if (clip) {
      f.converted = true;
      f.duration = clip->GetDuration();
      f.faceDuration = clip->faceData ? clip->faceData->duration : 0.f;
      f.runtimeBytes = static_cast<size_t>(clip->GetMemoryUsage());
    }
    facts.push_back(std::move(f));
  }
  const auto& faceNames = Import::GetFaceMorphNames();

  if (args.json) {
    // Doubled braces are fmt's escape for literal ones. The object opened here is closed after the
    // loop over the animations.
    std::string out = fmt::format("{{\"file\": {}, \"skeleton\": {}, \"joints\": {}, \"animations\": [", Quoted(args.file),
                                  Quoted(skeleton->name), rig.NumJoints());
    for (size_t a = 0; a < facts.size(); ++a) {
      const AnimationFacts& f = facts[a];
      // An animation without a failure carries an empty string here, while a channel that was not
      // skipped carries null in "skipped".
      out += fmt::format("{}{{\"name\": {}, \"loads\": {}, \"checkedOnly\": {}, \"failure\": {}, \"duration\": {}, "
                         "\"faceDuration\": {}, \"runtimeBytes\": {}, \"loadMilliseconds\": {}, \"channels\": [",
                         a ? ", " : "", Quoted(f.name), f.converted ? "true" : "false", f.checkedOnly ? "true" : "false",
                         Quoted(f.report.failure), f.duration, f.faceDuration, f.runtimeBytes, f.loadMilliseconds);
      for (size_t c = 0; c < f.report.channels.size(); ++c) {
        const auto& ch = f.report.channels[c];
        std::string faces;
        for (size_t k = 0; k < ch.faceChannels.size(); ++k)
          faces += (k ? ", " : "") + Quoted(faceNames[static_cast<size_t>(ch.faceChannels[k])]);
        // A negative joint means that the channel drives none, and becomes null; it must not reach
        // the index into JointNames.
        out += fmt::format("{}{{\"channel\": {}, \"node\": {}, \"path\": \"{}\", \"joint\": {}, \"keys\": {}, "
                           "\"faceChannels\": [{}], \"skipped\": {}}}",
                           c ? ", " : "", ch.channel, Quoted(nodeName(ch.node)), PathName(ch.path),
                           ch.joint >= 0 ? Quoted(rig.JointNames()[static_cast<size_t>(ch.joint)]) : "null", ch.keys, faces,
                           ch.skipped.empty() ? "null" : Quoted(ch.skipped));
      }
      out += "], \"unmatchedNodes\": [";
      for (size_t n = 0; n < f.report.unmatchedNodes.size(); ++n)
        out += (n ? ", " : "") + Quoted(document.nodes[f.report.unmatchedNodes[n]].name);
      out += "]}";
    }
    out += "]}";
    std::puts(out.c_str());
    // The exit code follows the first animation alone, the one a play without a name takes. Later
    // failures show only in the report.
    return facts.front().converted ? 0 : 1;
  }

  std::printf("%s for skeleton %s (%d joints): %zu animation%s; the first is the one a play without a name takes\n",
              args.file.c_str(), skeleton->name.c_str(), rig.NumJoints(), facts.size(), facts.size() == 1 ? "" : "s");
  for (const AnimationFacts& f : facts) {
    std::printf("\nAnimation \"%s\"\n", f.name.c_str());
    // One flag per joint, so that a joint moved by separate translation, rotation and scale
    // channels counts once, not three times, in the total below.
    std::vector<bool> driven(static_cast<size_t>(rig.NumJoints()), false);
    for (const auto& ch : f.report.channels) {
      // The order of these branches matters: skipped channels and weight channels are taken out
      // first, because the last branch uses ch.joint as an index without testing for a negative
      // value.
      if (!ch.skipped.empty()) {
        std::printf("  channel %zu (%s of node \"%s\"): skipped, %s\n", ch.channel, PathName(ch.path),
                    nodeName(ch.node).c_str(), ch.skipped.c_str());
      } else if (ch.path == Serialization::Gltf::TargetPath::Weights) {
        std::string names;
        for (const int k : ch.faceChannels) names += (names.empty() ? "" : ", ") + faceNames[static_cast<size_t>(k)];
        std::printf("  channel %zu (weights of node \"%s\"): %zu keys onto face channels: %s\n", ch.channel,
                    nodeName(ch.node).c_str(), ch.keys, names.empty() ? "none (all zero)" : names.c_str());
      } else {
        driven[static_cast<size_t>(ch.joint)] = true;
        std::printf("  channel %zu (%s of node \"%s\"): %zu keys for joint %s\n", ch.channel, PathName(ch.path),
                    nodeName(ch.node).c_str(), ch.keys, rig.JointNames()[static_cast<size_t>(ch.joint)].c_str());
      }
    }
    size_t drivenCount = 0;
    for (const bool d : driven) drivenCount += d ? 1 : 0;
    std::printf("  joints driven: %zu of %d (the others hold the file's node transform, or the identity)\n", drivenCount,
                rig.NumJoints());
    if (!f.report.unmatchedNodes.empty()) {
      std::string names;
      for (const uint32_t n : f.report.unmatchedNodes) names += (names.empty() ? "" : ", ") + Quoted(document.nodes[n].name);
      std::printf("  nodes matching no joint: %s\n", names.c_str());
    }
    // Tested before checkedOnly, so that an animation that failed its check shows the reason
    // rather than the note about the key budget.
    if (!f.converted) {
      std::printf("  does not load: %s\n", f.report.failure.c_str());
      continue;
    }
    if (f.checkedOnly) {
      std::printf("  channels checked, not converted: the animations before it hold 2^24 keys already\n");
      continue;
    }
    std::printf("  duration %.3f s", double(f.duration));
    if (f.faceDuration > 0.f) std::printf(", face animation %.3f s", double(f.faceDuration));
    std::printf("; runtime size %zu bytes; load %.3f ms\n", f.runtimeBytes, f.loadMilliseconds);
  }
  return facts.front().converted ? 0 : 1;
}

}  // namespace vyrsim
