#pragma once
// The studio's host of the plug-in's console panel: it hands the plug-in's panel receiver a
// drawing table and a callback table of its own (the console interface, Panel/BetterConsoleApi.h),
// and records what the registered draw function draws as a list of widgets the page renders as
// HTML. Controls from the page (press, toggle, slider, text, tab, item) are queued and act during
// the next draw on the first widget of their kind with that label, as a user's click would.
//
// One mirror per process (the tables are plain C functions). Thread: Connect and Draw on the main
// thread only (the studio draws the panel there, between frames); the queue from any thread.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "Panel/BetterConsoleApi.h"
#include "Panel/HostSupport.h"

namespace Studio {

struct PanelWidget {
  enum class Kind : std::uint8_t { Tabs, Separator, Text, Button, Checkbox, Input, SliderInt, SliderFloat, List,
                                   SplitBegin, SplitNext, SplitEnd, LayoutBegin, LayoutEnd };
  Kind kind = Kind::Text;
  std::string label;               // text line, or the widget's label
  std::vector<std::string> items;  // tab names or list items
  std::uint32_t selected = 0;      // tab or list selection
  double value = 0, min = 0, max = 0;
  bool checked = false;
};

using PanelControlKind = BetterConsole::ControlKind;
using PanelControl = BetterConsole::Control;

class PanelMirror {
 public:
  PanelMirror();
  ~PanelMirror();
  PanelMirror(const PanelMirror&) = delete;
  PanelMirror& operator=(const PanelMirror&) = delete;

  // Calls the receiver (a BetterConsole::ReceiverFn) with this mirror's record. False when there
  // is none, it refuses, or no draw function was registered.
  bool Connect(void* receiver);
  bool IsConnected() const noexcept { return draw_ != nullptr; }

  // Runs the draw function once; the widgets it drew (empty when not connected).
  std::vector<PanelWidget> Draw();

  void Queue(PanelControl control);
  // Widgets as the page's JSON array.
  static std::string ToJson(const std::vector<PanelWidget>& widgets);

  // ---- Used by the table functions during Draw.
  bool Take(PanelControlKind kind, std::string_view label, PanelControl& out);
  void Add(PanelWidget widget) { widgets_.push_back(std::move(widget)); }
  std::uint32_t RegisterMod(const char* name);
  bool RegisterDraw(std::uint32_t handle, BetterConsole::DrawFn draw);

 private:
  BetterConsole::HostTables tables_;
  std::uint32_t handle_ = 0;
  BetterConsole::DrawFn draw_ = nullptr;
  std::vector<PanelWidget> widgets_;
  std::vector<PanelControl> drawControls_;  // the controls this draw may use
  std::mutex queueMutex_;
  std::vector<PanelControl> queued_;
};

}  // namespace Studio
