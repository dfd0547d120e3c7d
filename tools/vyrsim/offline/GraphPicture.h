#pragma once
// Pictures of a loaded blend graph for `vyrsim check --dot/--svg/--json`: the finalised graph as
// Graphviz DOT or as JSON (one description, for other tools that draw the same graph).

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "Procedural/PGraph.h"

namespace vyrsim {

struct GraphDescription {
  const Animation::Procedural::PGraph* graph = nullptr;
  std::string title;                              // the file as given
  std::map<std::uint64_t, std::string> valuesById;  // each file id's "values" object as JSON text (the last node wins)
};

// The "values" objects of the graph file at `path`, by node id; empty when it cannot be read.
std::map<std::uint64_t, std::string> ReadNodeValues(const std::filesystem::path& path);

// Nodes in evaluation order labelled with position, type, file id and values; edges labelled with
// the slot and the value type they carry; the output and the longest animation marked; the pose
// releases the loader added in a box of their own.
std::string GraphDot(const GraphDescription& description);
std::string GraphJson(const GraphDescription& description);

// Renders `dotFile` to `svgFile` with Graphviz's dot. False with `error` set when dot is missing
// or fails.
bool RenderSvg(const std::filesystem::path& dotFile, const std::filesystem::path& svgFile, std::string* error);

}  // namespace vyrsim
