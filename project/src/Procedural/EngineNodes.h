#pragma once
// The two nodes of the engine itself: the actor marker that names a graph's output, and the
// release node finalisation inserts after a pose's last consumer.

#include <cstddef>

#include "Procedural/PNode.h"

namespace Animation::Procedural {

// Type "actor": one per file; its slot "input" names the node whose pose is the graph's output.
// Finalisation always removes it, so it is never evaluated; its UInt64 output type is accepted by
// no slot, so nothing can consume it.
class PActorNode final : public PNodeT<PActorNode> {
 public:
  static PNodeTypeInfo MakeTypeInfo();

  // The position of its input, as UInt64.
  PValue Evaluate(PNodeInstanceData* data, PoseBufferPool& pool, PGraphInstance& instance) const override;
};

// Created only by finalisation, never registered (GetTypeInfo is null). Its one input is a
// pose-producing node; Evaluate returns that node's buffer to the pool (the result slot is left
// holding an empty handle) and yields Float 0. Throws std::bad_variant_access when the input's
// result is not a pose.
class PInternalCacheReleaseNode final : public PNode {
 public:
  PValue Evaluate(PNodeInstanceData* data, PoseBufferPool& pool, PGraphInstance& instance) const override;
  const PNodeTypeInfo* GetTypeInfo() const override { return nullptr; }
  std::size_t GetSize() const override { return sizeof(*this); }
};

}  // namespace Animation::Procedural
