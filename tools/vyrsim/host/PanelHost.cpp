/*
 * Implements the console's drawing functions as writers of text lines and runs a plug-in's draw
 * function against them. These plain C callbacks take no context argument, so they reach the
 * connected host through one process-wide pointer. Connect stores that pointer and calls the
 * receiver, during which the plug-in registers a name and, with the handle it gets, a draw
 * function. Draw then runs that function on a thread; interactive widgets take a matching queued
 * control, update the plug-in's value and append a line with the result. The owner waits for the
 * thread, so text and controls need no lock.
 */
#include "host/PanelHost.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <thread>
#include <utility>

namespace vyrsim {

namespace {

using namespace BetterConsole;
using Kind = PanelHost::ControlKind;

std::atomic<PanelHost*> gHost{nullptr};

PanelHost& Host() { return *gHost.load(std::memory_order_acquire); }

std::string VFormat(const char* format, va_list args) {
  va_list copy;
  // Measuring uses up a va_list, so the first pass works on a copy and the second on the original.
  // For "%d" with 42 the length is 2, the buffer is 3 bytes to hold the terminator, and the string
  // is cut back to 2. A formatting error gives an empty string.
  va_copy(copy, args);
  const int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string out;
  if (length > 0) {
    out.resize(static_cast<std::size_t>(length) + 1);
    std::vsnprintf(out.data(), out.size(), format, args);
    out.resize(static_cast<std::size_t>(length));
  }
  return out;
}

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out = VFormat(format, args);
  va_end(args);
  return out;
}

// ---- Callback table

std::uint32_t OnRegisterMod(const char* name) { return Host().RegisterMod(name); }
bool OnRegisterDrawCallback(std::uint32_t handle, DrawFn draw) { return Host().RegisterDraw(handle, draw); }

// ---- Drawing table

void Separator() { Host().AddLine("----"); }

void Text(const char* format, ...) {
  if (format == nullptr) return Host().AddLine(std::string());
  va_list args;
  va_start(args, format);
  std::string line = VFormat(format, args);
  va_end(args);
  Host().AddLine(std::move(line));
}

bool Button(const char* label) {
  PanelHost::Control control;
  const bool pressed = Host().TakeControl(Kind::Press, label, control);
  std::string line = "[button] ";
  line.append(label);
  Host().AddLine(std::move(line));
  return pressed;
}

bool Checkbox(const char* label, bool* value) {
  PanelHost::Control control;
  const bool toggled = Host().TakeControl(Kind::Toggle, label, control);
  if (toggled) *value = !*value;
  std::string line = *value ? "[x] " : "[ ] ";
  line.append(label);
  Host().AddLine(std::move(line));
  return toggled;
}

bool InputText(const char* label, char* buffer, std::uint32_t size, bool /*commitOnEnter*/) {
  PanelHost::Control control;
  // Testing size first keeps a zero-sized buffer from taking the control and size - 1 from
  // wrapping around. With size 8, a text of 10 bytes is cut to 7 and the terminator goes to index
  // 7. A commit returns true even when the text is unchanged.
  const bool committed = size > 0 && Host().TakeControl(Kind::Text, label, control);
  if (committed) {
    const std::size_t length = std::min<std::size_t>(control.text.size(), size - 1);
    std::memcpy(buffer, control.text.data(), length);
    buffer[length] = '\0';
  }
  std::string line = label;
  line.append(": ");
  if (size > 0) line.append(buffer, strnlen(buffer, size));
  Host().AddLine(std::move(line));
  return committed;
}

void SplitBegin(float share, float /*gap*/) { Host().AddLine(Format("| %.2f", static_cast<double>(share))); }
void SplitNext() { Host().AddLine("|"); }
void SplitEnd() { Host().AddLine("|/"); }
void LayoutBegin(float, float) { Host().AddLine("{"); }
bool LayoutEnd() {
  Host().AddLine("}");
  return true;
}

bool SliderInt(const char* label, std::int32_t* value, std::int32_t min, std::int32_t max) {
  PanelHost::Control control;
  bool changed = false;
  if (Host().TakeControl(Kind::Slider, label, control)) {
    // Rounding and clamping happen in double, before the conversion, so a large request is already
    // within the bounds: in [0..3], both 2.6 and 5e9 become 3. std::clamp needs min <= max. A
    // control that leaves the value as it was is used up but reports no change.
    const double clamped = std::clamp(std::round(control.value), static_cast<double>(min), static_cast<double>(max));
    const auto next = static_cast<std::int32_t>(clamped);
    changed = next != *value;
    *value = next;
  }
  Host().AddLine(Format("%s: %d [%d..%d]", label, static_cast<int>(*value), static_cast<int>(min), static_cast<int>(max)));
  return changed;
}

bool SliderFloat(const char* label, float* value, float min, float max) {
  PanelHost::Control control;
  bool changed = false;
  if (Host().TakeControl(Kind::Slider, label, control)) {
    const auto next = std::clamp(static_cast<float>(control.value), min, max);
    changed = next != *value;
    *value = next;
  }
  Host().AddLine(Format("%s: %.3f [%g..%g]", label, static_cast<double>(*value), static_cast<double>(min),
                        static_cast<double>(max)));
  return changed;
}

void SelectionList(std::uint32_t* selected, const void* userData, std::uint32_t count, ItemLabelFn label) {
  PanelHost::Control control;
  // Item controls carry no label, so the first queued pick goes to the first list drawn.
  if (Host().TakeControl(Kind::Item, {}, control)) *selected = static_cast<std::uint32_t>(control.value);
  if (count == 0) Host().AddLine("  (empty)");
  for (std::uint32_t i = 0; i < count; ++i) {
    char buffer[256] = {};
    const char* text = label(userData, i, buffer, sizeof buffer);
    std::string line = i == *selected ? "> " : "  ";
    if (text != nullptr) line.append(text);
    Host().AddLine(std::move(line));
  }
}

bool TabBar(const char* const* names, std::uint32_t count, std::uint32_t* selected) {
  PanelHost::Control control;
  // Kept to report real changes only: picking the tab already selected returns false.
  const std::uint32_t before = *selected;
  if (Host().TakeControl(Kind::Tab, {}, control)) *selected = static_cast<std::uint32_t>(control.value);
  std::string line;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (i > 0) line += ' ';
    if (i == *selected) line += '[';
    line.append(names[i]);
    if (i == *selected) line += ']';
  }
  Host().AddLine(std::move(line));
  return *selected != before;
}

}  // namespace

