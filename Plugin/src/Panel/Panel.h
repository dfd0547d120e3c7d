#pragma once
// The debugging panel shown inside BetterConsole's overlay: two tabs, "Managed Actors" (every
// actor with an animation graph; for the selected one its graph, generator and sequence, with
// controls that act on the live graph) and "Loaded Animations" (every file of the file manager's
// cache with its size, load time, face data and use count).
//
// BetterConsole finds the panel through Receive (what the exported receiver calls) and calls the
// draw function it registered once per frame of its window on its own drawing thread, in parallel
// with the game's animation updates. Several hosts may show the panel at once (the console and a
// companion tool): each host that calls the receiver with drawing functions of its own gets a draw
// function and a panel state of its own (up to kMaxHosts); a host calling again with the same
// drawing functions keeps its state. Everything the panel keeps is static, for the life of the
// process: per host its drawing table, the selected tab and list entries, the 240-character file
// input and its copy of the file list (AnimationsTabData). Selections are indices: the actor
// selection may move to another actor when graphs come and go; the file selection follows its file.
//
// Locks: the graph list is copied under the graph manager's table lock and the file list under the
// file manager's cache lock; a graph is read or changed only with its `mutex` held ("Stop
// Animation" runs before that lock is taken). A host's draw function takes no lock of its own: it
// must only run on one thread at a time (that host's drawing thread); different hosts may draw at
// the same time.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "Animation/FileID.h"
#include "Animation/FileManager.h"
#include "Animation/Graph.h"
#include "Animation/GraphManager.h"
#include "Animation/IAnimationFile.h"
#include "Panel/BetterConsoleApi.h"
#include "Util/Event.h"

namespace Panel {

inline constexpr const char* kModName = "VyrkelSF";
inline constexpr const char* kTabNames[2] = {"Managed Actors", "Loaded Animations"};
// The "Animation File" input: a path longer than kFileInputSize - 1 characters is cut.
inline constexpr std::uint32_t kFileInputSize = 240;
// Hosts that can show the panel at the same time.
inline constexpr std::size_t kMaxHosts = 4;

// What the exported receiver does with BetterConsole's API record: keeps a copy of the drawing
// table (in the host's slot: the slot whose table holds the same functions, else a free one),
// registers the mod "VyrkelSF" and that slot's draw function for its handle, and returns that
// registration's result. False without touching anything for a null record, null tables, null
// slots of either table, or when every host slot is taken by other hosts.
// Thread: the caller's (the host's), before that host draws; hosts may call it concurrently.
bool Receive(const void* apiRecord);

// The first host's draw function (its argument is not used). Returns the "end layout" entry's
// result, or the tab bar's when the selected tab is neither 0 nor 1. Nothing is drawn (false)
// before that host's Receive. Never throws. Thread: that host's drawing thread only.
bool DrawPanel(void* context) noexcept;

// The details of one Managed Actors entry (a counted actor reference and its graph, which may be
// gone: then only the actor line and the "Stop Animation" button are drawn). These two draw
// through the running host's table: only from inside a host's draw function.
void DrawActorGraphInfo(const Animation::GraphManager::GraphListing::value_type& entry);
// The details of one Loaded Animations entry (the file may be gone: then only its first line).
void DrawAnimationInfo(const Animation::FileManager::LoadedFile& entry);

// Bytes the panel reports for `graph`: the graph object (and its sequencer), a pointer per bound
// node, the generator's own report, the loaded data's object, joint mask, pose storage capacity,
// this frame's events and local matrices and eye nodes, and the saved file. Needs graph.mutex.
std::size_t EstimateMemoryUsage(const Animation::Graph& graph);

// The Loaded Animations list: refreshed from the file manager's cache on the next draw after any
// load or unload event. The list is touched only by the drawing thread; `dirty` is set by the
// events (main thread).
struct ListTabData {
  std::vector<Animation::FileManager::LoadedFile> items;
  std::uint32_t selected = 0;
  std::atomic<bool> dirty{true};
};

class AnimationsTabData final : public Util::Event::Listener<Animation::FileLoadUnloadEvent> {
 public:
  // Attaches to the file manager (created if needed).
  AnimationsTabData();
  ~AnimationsTabData() override;

  // Marks every host's list dirty; stays attached (false).
  bool OnEvent(const Animation::FileLoadUnloadEvent& event) override;
  // When `list` is dirty: the cache's entries in key order; the selection follows the file it was
  // on when that file is still listed (else the index stays); dirty cleared. The list's host's
  // drawing thread.
  static void Refresh(ListTabData& list);

  // One list per host slot.
  ListTabData data[kMaxHosts];
};

// The one AnimationsTabData, built (and attached) on the first call. The library calls it during
// static initialisation right after creating the file manager, so no event is missed. Thread: any.
AnimationsTabData& InitFileList();

}  // namespace Panel
