#pragma once
// Graph pieces that stand in for real nodes when a test or benchmark evaluates one blend-graph
// node by hand: a fixed Float/Vector source and a fixed pose source. Header-only and free of the
// test framework, so the benchmarks can use them too. Not thread-safe: one graph, one thread.

#include <utility>
#include <variant>
#include <vector>

#include "Animation/Generator.h"
#include "Procedural/PNode.h"
#include "Procedural/PoseUtil.h"

namespace test {

// Emits a fixed Float or Vector (whichever `value` holds); the test may change it between
// evaluations.
class ValueSource final : public Animation::Procedural::PNode {
 public:
  explicit ValueSource(float number) : value(number) {}
  explicit ValueSource(Animation::Procedural::PVector vector) : value(vector) {}
  Animation::Procedural::PValue Evaluate(Animation::Procedural::PNodeInstanceData*, Animation::PoseBufferPool&,
                                         Animation::Procedural::PGraphInstance&) const override {
    if (const auto* number = std::get_if<float>(&value)) return *number;
    return std::get<Animation::Procedural::PVector>(value);
  }
  const Animation::Procedural::PNodeTypeInfo* GetTypeInfo() const override { return nullptr; }
  std::size_t GetSize() const override { return sizeof(*this); }

  std::variant<float, Animation::Procedural::PVector> value;
};

// Emits a copy of a fixed pose in a buffer of the pool.
class PoseSource final : public Animation::Procedural::PNode {
 public:
  explicit PoseSource(std::vector<Rig::SoaTransform> fixed) : pose(std::move(fixed)) {}
  Animation::Procedural::PValue Evaluate(Animation::Procedural::PNodeInstanceData*, Animation::PoseBufferPool& pool,
                                         Animation::Procedural::PGraphInstance&) const override {
    Animation::PoseBufferHandle out = pool.Acquire();
    Animation::Procedural::CopyPose(pose, out.Span());
    return out;
  }
  const Animation::Procedural::PNodeTypeInfo* GetTypeInfo() const override { return nullptr; }
  std::size_t GetSize() const override { return sizeof(*this); }

  std::vector<Rig::SoaTransform> pose;
};

// Custom values in the order given, for SetCustomValues.
template <class... Args>
std::vector<Animation::Procedural::PValue> Values(Args&&... args) {
  std::vector<Animation::Procedural::PValue> values;
  (values.emplace_back(std::forward<Args>(args)), ...);
  return values;
}

}  // namespace test
