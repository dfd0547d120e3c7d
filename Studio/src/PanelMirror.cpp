/*
 * Stands in for the host of an immediate-mode panel: it offers the panel a table of widget
 * functions and records what the panel draws as data. Connect hands the table to the panel's
 * receiver, which registers a draw callback through it. Draw takes the controls queued so far and
 * runs that callback; each widget function it calls applies a matching control to the panel's
 * value and adds a widget to the list. ToJson then turns the list into text. The table's functions
 * carry no context, so they find their mirror through one global pointer, and one mirror at a time
 * can be connected. Only the queue is locked; the rest of the state belongs to the thread that
 * connects and draws.
 */
#include "PanelMirror.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <utility>

#include "Json.h"

namespace Studio {

namespace {

using namespace BetterConsole;
using Kind = PanelWidget::Kind;

std::atomic<PanelMirror*> gMirror{nullptr};
// Dereferences without a test, so the table's functions may run only while a mirror is connected.
PanelMirror& Mirror() { return *gMirror.load(std::memory_order_acquire); }

PanelWidget Widget(Kind kind, std::string label = {}) {
  PanelWidget widget;
  widget.kind = kind;
  widget.label = std::move(label);
  return widget;
}

std::string Label(const char* label) { return label != nullptr ? label : ""; }

std::uint32_t OnRegisterMod(const char* name) { return Mirror().RegisterMod(name); }
bool OnRegisterDraw(std::uint32_t handle, DrawFn draw) { return Mirror().RegisterDraw(handle, draw); }

void Separator() { Mirror().Add(Widget(Kind::Separator)); }

void Text(const char* format, ...) {
  std::string line;
  if (format != nullptr) {
    va_list args, copy;
    va_start(args, format);
    // Each vsnprintf call uses up its argument list, so the measuring pass needs a copy.
    va_copy(copy, args);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (length > 0) {
      // The extra byte is for the NUL that vsnprintf writes: "12 items" is measured as 8,
      // formatted into 9, then cut back to 8. A failed or empty format leaves an empty line.
      line.resize(static_cast<std::size_t>(length) + 1);
      std::vsnprintf(line.data(), line.size(), format, args);
      line.resize(static_cast<std::size_t>(length));
    }
    va_end(args);
  }
  Mirror().Add(Widget(Kind::Text, std::move(line)));
}

bool Button(const char* label) {
  PanelControl control;
  // A press is reported as the return value of the draw in which the control is taken, so the
  // panel runs its action inside that draw.
  const bool pressed = Mirror().Take(PanelControlKind::Press, Label(label), control);
  Mirror().Add(Widget(Kind::Button, Label(label)));
  return pressed;
}

bool Checkbox(const char* label, bool* value) {
  PanelControl control;
  const bool toggled = Mirror().Take(PanelControlKind::Toggle, Label(label), control);
  // The value changes before the widget is recorded, so the page sees the new state from this same
  // draw.
  if (toggled) *value = !*value;
  PanelWidget widget = Widget(Kind::Checkbox, Label(label));
  widget.checked = *value;
  Mirror().Add(std::move(widget));
  return toggled;
}

bool InputText(const char* label, char* buffer, std::uint32_t size, bool /*commitOnEnter*/) {
  PanelControl control;
  // The size test comes first because size - 1 below would wrap around for 0, and such a buffer
  // has no room even for the NUL.
  const bool committed = size > 0 && Mirror().Take(PanelControlKind::Text, Label(label), control);
  if (committed) {
    // Text that is too long is cut: with size 4, "hello" is stored as "hel" and a NUL.
    const std::size_t length = std::min<std::size_t>(control.text.size(), size - 1);
    std::memcpy(buffer, control.text.data(), length);
    buffer[length] = '\0';
  }
  PanelWidget widget = Widget(Kind::Input, Label(label));
  // The text travels as the widget's single item; strnlen stops at size if the buffer holds no
  // NUL.
  if (size > 0) widget.items.emplace_back(buffer, strnlen(buffer, size));
  Mirror().Add(std::move(widget));
  return committed;
}

void SplitBegin(float share, float /*gap*/) {
  PanelWidget widget = Widget(Kind::SplitBegin);
  widget.value = share;
  Mirror().Add(std::move(widget));
}
void SplitNext() { Mirror().Add(Widget(Kind::SplitNext)); }
void SplitEnd() { Mirror().Add(Widget(Kind::SplitEnd)); }
void LayoutBegin(float, float) { Mirror().Add(Widget(Kind::LayoutBegin)); }
bool LayoutEnd() {
  Mirror().Add(Widget(Kind::LayoutEnd));
  return true;
}

template <class T>
bool Slider(Kind kind, const char* label, T* value, T min, T max) {
  PanelControl control;
  bool changed = false;
  // clamp would let NaN through, and casting that to an integer is undefined, so values that are
  // not finite are dropped.
  if (Mirror().Take(PanelControlKind::Slider, Label(label), control) && std::isfinite(control.value)) {
    // Clamping happens in double, before the cast, so a huge request cannot overflow T. On an
    // integer slider from 0 to 10, 42 becomes 10 and 7.6 rounds to 8. The limits are whole numbers
    // there, so rounding stays within them. min must not exceed max.
    double wanted = std::clamp(control.value, static_cast<double>(min), static_cast<double>(max));
    if constexpr (std::is_integral_v<T>) wanted = std::round(wanted);
    const auto next = static_cast<T>(wanted);
    // Asking for the value already set counts as no change.
    changed = next != *value;
    *value = next;
  }
  PanelWidget widget = Widget(kind, Label(label));
  widget.value = static_cast<double>(*value);
  widget.min = static_cast<double>(min);
  widget.max = static_cast<double>(max);
  Mirror().Add(std::move(widget));
  return changed;
}
bool SliderInt(const char* label, std::int32_t* value, std::int32_t min, std::int32_t max) {
  return Slider(Kind::SliderInt, label, value, min, max);
}
bool SliderFloat(const char* label, float* value, float min, float max) {
  return Slider(Kind::SliderFloat, label, value, min, max);
}

void SelectionList(std::uint32_t* selected, const void* userData, std::uint32_t count, ItemLabelFn label) {
  PanelControl control;
  // An index past the list selects nothing, as a click beside the list would not.
  if (Mirror().Take(PanelControlKind::Item, {}, control) && control.value >= 0 && control.value < count)
    *selected = static_cast<std::uint32_t>(control.value);
  PanelWidget widget = Widget(Kind::List);
  // The index refers to the whole list, so it can lie beyond the items copied below.
  widget.selected = *selected;
  // The list is drawn whole; a panel with thousands of entries is cut for the page.
  for (std::uint32_t i = 0; i < std::min<std::uint32_t>(count, 4096); ++i) {
    char buffer[256] = {};
    // The callback may write into buffer or return text of its own, so the result is copied before
    // the buffer goes away. Without a callback or a text, the row stays as an empty string and the
    // indexes still match.
    const char* text = label != nullptr ? label(userData, i, buffer, sizeof buffer) : nullptr;
    widget.items.emplace_back(text != nullptr ? std::string(text, strnlen(text, sizeof buffer)) : std::string());
  }
  Mirror().Add(std::move(widget));
}

bool TabBar(const char* const* names, std::uint32_t count, std::uint32_t* selected) {
  PanelControl control;
  const std::uint32_t before = *selected;
  // The range test is made on the number as sent, and the cast then drops a fraction: with 3 tabs,
  // 2.7 selects tab 2 and 3 is ignored.
  if (Mirror().Take(PanelControlKind::Tab, {}, control) && control.value >= 0 && control.value < count)
    *selected = static_cast<std::uint32_t>(control.value);
  PanelWidget widget = Widget(Kind::Tabs);
  for (std::uint32_t i = 0; i < count; ++i) widget.items.emplace_back(Label(names[i]));
  widget.selected = *selected;
  Mirror().Add(std::move(widget));
  // Choosing the tab that is already open returns false.
  return *selected != before;
}

// These names are the "kind" values in the JSON, so whatever reads it depends on their spelling.
const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::Tabs: return "tabs";
    case Kind::Separator: return "separator";
    case Kind::Text: return "text";
    case Kind::Button: return "button";
    case Kind::Checkbox: return "checkbox";
    case Kind::Input: return "input";
    case Kind::SliderInt: return "sliderInt";
    case Kind::SliderFloat: return "sliderFloat";
    case Kind::List: return "list";
    case Kind::SplitBegin: return "splitBegin";
    case Kind::SplitNext: return "splitNext";
    case Kind::SplitEnd: return "splitEnd";
    case Kind::LayoutBegin: return "layoutBegin";
    case Kind::LayoutEnd: return "layoutEnd";
  }
  return "text";
}

}  // namespace

