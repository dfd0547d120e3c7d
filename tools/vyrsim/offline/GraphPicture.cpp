/*
 * Turns a loaded graph into DOT or JSON text and runs Graphviz on a DOT file. The loaded graph
 * gives nodes, positions and connections, while the values shown come from a second reading of the
 * graph file and are matched to nodes by file id. GraphDot and GraphJson walk the nodes in the
 * same way and share Edges, FileId and ValuesOf, so both describe the same graph. A node without
 * type info counts as a pose release throughout and is kept apart from the ordinary nodes.
 */
#include "offline/GraphPicture.h"

#include <simdjson.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "Procedural/PNode.h"
#include "offline/NodeReference.h"

// POSIX leaves this declaration to the program. RenderSvg passes it on so that dot runs with the
// same environment.
extern char** environ;

namespace vyrsim {

namespace {

namespace P = Animation::Procedural;

// A DOT string literal: quotes and backslashes escaped; "\n" stays a line break of the label.
std::string DotLabel(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    // The escape goes in front of the character: a"b becomes "a\"b". Doubling backslashes also
    // keeps a backslash followed by n in the text from turning into a line break.
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

// {"a":1,"b":"x"} -> a: 1, b: "x", one per line (the JSON text of each value kept).
std::string ValuesLines(const std::string& json) {
  // The parser owns the parsed document that object refers to, so it has to live until the loop is
  // done.
  simdjson::dom::parser parser;
  simdjson::dom::object object;
  // Text that does not parse, or is not an object, adds nothing to the label.
  if (parser.parse(json).get(object) != simdjson::SUCCESS) return {};
  std::string out;
  for (const auto field : object) {
    // The break comes before each field, so the result can be appended straight to the node's
    // title line.
    out += '\n';
    out += field.key;
    out += ": ";
    out += simdjson::to_string(field.value);
  }
  return out;
}

// Runs in the direction of the data: `from` produces the value and `to` reads it, both as
// positions in graph.nodes. The slot name is a view, into a literal or the node's type info, and
// is not owned.
struct Edge {
  std::size_t from, to;
  std::string_view slot;
  P::PValueType type;
};

std::vector<Edge> Edges(const P::PGraph& graph) {
  std::vector<Edge> edges;
  for (std::size_t i = 0; i < graph.nodes.size(); ++i) {
    const P::PNode& node = *graph.nodes[i];
    const P::PNodeTypeInfo* info = node.GetTypeInfo();
    for (std::size_t k = 0; k < node.inputs.size(); ++k) {
      // An unconnected slot gives no edge.
      if (node.inputs[k] == P::PNode::kUnconnected) continue;
      // A release has no declared slots, so its edges get a fixed slot name, which GraphDot looks
      // for, and the type Pose.
      if (info == nullptr) {
        edges.push_back({static_cast<std::size_t>(node.inputs[k]), i, "release", P::PValueType::Pose});
      } else if (k < info->inputs.size()) {
        edges.push_back({static_cast<std::size_t>(node.inputs[k]), i, info->inputs[k].name, info->inputs[k].type});
      }
    }
  }
  return edges;
}

// Positions past the end of fileIds are treated like nodes without a file id, so callers need only
// test for kNone.
std::uint64_t FileId(const P::PGraph& graph, std::size_t i) {
  return i < graph.fileIds.size() ? graph.fileIds[i] : P::PGraph::kNone;
}

// The pointer leads into d.valuesById and is good only while that map keeps the entry. Null means
// no id or no values recorded.
const std::string* ValuesOf(const GraphDescription& d, std::size_t i) {
  const std::uint64_t id = FileId(*d.graph, i);
  if (id == P::PGraph::kNone) return nullptr;
  const auto found = d.valuesById.find(id);
  return found != d.valuesById.end() ? &found->second : nullptr;
}

}  // namespace

std::map<std::uint64_t, std::string> ReadNodeValues(const std::filesystem::path& path) {
  std::map<std::uint64_t, std::string> out;
  simdjson::padded_string text;
  if (simdjson::padded_string::load(path.string()).get(text) != simdjson::SUCCESS) return out;
  simdjson::dom::parser parser;
  simdjson::dom::array nodes;
  if (parser.parse(text)["nodes"].get(nodes) != simdjson::SUCCESS) return out;
  for (const simdjson::dom::element node : nodes) {
    std::uint64_t id = 0;
    // A node without an unsigned integer id cannot be matched to a loaded node and is passed over.
    if (node["id"].get(id) != simdjson::SUCCESS) continue;
    simdjson::dom::object values;
    if (node["values"].get(values) == simdjson::SUCCESS)
      out[id] = simdjson::to_string(values);
    else
      out.erase(id);  // a later node of the same id without values replaces the earlier one
  }
  return out;
}

std::string GraphDot(const GraphDescription& d) {
  const P::PGraph& graph = *d.graph;
  std::string out = "digraph " + DotLabel(d.title) +
                    " {\n  rankdir=LR;\n  node [shape=box, style=rounded, fontname=\"Helvetica\", fontsize=11];\n"
                    "  edge [fontname=\"Helvetica\", fontsize=9];\n";
  // Collected apart from the other nodes because they must all be written inside one subgraph.
  std::string releases;
  for (std::size_t i = 0; i < graph.nodes.size(); ++i) {
    const P::PNodeTypeInfo* info = graph.nodes[i]->GetTypeInfo();
    if (info == nullptr) {
      releases += "    n" + std::to_string(i) + " [label=" + DotLabel(std::to_string(i) + ": release") +
                  ", shape=note, style=\"\"];\n";
      continue;
    }
    std::string label = std::to_string(i) + ": " + std::string(info->typeName);
    const std::uint64_t id = FileId(graph, i);
    if (id != P::PGraph::kNone) label += " (id " + std::to_string(id) + ")";
    if (const std::string* values = ValuesOf(d, i)) label += ValuesLines(*values);
    std::string attributes;
    // One node can be both the longest animation and the output, so label and attributes are added
    // to rather than set. The style given here replaces the default, hence "rounded" is repeated.
    if (i == graph.longestAnimationIndex) {
      label += "\n(longest animation)";
      attributes += ", style=\"rounded,filled\", fillcolor=\"#fff3c4\"";
    }
    if (i == graph.outputIndex) {
      label += "\n(output)";
      attributes += ", penwidth=2.5";
    }
    out += "  n" + std::to_string(i) + " [label=" + DotLabel(label) + attributes + "];\n";
  }
  // Graphviz draws a box around a subgraph only if its name starts with "cluster". Without
  // releases no empty box is written.
  if (!releases.empty())
    out += "  subgraph cluster_releases {\n    label=\"pose releases added by the loader\";\n    style=dashed;\n" +
           releases + "  }\n";
  // The actor is an extra shape for the receiver of the final pose; its name cannot clash with n0,
  // n1 and so on.
  if (graph.outputIndex != P::PGraph::kNone)
    out += "  actor [label=\"actor\", shape=doublecircle, style=\"\"];\n  n" + std::to_string(graph.outputIndex) +
           " -> actor [label=\"Pose\", penwidth=2.5];\n";
  for (const Edge& edge : Edges(graph)) {
    const bool release = edge.slot == "release";
    out += "  n" + std::to_string(edge.from) + " -> n" + std::to_string(edge.to) + " [label=" +
           DotLabel(release ? "released" : std::string(edge.slot) + ": " + std::string(ValueTypeName(edge.type))) +
           (release ? ", style=dashed" : "") + "];\n";
  }
  return out + "}\n";
}

std::string GraphJson(const GraphDescription& d) {
  const P::PGraph& graph = *d.graph;
  std::string nodes, releases, edges;
  for (std::size_t i = 0; i < graph.nodes.size(); ++i) {
    const P::PNodeTypeInfo* info = graph.nodes[i]->GetTypeInfo();
    if (info == nullptr) {
      // The separator goes before each entry but the first, so no trailing comma can appear. Nodes
      // and edges are joined likewise.
      releases += std::string(releases.empty() ? "" : ",\n") + "    {\"position\": " + std::to_string(i) +
                  ", \"releases\": " + std::to_string(graph.nodes[i]->inputs.at(0)) + "}";
      continue;
    }
    const std::uint64_t id = FileId(graph, i);
    const std::string* values = ValuesOf(d, i);
    // The values are already JSON text and go in unquoted; passing them through Json would turn
    // the object into a string.
    nodes += std::string(nodes.empty() ? "" : ",\n") + "    {\"position\": " + std::to_string(i) +
             ", \"type\": " + Json(info->typeName) + ", \"id\": " +
             (id == P::PGraph::kNone ? "null" : std::to_string(id)) + ", \"values\": " + (values ? *values : "{}") +
             ", \"output\": " + (i == graph.outputIndex ? "true" : "false") +
             ", \"longestAnimation\": " + (i == graph.longestAnimationIndex ? "true" : "false") + "}";
  }
  // Release edges are included, so each release shows up both here and in "releases".
  for (const Edge& edge : Edges(graph))
    edges += std::string(edges.empty() ? "" : ",\n") + "    {\"from\": " + std::to_string(edge.from) +
             ", \"to\": " + std::to_string(edge.to) + ", \"slot\": " + Json(edge.slot) +
             ", \"type\": " + Json(ValueTypeName(edge.type)) + "}";
  return "{\n  \"file\": " + Json(d.title) + ",\n  \"output\": " +
         (graph.outputIndex == P::PGraph::kNone ? "null" : std::to_string(graph.outputIndex)) +
         ",\n  \"nodes\": [\n" + nodes + "\n  ],\n  \"releases\": [" + (releases.empty() ? "" : "\n" + releases + "\n  ") +
         "],\n  \"edges\": [\n" + edges + "\n  ]\n}\n";
}

// Starts dot directly, without a shell, so spaces and quotes in the paths need no escaping. The
// two path strings must stay alive until the spawn, as argv only points at them.
bool RenderSvg(const std::filesystem::path& dotFile, const std::filesystem::path& svgFile, std::string* error) {
  const std::string in = dotFile.string(), out = "-o" + svgFile.string();
  char program[] = "dot";
  char format[] = "-Tsvg";
  std::vector<char*> argv{program, format, const_cast<char*>(out.c_str()), const_cast<char*>(in.c_str()), nullptr};
  pid_t pid = 0;
  // posix_spawnp returns the error number itself instead of setting errno; anything but 0 means no
  // process was started.
  if (posix_spawnp(&pid, "dot", nullptr, nullptr, argv.data(), environ) != 0) {
    *error = "Graphviz's dot was not found on the PATH: install Graphviz (Debian package graphviz) for --svg";
    return false;
  }
  int status = 0;
  // Some systems report a program that cannot be started only through the child's exit status 127,
  // so that case gets the same message as above. Death by a signal or any other non-zero status
  // counts as a failed rendering.
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    *error = WIFEXITED(status) && WEXITSTATUS(status) == 127
                 ? "Graphviz's dot was not found on the PATH: install Graphviz (Debian package graphviz) for --svg"
                 : "dot failed to render " + svgFile.string();
    return false;
  }
  return true;
}

}  // namespace vyrsim
