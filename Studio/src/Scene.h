#pragma once
// What the 3D view shows of the game: every actor with loaded 3D, its scene nodes (parents before
// children, breadth first) with their parents and world positions (game units, Z up), read from the game's scene graph.
//
// Thread: main thread (between frames, where the game's transforms are settled).

#include <cstdint>
#include <string>

namespace Studio {

// The actors of the running game as the page's JSON object:
// {"frame": n, "actors": [{"id", "name", "race", "nodes": [...], "parents": [...], "p": [x, y, z, ...]}]}.
// At most kMaxSceneNodes nodes per actor. An empty actor list when no game runs.
inline constexpr std::size_t kMaxSceneNodes = 1024;
std::string SnapshotScene(std::uint64_t frame);

// The actors as a JSON array of {"id", "name", "race", "has3D"}.
std::string ListActors();
// True when an actor of that form ID exists in the game.
bool ActorExists(std::uint32_t formID);

}  // namespace Studio
