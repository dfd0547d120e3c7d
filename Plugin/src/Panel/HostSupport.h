#pragma once
// What a host standing in for BetterConsole needs beside its own drawing functions: its two
// tables and the record pointing at them, filled from one list of functions, and the queue of
// user controls (a press, a toggle, a slider value, a committed text, a tab or list pick) that
// the next draw hands to the first widget of that kind and label, as a click would.
//
// Header only; the plug-in itself never uses it. Thread: the host's.

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Panel/BetterConsoleApi.h"

namespace BetterConsole {

struct HostFunctions {
  SeparatorFn separator;
  TextFn text;
  ButtonFn button;
  CheckboxFn checkbox;
  InputTextFn inputText;
  SplitBeginFn splitBegin;
  SplitNextFn splitNext;
  SplitEndFn splitEnd;
  LayoutBeginFn layoutBegin;
  LayoutEndFn layoutEnd;
  SliderIntFn sliderInt;
  SliderFloatFn sliderFloat;
  SelectionListFn selectionList;
  TabBarFn tabBar;
  RegisterModFn registerMod;
  RegisterDrawCallbackFn registerDraw;
};

// A host's tables; `record` is what the host hands the receiver. Not copyable: the record points
// into the object.
struct HostTables {
  explicit HostTables(const HostFunctions& f) {
    drawing[kSeparator] = AsEntry(f.separator);
    drawing[kText] = AsEntry(f.text);
    drawing[kButton] = AsEntry(f.button);
    drawing[kCheckbox] = AsEntry(f.checkbox);
    drawing[kInputText] = AsEntry(f.inputText);
    drawing[kSplitBegin] = AsEntry(f.splitBegin);
    drawing[kSplitNext] = AsEntry(f.splitNext);
    drawing[kSplitEnd] = AsEntry(f.splitEnd);
    drawing[kLayoutBegin] = AsEntry(f.layoutBegin);
    drawing[kLayoutEnd] = AsEntry(f.layoutEnd);
    drawing[kSliderInt] = AsEntry(f.sliderInt);
    drawing[kSliderFloat] = AsEntry(f.sliderFloat);
    drawing[kSelectionList] = AsEntry(f.selectionList);
    drawing[kTabBar] = AsEntry(f.tabBar);
    callbacks[kRegisterMod] = AsEntry(f.registerMod);
    callbacks[kRegisterDrawCallback] = AsEntry(f.registerDraw);
    record.drawing = drawing;
    record.callbacks = callbacks;
  }
  HostTables(const HostTables&) = delete;
  HostTables& operator=(const HostTables&) = delete;

  TableEntry drawing[kDrawTableSize] = {};
  TableEntry callbacks[kCallbackTableSize] = {};
  ApiRecord record{};
};

enum class ControlKind : std::uint8_t { Press, Toggle, Slider, Text, Tab, Item };
struct Control {
  ControlKind kind = ControlKind::Press;
  std::string label;  // not used by Tab and Item
  double value = 0.0;  // Slider, Tab, Item
  std::string text;    // Text
};

// Moves the first control of `kind` (and `label`, unless kind is Tab or Item) out of `controls`
// into `out`; false when there is none.
inline bool TakeControl(std::vector<Control>& controls, ControlKind kind, std::string_view label, Control& out) {
  const bool anyLabel = kind == ControlKind::Tab || kind == ControlKind::Item;
  const auto found = std::find_if(controls.begin(), controls.end(), [&](const Control& control) {
    return control.kind == kind && (anyLabel || control.label == label);
  });
  if (found == controls.end()) return false;
  out = std::move(*found);
  controls.erase(found);
  return true;
}

}  // namespace BetterConsole