// The functions are matched to the table by position. Separator, SplitNext and SplitEnd have the
// same signature, so the compiler would not notice if two of them were swapped.
PanelMirror::PanelMirror()
    : tables_({&Separator, &Text, &Button, &Checkbox, &InputText, &SplitBegin, &SplitNext, &SplitEnd, &LayoutBegin,
               &LayoutEnd, &SliderInt, &SliderFloat, &SelectionList, &TabBar, &OnRegisterMod, &OnRegisterDraw}) {}

PanelMirror::~PanelMirror() {
  // The exchange overwrites its first argument when it fails, hence the copy of this. The pointer
  // is cleared only if it is this mirror's, so destroying an unconnected mirror leaves the
  // connected one in place.
  PanelMirror* self = this;
  gMirror.compare_exchange_strong(self, nullptr);
}

bool PanelMirror::Connect(void* receiver) {
  if (receiver == nullptr) return false;
  PanelMirror* expected = nullptr;
  // The pointer must be set before the receiver runs, because the receiver registers through the
  // table during the call. A mirror that is already connected may ask again; a second mirror is
  // refused.
  if (!gMirror.compare_exchange_strong(expected, this) && expected != this) return false;
  const bool accepted = reinterpret_cast<ReceiverFn>(receiver)(&tables_.record);
  // A receiver that accepts but has registered no draw callback counts as a failure, and the
  // global pointer is freed for another attempt.
  if (!accepted || draw_ == nullptr) {
    draw_ = nullptr;
    gMirror.store(nullptr, std::memory_order_release);
    return false;
  }
  return true;
}

