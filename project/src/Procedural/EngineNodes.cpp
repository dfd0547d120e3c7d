/*
 * Supplies the two nodes that steer a graph rather than compute a pose: one marks the output, the
 * other empties a result slot once its pose has been consumed.
 */
#include "Procedural/EngineNodes.h"

#include "Procedural/NodeFamilies.h"
#include "Procedural/PGraph.h"

namespace Animation::Procedural {

PNodeTypeInfo PActorNode::MakeTypeInfo() {
  return {"actor", {{"input", PValueType::Pose, false}}, {}, PValueType::UInt64, &MakeNode<PActorNode>};
}

PValue PActorNode::Evaluate(PNodeInstanceData* /*data*/, PoseBufferPool& /*pool*/, PGraphInstance& /*instance*/) const {
  return PValue(std::in_place_index<static_cast<std::size_t>(PValueType::UInt64)>, inputs[0]);
}

PValue PInternalCacheReleaseNode::Evaluate(PNodeInstanceData* /*data*/, PoseBufferPool& /*pool*/,
                                           PGraphInstance& instance) const {
  // FinalizeGraph places this node after the pose's last consumer, so no later node finds the
  // emptied slot.
  std::get<PoseBufferHandle>(instance.results[inputs[0]]).Reset();
  return 0.f;
}

void RegisterEngineNodes() {
  PNodeRegistry::Register(TypeInfoOf<PActorNode>(),
                          {"The graph's result: exactly one per file; the pose connected to it is what the actor shows."});
}

}  // namespace Animation::Procedural
