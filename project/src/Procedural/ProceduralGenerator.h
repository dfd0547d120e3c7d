#pragma once
// The generator that plays a blend graph: an adapter between an actor's graph and one
// PGraphInstance.

#include <memory>
#include <string_view>

#include "Animation/Generator.h"
#include "Procedural/PGraph.h"

namespace Animation {

class ProceduralGenerator final : public Generator {
 public:
  explicit ProceduralGenerator(std::shared_ptr<const Procedural::PGraph> graph);

  std::span<Rig::SoaTransform> Generate(PoseBufferPool& pool, IAnimEventHandler* events) override;
  void OnGraphSetup(const GraphSetupInfo& info) override;
  // looped = the instance's Advance of (paused ? 0 : dt × speed); localTime stays 0.
  void Advance(float dt) override;
  std::string_view GetSourceFile() const override;
  // Only when the owner is procedural too.
  void SyncTo(Generator& owner, float ownerDelta, Graph* ownerGraph) override;
  GeneratorType GetType() const override { return GeneratorType::Procedural; }
  bool RequiresGamePose() const override { return graph->usesBasePose; }
  bool RequiresRootMotion() const override { return graph->hasSpringBones; }
  size_t GetMemoryUsage() const override;

  // Case-insensitive names; Set answers whether the variable exists, Get 0 for an unknown name.
  bool SetVariable(std::string_view name, float value) { return instance.SetVariable(name, value); }
  float GetVariable(std::string_view name) const { return instance.GetVariable(name); }

  std::shared_ptr<const Procedural::PGraph> graph;
  Procedural::PGraphInstance instance;
};

}  // namespace Animation
