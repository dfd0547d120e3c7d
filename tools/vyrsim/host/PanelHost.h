#pragma once
// Stands in for the console plug-in BetterConsole: fills its API record (drawing and callback
// tables by index, Panel/BetterConsoleApi.h), hands it to the plug-in's receiver and renders the
// registered draw function as plain text, one line per widget:
//
//   tab bar        "[Managed Actors] Loaded Animations"  (the selected tab in brackets)
//   separator      "----"
//   text           the formatted line
//   button         "[button] Stop Animation"
//   checkbox       "[x] Paused" / "[ ] Paused"           (after a Toggle)
//   text input     "Animation File: <buffer>"            (after a CommitText)
//   int slider     "Current Phase: 2 [0..3]"
//   float slider   "Current Time Ratio: 0.250 [0..1]"    (value %.3f, bounds %g)
//   selection list one line per item, "> " before the selected one and "  " before the others;
//                  "  (empty)" for a list without items
//   layout         "{" begin, "}" end
//   split          "| 0.30" begin (first-pane share), "|" second pane, "|/" end
//
// Controls are queued and act during the next Draw on the first widget of their kind with that
// label (a slider's value is clamped to its range, an integer one rounded; a committed text is cut
// to the buffer); a control that finds no widget in that draw is dropped. Lines show the state
// after the control acted.
//
// One connected host per process (the tables are plain C functions). Thread: the owner's; Draw
// runs the draw function on a thread of its own and joins it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Panel/BetterConsoleApi.h"
#include "Panel/HostSupport.h"

namespace vyrsim {

class PanelHost {
 public:
  PanelHost();
  ~PanelHost();
  PanelHost(const PanelHost&) = delete;
  PanelHost& operator=(const PanelHost&) = delete;

  // Calls `receiver` (a BetterConsole::ReceiverFn, the plug-in's BetterConsoleReceiver) with the
  // record. False, with the reason in `error` (optional), for a null receiver, another host
  // already connected, a receiver answering false, or no draw function registered.
  bool Connect(void* receiver, std::string* error = nullptr);
  bool IsConnected() const noexcept { return draw_ != nullptr; }
  // The name the plug-in registered (empty before).
  const std::string& ModName() const noexcept { return modName_; }
  // The record handed to the receiver (to call Panel::Receive directly).
  const BetterConsole::ApiRecord* Record() const noexcept { return &tables_.record; }

  // One call of the draw function on a separate thread (joined); the rendered text, lines ending
  // in '\n'. Empty when not connected.
  std::string Draw();
  // What the draw function returned last time.
  bool LastResult() const noexcept { return lastResult_; }

  void Press(std::string_view label);
  void Toggle(std::string_view label);
  void SetSlider(std::string_view label, double value);
  void CommitText(std::string_view label, std::string_view text);
  void PickTab(std::uint32_t tab);
  void PickItem(std::uint32_t index);

  // ---- Used by the table functions (the drawing thread, inside Draw).
  using ControlKind = BetterConsole::ControlKind;
  using Control = BetterConsole::Control;
  // Moves the first queued control of `kind` (and `label`, unless kind is Tab or Item) into `out`;
  // false when there is none.
  bool TakeControl(ControlKind kind, std::string_view label, Control& out);
  void AddLine(std::string line);
  std::uint32_t RegisterMod(const char* name);
  bool RegisterDraw(std::uint32_t handle, BetterConsole::DrawFn draw);

 private:
  BetterConsole::HostTables tables_;
  std::string modName_;
  std::uint32_t handle_ = 0;
  BetterConsole::DrawFn draw_ = nullptr;
  bool lastResult_ = false;
  std::vector<Control> controls_;
  std::string text_;
};

}  // namespace vyrsim
