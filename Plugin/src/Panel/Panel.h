#pragma once
// The debugging panel shown inside BetterConsole's overlay: two tabs, "Managed Actors" (every
// actor with an animation graph; for the selected one its graph, generator and sequence, with
// controls that act on the live graph) and "Loaded Animations" (every file of the file manager's
// cache with its size, load time, face data and use count).
//
// BetterConsole finds the panel through Receive (what the exported receiver calls) and calls
// DrawPanel once per frame of its window on its own drawing thread, in parallel with the game's
// animation updates. Everything the panel keeps is static, for the life of the process: the two
// table pointers, the selected tab and list entries, the 240-character file input and the file
// list (AnimationsTabData). Selections are indices: the actor selection may move to another actor
// when graphs come and go; the file selection follows its file.
//
// Locks: the graph list is copied under the graph manager's table lock and the file list under the
// file manager's cache lock; a graph is read or changed only with its `mutex` held ("Stop
// Animation" runs before that lock is taken). The draw functions take no lock of their own: they
// must only run on one thread at a time (BetterConsole's drawing thread).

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

// What the exported receiver does with BetterConsole's API record: keeps both table pointers,
// registers the mod "VyrkelSF" and DrawPanel for its handle, and returns that registration's
// result. False without touching anything for a null record, null tables or null callback slots.
// Thread: the caller's (BetterConsole's), before any draw.
bool Receive(const void* apiRecord);

// The draw function (its argument is not used). Returns the "end layout" entry's result, or the
// tab bar's when the selected tab is neither 0 nor 1. Nothing is drawn (false) before Receive.
// Never throws. Thread: BetterConsole's drawing thread only.
bool DrawPanel(void* context) noexcept;

// The details of one Managed Actors entry (a counted actor reference and its graph, which may be
// gone: then only the actor line and the "Stop Animation" button are drawn).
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

  // Marks the list dirty; stays attached (false).
  bool OnEvent(const Animation::FileLoadUnloadEvent& event) override;
  // When dirty: the cache's entries in key order; the selection follows the file it was on when
  // that file is still listed (else the index stays); dirty cleared. Drawing thread.
  void Refresh();

  ListTabData data;
};

// The one AnimationsTabData, built (and attached) on the first call. The library calls it during
// static initialisation right after creating the file manager, so no event is missed. Thread: any.
AnimationsTabData& InitFileList();

}  // namespace Panel
