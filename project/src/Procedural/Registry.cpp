/*
 * Keeps one process-wide table of node types, filled by the first lookup or listing and then
 * searched by name or returned in registration order. Register stores the address of the type
 * info, so that object must outlive the table.
 */
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Procedural/NodeFamilies.h"
#include "Procedural/PNode.h"

namespace Animation::Procedural {

namespace {

struct Registry {
  std::unordered_map<std::string_view, const PNodeTypeInfo*> types;
  std::vector<std::pair<const PNodeTypeInfo*, std::unique_ptr<PNodeTypeDoc>>> ordered;
};

Registry& Table() {
  static Registry registry;
  return registry;
}

// Register must not call this: the families register from inside call_once, and entering it again
// would deadlock.
void FillOnce() {
  static std::once_flag filled;
  std::call_once(filled, [] {
    RegisterEngineNodes();
    RegisterPoseNodes();
    RegisterValueNodes();
    RegisterIKNodes();
    RegisterPhysicsNodes();
  });
}

}  // namespace

void PNodeRegistry::Register(const PNodeTypeInfo& info, PNodeTypeDoc doc) {
  Registry& table = Table();
  table.types[info.typeName] = &info;
  for (auto& [known, knownDoc] : table.ordered) {
    // A repeated name takes over the existing entry, keeping its position and the address of its
    // doc.
    if (known->typeName == info.typeName) {
      known = &info;
      *knownDoc = std::move(doc);
      return;
    }
  }
  table.ordered.emplace_back(&info, std::make_unique<PNodeTypeDoc>(std::move(doc)));
}

std::vector<PNodeRegistry::Entry> PNodeRegistry::All() {
  FillOnce();
  std::vector<Entry> out;
  for (const auto& [info, doc] : Table().ordered) out.push_back({info, doc.get()});
  return out;
}

const PNodeTypeInfo* PNodeRegistry::Find(std::string_view typeName) {
  FillOnce();
  const auto found = Table().types.find(typeName);
  return found != Table().types.end() ? found->second : nullptr;
}

}  // namespace Animation::Procedural
