#include <mutex>
#include <string>
#include <unordered_map>

#include "Procedural/NodeFamilies.h"
#include "Procedural/PNode.h"

namespace Animation::Procedural {

namespace {

struct Registry {
  std::unordered_map<std::string_view, const PNodeTypeInfo*> types;
};

Registry& Table() {
  static Registry registry;
  return registry;
}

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

void PNodeRegistry::Register(const PNodeTypeInfo& info) { Table().types[info.typeName] = &info; }

const PNodeTypeInfo* PNodeRegistry::Find(std::string_view typeName) {
  FillOnce();
  const auto found = Table().types.find(typeName);
  return found != Table().types.end() ? found->second : nullptr;
}

}  // namespace Animation::Procedural
