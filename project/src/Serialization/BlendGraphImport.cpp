/*
 * Turns the JSON text of a blend graph into a linked PGraph in two passes. Parse first creates the
 * nodes through their registered factories, stores the ids of their sources as inputs and hands
 * over their custom values. Once all nodes exist, it replaces the ids with node addresses, checks
 * the connected types and calls FinalizeGraph. Check and Get turn simdjson errors into exceptions,
 * and LoadLogged, shared by both entry points, turns exceptions into a warning and a null result.
 */
#include "Serialization/BlendGraphImport.h"

#include <simdjson.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "Procedural/Finalize.h"
#include "Settings/Skeletons.h"
#include "Util/Json.h"
#include "Util/Log.h"

namespace Serialization::BlendGraphImport {

namespace {

namespace od = simdjson::ondemand;
using Animation::Procedural::GraphLoadError;
using Animation::Procedural::PGraph;
using Animation::Procedural::PNode;
using Animation::Procedural::PNodeTypeInfo;
using Animation::Procedural::PValue;
using Animation::Procedural::PValueType;

void Check(simdjson::error_code error) {
  if (error != simdjson::SUCCESS) throw GraphLoadError(simdjson::error_message(error));
}

template <class T>
T Get(simdjson::simdjson_result<T>&& result) {
  T value{};
  Check(std::move(result).get(value));
  return value;
}

// Unsigned JSON integers only: no sign, fraction, exponent or leading zero, at most uint64 max.
std::uint64_t ReadUInt64(od::value value) { return Get(value.get_uint64()); }

// The enum's number selects the alternative of PValue, so the two must keep the same order. A type
// without a case here ends in the throw.
PValue ReadCustomValue(od::value value, PValueType type) {
  switch (type) {
    case PValueType::Float:
      return PValue(std::in_place_index<static_cast<std::size_t>(PValueType::Float)>,
                    static_cast<float>(Get(value.get_double())));
    case PValueType::UInt64:
      return PValue(std::in_place_index<static_cast<std::size_t>(PValueType::UInt64)>, ReadUInt64(value));
    case PValueType::String:
      // The parser hands out a view into its own buffer, which ends with Parse, so the value takes
      // a copy.
      return PValue(std::in_place_index<static_cast<std::size_t>(PValueType::String)>,
                    std::string(Get(value.get_string())));
    case PValueType::Bool:
      return PValue(std::in_place_index<static_cast<std::size_t>(PValueType::Bool)>, Get(value.get_bool()));
    default:
      break;
  }
  throw GraphLoadError("Unsupported custom value type.");
}

std::unique_ptr<PGraph> Parse(const simdjson::padded_string& text, const std::filesystem::path& graphFolder,
                              const Animation::OzzSkeleton& skeleton) {
  od::parser parser;
  od::document document;
  const simdjson::error_code iterated = parser.iterate(text).get(document);
  if (iterated == simdjson::EMPTY) throw GraphLoadError("Failed to parse JSON.");
  Check(iterated);
  Check(Util::ValidateJsonDocument(document));
  od::object root = Get(document.get_object());

  // Versions 0 and 1 pass; a missing version throws in Get. Unordered lookup lets the file list
  // its fields in any order.
  if (Get(root.find_field_unordered("version").get_uint64()) > 1)
    throw GraphLoadError("Blend graph uses an unsupported format version.");

  auto graph = std::make_unique<PGraph>();
  // (id, node) in file order; sorted once all are read. Ids are the file's choice, so a hash map
  // keyed by them could be made to put every node in one bucket (quadratic linking).
  std::vector<std::pair<std::uint64_t, PNode*>> byId;
  const PNode* actor = nullptr;
  std::vector<PValue> values;
  for (auto element : Get(root.find_field_unordered("nodes").get_array())) {
    od::object object = Get(Get(std::move(element)).get_object());
    const std::string_view typeName = Get(object.find_field_unordered("type").get_string());
    const PNodeTypeInfo* info = Animation::Procedural::PNodeRegistry::Find(typeName);
    if (info == nullptr) throw GraphLoadError("Unknown node type.");
    std::unique_ptr<PNode> node = info->factory();
    // The raw pointer stays valid when graph->nodes grows, because only the owning unique_ptr
    // moves, not the node.
    byId.emplace_back(ReadUInt64(Get(object.find_field_unordered("id"))), node.get());
    if (info->typeName == "actor") {
      if (actor != nullptr) throw GraphLoadError("Blend graph contains multiple actor nodes.");
      actor = node.get();
    }
    if (!info->inputs.empty()) {
      od::object inputs = Get(object.find_field_unordered("inputs").get_object());
      node->inputs.reserve(info->inputs.size());
      for (const auto& slot : info->inputs) {
        od::array ids = Get(inputs.find_field_unordered(slot.name).get_array());
        // Holds the file's id until the linking pass below. An empty array throws even for an
        // optional slot; such a slot is left open by giving an id that no node has.
        node->inputs.push_back(ReadUInt64(Get(ids.at(0))));  // later elements are not read
      }
    }
    if (!info->customValues.empty()) {
      od::object members = Get(object.find_field_unordered("values").get_object());
      values.clear();
      // Values are passed in the order of info->customValues, not in the order of the file.
      for (const auto& custom : info->customValues)
        values.push_back(ReadCustomValue(Get(members.find_field_unordered(custom.name)), custom.type));
      // Runs before linking, so the node's inputs still hold file ids at this point.
      if (!node->SetCustomValues(values, skeleton, graphFolder))
        throw GraphLoadError(fmt::format("Failed to process custom value(s) for '{}' node.", info->typeName));
    }
    graph->nodes.push_back(std::move(node));
  }
  if (actor == nullptr) throw GraphLoadError("Blend graph contains no actor node.");

  // Stable, so that of the nodes sharing an id the last in the file comes last: it is the one
  // connections reach.
  const auto idLess = [](const std::pair<std::uint64_t, PNode*>& a, const std::pair<std::uint64_t, PNode*>& b) {
    return a.first < b.first;
  };
  std::stable_sort(byId.begin(), byId.end(), idLess);
  const auto find = [&](std::uint64_t id) -> PNode* {
    // Finds the end of the run of equal ids and steps back one. With ids 3, 5, 5, 9, looking up 5
    // lands on 9 and returns the second 5; looking up 4 lands on the first 5, steps back to 3 and
    // returns null. The null in the probe is never compared.
    const auto after = std::upper_bound(byId.begin(), byId.end(), std::pair<std::uint64_t, PNode*>(id, nullptr), idLess);
    return (after != byId.begin() && std::prev(after)->first == id) ? std::prev(after)->second : nullptr;
  };

  for (const auto& node : graph->nodes) {
    const PNodeTypeInfo& info = *node->GetTypeInfo();
    for (std::size_t k = 0; k < info.inputs.size(); ++k) {
      const PNode* source = find(node->inputs[k]);
      if (source == nullptr) {
        if (!info.inputs[k].optional) throw GraphLoadError("Blend graph refers to non-existant node ID.");
        // From here on 0 means not connected, whereas an id of 0 in the file is looked up like any
        // other.
        node->inputs[k] = 0;
      } else if (source->GetTypeInfo()->outputType != info.inputs[k].type) {
        throw GraphLoadError("Node connection has mismatched input/output types.");
      } else {
        // The same field now holds the address of the source, which the graph owns through its
        // nodes.
        node->inputs[k] = reinterpret_cast<std::uintptr_t>(source);
      }
    }
  }

  // Needs the inputs linked. The ids are gathered only afterwards, so that fileIds[i] belongs to
  // nodes[i] of the final list.
  Animation::Procedural::FinalizeGraph(*graph, *actor);

  // Each surviving node's own id (a node hidden by a later duplicate keeps the id it was given).
  std::vector<std::pair<const PNode*, std::uint64_t>> idOf;
  idOf.reserve(byId.size());
  for (const auto& [id, node] : byId) idOf.emplace_back(node, id);
  std::sort(idOf.begin(), idOf.end());
  graph->fileIds.reserve(graph->nodes.size());
  for (const auto& node : graph->nodes) {
    // Pairs sort by address first, and 0 is the lowest id, so the search lands on the node's own
    // entry if it has one. A node without an entry gets kNone.
    const auto at = std::lower_bound(idOf.begin(), idOf.end(), std::pair<const PNode*, std::uint64_t>(node.get(), 0));
    graph->fileIds.push_back(at != idOf.end() && at->first == node.get() ? at->second : PGraph::kNone);
  }
  return graph;
}

// `read` is called inside the try, so a failure to get the text is logged like a parse error. The
// skeleton and the text are held here until Parse returns.
template <class Read>
std::unique_ptr<PGraph> LoadLogged(std::string_view skeletonName, const std::filesystem::path& graphFolder,
                                   Read&& read) {
  try {
    const std::shared_ptr<Animation::OzzSkeleton> skeleton = Settings::GetSkeleton(skeletonName);
    const simdjson::padded_string text = read();
    return Parse(text, graphFolder, *skeleton);
  } catch (const std::exception& error) {
    VYR_LOG_WARN("{}", error.what());
  } catch (...) {
    VYR_LOG_WARN("{}", "Unknown error while loading a blend graph.");
  }
  return nullptr;
}

}  // namespace

std::unique_ptr<PGraph> LoadGraph(const std::filesystem::path& file, const std::filesystem::path& graphFolder,
                                  std::string_view skeletonName) {
  return LoadLogged(skeletonName, graphFolder, [&] {
    simdjson::padded_string text;
    Check(Util::LoadJsonText(file, text));
    return text;
  });
}

std::unique_ptr<PGraph> LoadGraphFromText(std::string_view json, const std::filesystem::path& graphFolder,
                                          std::string_view skeletonName) {
  // The padded string is a copy with the spare bytes simdjson needs after the end, so the caller's
  // text needs no padding.
  return LoadLogged(skeletonName, graphFolder, [&] { return simdjson::padded_string(Util::SkipByteOrderMark(json)); });
}

}  // namespace Serialization::BlendGraphImport