std::vector<PanelWidget> PanelMirror::Draw() {
  if (draw_ == nullptr) return {};
  {
    std::lock_guard lock(queueMutex_);
    // Taking the whole queue at once keeps the lock out of the panel's code; controls that arrive
    // during the draw wait for the next one.
    drawControls_ = std::move(queued_);
    queued_.clear();
  }
  // Gives the list a known empty state, since the previous draw moved its contents out.
  widgets_.clear();
  draw_(nullptr);
  drawControls_.clear();  // a control that found no widget is dropped, as a click on nothing
  return std::move(widgets_);
}

void PanelMirror::Queue(PanelControl control) {
  std::lock_guard lock(queueMutex_);
  // A page flooding controls between two draws cannot grow the queue without bound.
  if (queued_.size() < 256) queued_.push_back(std::move(control));
}

bool PanelMirror::Take(PanelControlKind kind, std::string_view label, PanelControl& out) {
  return BetterConsole::TakeControl(drawControls_, kind, label, out);
}

// Counts up before returning, so the first handle differs from the starting value and each
// registration replaces the one before.
std::uint32_t PanelMirror::RegisterMod(const char* /*name*/) { return ++handle_; }

bool PanelMirror::RegisterDraw(std::uint32_t handle, BetterConsole::DrawFn draw) {
  // Only the handle given out last is accepted; 0 is refused outright.
  if (handle == 0 || handle != handle_ || draw == nullptr) return false;
  draw_ = draw;
  return true;
}

// Every widget gets a kind and a label, and some kinds add fields: a button "Go" becomes
// {"kind":"button","label":"Go"}. The order of the widgets is kept, as the split and layout
// markers have meaning only by their place among the others.
std::string PanelMirror::ToJson(const std::vector<PanelWidget>& widgets) {
  std::string out = "[";
  for (std::size_t i = 0; i < widgets.size(); ++i) {
    const PanelWidget& w = widgets[i];
    if (i > 0) out += ',';
    out += "{\"kind\":\"";
    out += KindName(w.kind);
    out += "\",\"label\":";
    Json::AppendString(out, w.label);
    switch (w.kind) {
      case Kind::Tabs:
      case Kind::List:
      case Kind::Input:
        out += ",\"items\":[";
        for (std::size_t k = 0; k < w.items.size(); ++k) {
          if (k > 0) out += ',';
          Json::AppendString(out, w.items[k]);
        }
        out += "],\"selected\":" + std::to_string(w.selected);
        break;
      case Kind::Checkbox:
        out += w.checked ? ",\"checked\":true" : ",\"checked\":false";
        break;
      case Kind::SliderInt:
      case Kind::SliderFloat:
      case Kind::SplitBegin:
        // Float widgets hold floats: written in a float's shortest form, not a double's.
        out += ",\"value\":";
        // A slider at 0.1f is held as the double 0.10000000149011612; the cast back makes it print
        // as 0.1.
        Json::AppendNumber(out, static_cast<float>(w.value));
        out += ",\"min\":";
        Json::AppendNumber(out, static_cast<float>(w.min));
        out += ",\"max\":";
        Json::AppendNumber(out, static_cast<float>(w.max));
        break;
      default:
        break;
    }
    out += '}';
  }
  out += ']';
  return out;
}

}  // namespace Studio
