/*
 * Plays one blend graph by forwarding setup, time, evaluation and synchronisation to a single
 * graph instance. Pause and speed are applied in Advance, before time reaches the instance.
 */
#include "Procedural/ProceduralGenerator.h"

namespace Animation {

// The class declares graph before instance, so graph is initialised first and can be dereferenced
// here; loaded must not be null.
ProceduralGenerator::ProceduralGenerator(std::shared_ptr<const Procedural::PGraph> loaded)
    : graph(std::move(loaded)), instance(*graph) {}

std::span<Rig::SoaTransform> ProceduralGenerator::Generate(PoseBufferPool& pool, IAnimEventHandler* /*events*/) {
  return instance.Evaluate(pool);
}

void ProceduralGenerator::OnGraphSetup(const GraphSetupInfo& info) { instance.Setup(info); }

void ProceduralGenerator::Advance(float dt) { looped = instance.Advance(paused ? 0.f : dt * speed); }

std::string_view ProceduralGenerator::GetSourceFile() const { return graph->id.file; }

void ProceduralGenerator::SyncTo(Generator& owner, float ownerDelta, Graph* /*ownerGraph*/) {
  // This check makes the static_cast below valid; with any other kind of owner the instance keeps
  // its own state.
  if (owner.GetType() != GeneratorType::Procedural) return;
  auto& procedural = static_cast<ProceduralGenerator&>(owner);
  instance.SyncTo(procedural.instance, *procedural.graph, ownerDelta);
}

size_t ProceduralGenerator::GetMemoryUsage() const {
  // The two per-node tables at 24 bytes an entry, a pointer per node instance, and what each
  // instance reports.
  size_t bytes = sizeof(*this) + sizeof(instance) + 24 * (instance.instanceData.size() + instance.results.size()) +
                 8 * instance.instanceData.size();
  for (const auto& data : instance.instanceData) {
    if (data) bytes += data->GetSize();
  }
  return bytes;
}

}  // namespace Animation
