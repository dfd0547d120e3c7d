/*
 * Walks the running game's actors and writes them as JSON text for the page, appending to one
 * string as it goes. Both the per-frame snapshot and the plain list open each actor's object with
 * the same helper and close it themselves, so their identity fields agree. The snapshot first
 * flattens an actor's node tree into a list, then writes names, parents and positions from that
 * list, so one index means the same node in all three.
 */
#include "Scene.h"

#include <vector>

#include "Json.h"
#include "Platform/Forms.h"
#include "Platform/Nodes.h"
#include "Platform/World.h"

namespace Studio {

namespace {

// Leaves the object open: the caller appends its own fields and the closing brace. An actor
// without a race gets an empty race name.
void AppendActorHead(std::string& out, const RE::Actor& actor) {
  out += "{\"id\":" + std::to_string(actor.GetFormID()) + ",\"name\":";
  Json::AppendString(out, actor.GetDisplayFullName());
  out += ",\"race\":";
  const RE::TESRace* race = actor.GetRace();
  Json::AppendString(out, race != nullptr ? race->GetFormEditorID() : std::string_view());
}

}  // namespace

std::string SnapshotScene(std::uint64_t frame) {
  std::string out = "{\"frame\":" + std::to_string(frame) + ",\"actors\":[";
  const Game::World* world = Game::World::Get();
  bool first = true;
  if (world != nullptr) {
    // Parent is an index into the same list, -1 for the root.
    struct Entry {
      const RE::NiAVObject* node;
      int parent;
    };
    std::vector<Entry> order;
    for (const RE::NiPointer<RE::Actor>& actor : world->GetActors()) {
      const RE::NiPointer<RE::NiAVObject> root = actor ? actor->Get3D() : nullptr;
      if (!root) continue;
      // Breadth first, parents before children, bounded so a pathological tree cannot stall a frame.
      order.clear();
      order.push_back({root.get(), -1});
      // The list is also the work queue, so it is walked by index: push_back may reallocate it. A
      // root with children A and B, and C under A, gives root, A, B, C with parents -1, 0, 0, 1.
      for (std::size_t i = 0; i < order.size() && order.size() < kMaxSceneNodes; ++i) {
        const RE::NiNode* node = order[i].node->AsNode();
        if (node == nullptr) continue;
        for (const RE::NiPointer<RE::NiAVObject>& child : node->GetChildren()) {
          if (order.size() >= kMaxSceneNodes) break;
          if (child) order.push_back({child.get(), static_cast<int>(i)});
        }
      }
      // Written only once the actor is known to have 3D, so a skipped actor leaves no stray comma.
      if (!first) out += ',';
      first = false;
      AppendActorHead(out, *actor);
      out += ",\"nodes\":[";
      for (std::size_t i = 0; i < order.size(); ++i) {
        if (i > 0) out += ',';
        Json::AppendString(out, order[i].node->GetName().c_str());
      }
      out += "],\"parents\":[";
      for (std::size_t i = 0; i < order.size(); ++i) {
        if (i > 0) out += ',';
        out += std::to_string(order[i].parent);
      }
      out += "],\"p\":[";
      for (std::size_t i = 0; i < order.size(); ++i) {
        // Positions are flat: node k has p[3k] to p[3k+2].
        const Rig::Float3 at = Rig::Column3(order[i].node->world, 3);
        if (i > 0) out += ',';
        Json::AppendNumber(out, at.x);
        out += ',';
        Json::AppendNumber(out, at.y);
        out += ',';
        Json::AppendNumber(out, at.z);
      }
      out += "]}";
    }
  }
  out += "]}";
  return out;
}

std::string ListActors() {
  std::string out = "[";
  if (const Game::World* world = Game::World::Get()) {
    bool first = true;
    for (const RE::NiPointer<RE::Actor>& actor : world->GetActors()) {
      if (!actor) continue;
      if (!first) out += ',';
      first = false;
      AppendActorHead(out, *actor);
      out += actor->Get3D() ? ",\"has3D\":true}" : ",\"has3D\":false}";
    }
  }
  out += ']';
  return out;
}

bool ActorExists(std::uint32_t formID) {
  return formID != 0 && RE::TESForm::LookupByID<RE::Actor>(formID) != nullptr;
}

}  // namespace Studio
