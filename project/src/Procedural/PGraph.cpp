/*
 * Keeps the per-user state of a loaded graph and runs the graph's nodes over it. The constructor
 * creates data and a result slot for each node, both indexed like graph.nodes; Setup then attaches
 * the pose, skeleton and scratch that Evaluate's nodes work on. Advance moves node time, SyncTo
 * aligns paired nodes with another instance, and variables are reached by name.
 */
#include "Procedural/PGraph.h"

#include <atomic>

#include "Animation/Generator.h"
#include "Procedural/ProceduralGenerator.h"
#include "Settings/OzzSkeleton.h"
#include "Util/Ascii.h"

namespace Animation::Procedural {

namespace {
// Serials tell instances apart even when a new one reuses a destroyed one's address. Only
// uniqueness matters, so relaxed ordering is enough.
std::atomic<std::uint64_t> gNextInstanceSerial{1};
}

std::unique_ptr<Generator> PGraph::CreateGenerator() {
  // Throws std::bad_weak_ptr for a graph that no shared pointer owns.
  auto self = std::static_pointer_cast<const PGraph>(shared_from_this());
  return std::make_unique<ProceduralGenerator>(std::move(self));
}

uint64_t PGraph::GetMemoryUsage() const {
  uint64_t bytes = sizeof(*this) + nodes.size() * sizeof(void*);
  for (const auto& node : nodes) bytes += node->GetSize();
  return bytes;
}

PGraphInstance::PGraphInstance(const PGraph& loaded)
    : graph(loaded), serial(gNextInstanceSerial.fetch_add(1, std::memory_order_relaxed)) {
  instanceData.reserve(graph.nodes.size());
  for (const auto& node : graph.nodes) {
    instanceData.push_back(node->CreateInstanceData());
    if (const auto* variable = dynamic_cast<const IVariableNode*>(node.get())) {
      std::string name(variable->GetVariableName());
      if (!variableIndex.contains(name)) {  // the first "var" node of a name wins
        variableIndex.emplace(name, variables.size());
        // The map entry was made with a copy of the name, so it can be moved here. The data
        // pointer stays valid because the unique_ptr in instanceData keeps owning the object.
        variables.push_back({std::move(name), variable, instanceData.back().get()});
      }
    }
  }
  results.resize(graph.nodes.size());
  if (graph.longestAnimationIndex < graph.nodes.size()) {
    longestAnimation_ = dynamic_cast<const IAnimationNode*>(graph.nodes[graph.longestAnimationIndex].get());
  }
}

// The skeleton is kept as a raw pointer, so its owner must outlive the evaluations. A null one is
// allowed: the IK nodes then return their input pose unchanged.
void PGraphInstance::Setup(const GraphSetupInfo& info) {
  gamePose = info.gamePose;
  skeleton = (info.skeleton != nullptr) ? info.skeleton->data.get() : nullptr;
  modelMatrices = info.localMatrices;
  rootMotion = info.rootMotion;
}

std::span<Rig::SoaTransform> PGraphInstance::Evaluate(PoseBufferPool& pool) {
  const std::size_t count = graph.nodes.size();
  for (std::size_t i = 0; i < count; ++i) {
    // Inputs stand before their consumers in the list, so the slots a node reads were already
    // filled in this pass.
    results[i] = graph.nodes[i]->Evaluate(instanceData[i].get(), pool, *this);
  }
  if (graph.outputIndex >= count) return {};
  // The handle stays in its slot, so the returned span holds until the next Evaluate overwrites
  // it.
  const auto* output = std::get_if<PoseBufferHandle>(&results[graph.outputIndex]);
  return output != nullptr ? output->Span() : std::span<Rig::SoaTransform>{};
}

bool PGraphInstance::Advance(float dt) {
  const std::size_t count = graph.nodes.size();
  for (std::size_t i = 0; i < count; ++i) graph.nodes[i]->AdvanceTime(instanceData[i].get(), dt);
  return longestAnimation_ != nullptr && longestAnimation_->HasLooped(instanceData[graph.longestAnimationIndex].get());
}

void PGraphInstance::SyncTo(PGraphInstance& partner, const PGraph& partnerGraph, float dt) {
  // Pairs are rebuilt only for a new partner. `partnerGraph` must be the graph the partner was
  // built from, since j indexes both its nodes and the partner's data.
  if (partner.serial != syncPartnerSerial) {
    syncPairs.clear();
    for (std::size_t i = 0; i < graph.nodes.size(); ++i) {
      const PNode& node = *graph.nodes[i];
      if (node.syncId == PNode::kNoSync) continue;
      for (std::size_t j = 0; j < partnerGraph.nodes.size(); ++j) {
        const PNode& other = *partnerGraph.nodes[j];
        if (other.syncId == node.syncId && other.GetTypeInfo() == node.GetTypeInfo()) {
          syncPairs.push_back({&node, instanceData[i].get(), partner.instanceData[j].get()});
          break;
        }
      }
    }
    syncPartnerSerial = partner.serial;
  }
  for (const SyncPair& pair : syncPairs) pair.node->Synchronize(pair.mine, pair.partner, dt);
}

std::size_t PGraphInstance::NameHash::operator()(std::string_view name) const noexcept {
  std::uint64_t hash = 0xcbf29ce484222325ull;  // FNV-1a of the lower-cased bytes
  for (const char c : name) {
    // Folding case keeps the hash in step with NameEqual: "Speed" and "speed" must hash alike. The
    // unsigned cast stops bytes from 0x80 up from being sign-extended into the high bits.
    hash ^= static_cast<unsigned char>(Util::ToLowerAscii(c));
    hash *= 0x100000001b3ull;
  }
  return static_cast<std::size_t>(hash);
}

bool PGraphInstance::NameEqual::operator()(std::string_view a, std::string_view b) const noexcept {
  return Util::EqualsIgnoreCaseAscii(a, b);
}

bool PGraphInstance::SetVariable(std::string_view name, float value) {
  const auto found = variableIndex.find(name);
  if (found == variableIndex.end()) return false;
  const Variable& variable = variables[found->second];
  variable.node->SetValue(variable.data, value);
  return true;
}

float PGraphInstance::GetVariable(std::string_view name) const {
  const auto found = variableIndex.find(name);
  // An unknown name reads like a variable holding 0; SetVariable's result tells the two apart.
  if (found == variableIndex.end()) return 0.f;
  const Variable& variable = variables[found->second];
  return variable.node->GetValue(variable.data);
}

}  // namespace Animation::Procedural