// Entries are matched by position, so their order has to follow HostTables. Separator, SplitNext
// and SplitEnd share one signature, so the compiler would not notice them swapped.
PanelHost::PanelHost()
    : tables_({&Separator, &Text, &Button, &Checkbox, &InputText, &SplitBegin, &SplitNext, &SplitEnd, &LayoutBegin,
               &LayoutEnd, &SliderInt, &SliderFloat, &SelectionList, &TabBar, &OnRegisterMod, &OnRegisterDrawCallback}) {}

PanelHost::~PanelHost() {
  PanelHost* self = this;
  // Clears the pointer only if it names this host, so destroying an unconnected one leaves
  // another's connection alone.
  gHost.compare_exchange_strong(self, nullptr);
}

bool PanelHost::Connect(void* receiver, std::string* error) {
  const auto fail = [error](std::string reason) {
    if (error) *error = std::move(reason);
    return false;
  };
  if (receiver == nullptr) return fail("no receiver");
  PanelHost* expected = nullptr;
  // Claims the pointer before the receiver runs, because its registration calls go through Host().
  // A failed exchange loads the current owner into expected; finding this host there is accepted,
  // so it may connect again.
  if (!gHost.compare_exchange_strong(expected, this) && expected != this)
    return fail("another console host is connected");
  const auto receive = reinterpret_cast<ReceiverFn>(receiver);
  const bool accepted = receive(&tables_.record);
  if (!accepted || draw_ == nullptr) {
    draw_ = nullptr;
    gHost.store(nullptr, std::memory_order_release);
    return fail(accepted ? "the receiver registered no draw function" : "the receiver refused the console");
  }
  return true;
}

std::string PanelHost::Draw() {
  if (draw_ == nullptr) return {};
  text_.clear();
  bool result = false;
  std::thread drawing([this, &result] { result = draw_(nullptr); });
  drawing.join();
  lastResult_ = result;
  controls_.clear();  // unused controls act at the next draw only
  // text_ is a member, so without the explicit move it would be copied; the clear at the next draw
  // gives it a known state again.
  return std::move(text_);
}

void PanelHost::Press(std::string_view label) { controls_.push_back({Kind::Press, std::string(label)}); }
void PanelHost::Toggle(std::string_view label) { controls_.push_back({Kind::Toggle, std::string(label)}); }
void PanelHost::SetSlider(std::string_view label, double value) {
  controls_.push_back({Kind::Slider, std::string(label), value});
}
void PanelHost::CommitText(std::string_view label, std::string_view text) {
  controls_.push_back({Kind::Text, std::string(label), 0.0, std::string(text)});
}
// The index travels as a double, which holds every 32-bit integer exactly, so the cast back in
// TabBar loses nothing.
void PanelHost::PickTab(std::uint32_t tab) { controls_.push_back({Kind::Tab, {}, static_cast<double>(tab)}); }
void PanelHost::PickItem(std::uint32_t index) { controls_.push_back({Kind::Item, {}, static_cast<double>(index)}); }

bool PanelHost::TakeControl(ControlKind kind, std::string_view label, Control& out) {
  return BetterConsole::TakeControl(controls_, kind, label, out);
}

void PanelHost::AddLine(std::string line) {
  text_ += line;
  text_ += '\n';
}

std::uint32_t PanelHost::RegisterMod(const char* name) {
  modName_ = name ? name : "";
  // Handles start at 1, leaving 0 for RegisterDraw to reject. Registering again makes the earlier
  // handle stale, since only the latest is accepted.
  return ++handle_;
}

bool PanelHost::RegisterDraw(std::uint32_t handle, DrawFn draw) {
  if (handle == 0 || handle != handle_ || draw == nullptr) return false;
  draw_ = draw;
  return true;
}

}  // namespace vyrsim
