#pragma once
// The interface of the outside console plug-in BetterConsole, as far as the console panel uses
// it. Shared by the plug-in (which calls through it) and by hosts that stand in for BetterConsole
// (which fill it). Plain C ABI: BetterConsole and the plug-in are separate binaries.
//
// BetterConsole calls the plug-in's exported receiver (kReceiverSymbol) once, with the address of
// its API record. The record holds, at offset 16, the drawing table and, at offset 24, the callback
// table; both are arrays of 8-byte function pointers, read by index and cast to the signatures
// below. Indices not listed are never called by this system and may be null.
//
// Thread: the receiver and the callback table are used on the thread that calls the receiver; the
// drawing table only from inside a registered draw function, on BetterConsole's drawing thread.

#include <cstddef>
#include <cstdint>

namespace BetterConsole {

// What a table slot holds before it is cast to the entry's own signature.
using TableEntry = void (*)();

// The draw function BetterConsole calls once per frame of its window; `context` is BetterConsole's
// (not used by this system). Its result is BetterConsole's business: the panel returns what the
// table's "end layout" entry (or, when no tab is drawn, the tab bar) returned.
using DrawFn = bool (*)(void* context);

// Writes item `index`'s text into `buffer` (at most `size` bytes, NUL included) and returns
// `buffer`. `userData` is what the selection list was given.
using ItemLabelFn = const char* (*)(const void* userData, std::uint32_t index, char* buffer, std::uint32_t size);

// ---- Callback table (record offset 24)
enum CallbackIndex : std::size_t {
  kRegisterMod = 0,           // std::uint32_t (const char* modName): the mod's registration handle
  kRegisterDrawCallback = 1,  // bool (std::uint32_t handle, DrawFn draw): true when registered
  kCallbackTableSize = 2,
};
using RegisterModFn = std::uint32_t (*)(const char* modName);
using RegisterDrawCallbackFn = bool (*)(std::uint32_t handle, DrawFn draw);

// ---- Drawing table (record offset 16)
enum DrawIndex : std::size_t {
  kSeparator = 0,     // void ()
  kText = 1,          // void (const char* format, ...): printf-style, one line
  kButton = 2,        // bool (const char* label): true when pressed
  kCheckbox = 3,      // bool (const char* label, bool* value): result not used
  kInputText = 4,     // bool (const char* label, char* buffer, std::uint32_t size, bool commitOnEnter): true when committed
  kSplitBegin = 5,    // void (float firstPaneShare, float gap)
  kSplitNext = 6,     // void (): go to the second pane
  kSplitEnd = 7,      // void ()
  kLayoutBegin = 8,   // void (float a, float b)
  kLayoutEnd = 10,    // bool (): the draw function's result
  kSliderInt = 11,    // bool (const char* label, std::int32_t* value, std::int32_t min, std::int32_t max): true when changed
  kSliderFloat = 12,  // bool (const char* label, float* value, float min, float max): true when changed
  kSelectionList = 15,  // void (std::uint32_t* selected, const void* userData, std::uint32_t count, ItemLabelFn label)
  kTabBar = 17,       // bool (const char* const* names, std::uint32_t count, std::uint32_t* selected)
  kDrawTableSize = 18,
};
using SeparatorFn = void (*)();
using TextFn = void (*)(const char* format, ...);
using ButtonFn = bool (*)(const char* label);
using CheckboxFn = bool (*)(const char* label, bool* value);
using InputTextFn = bool (*)(const char* label, char* buffer, std::uint32_t size, bool commitOnEnter);
using SplitBeginFn = void (*)(float firstPaneShare, float gap);
using SplitNextFn = void (*)();
using SplitEndFn = void (*)();
using LayoutBeginFn = void (*)(float a, float b);
using LayoutEndFn = bool (*)();
using SliderIntFn = bool (*)(const char* label, std::int32_t* value, std::int32_t min, std::int32_t max);
using SliderFloatFn = bool (*)(const char* label, float* value, float min, float max);
using SelectionListFn = void (*)(std::uint32_t* selected, const void* userData, std::uint32_t count, ItemLabelFn label);
using TabBarFn = bool (*)(const char* const* names, std::uint32_t count, std::uint32_t* selected);

// BetterConsole's API record; only the two table pointers are read.
struct ApiRecord {
  const void* reserved[2];       // not read
  const TableEntry* drawing;     // kDrawTableSize entries
  const TableEntry* callbacks;   // kCallbackTableSize entries
};
static_assert(sizeof(TableEntry) == 8);
static_assert(offsetof(ApiRecord, drawing) == 16);
static_assert(offsetof(ApiRecord, callbacks) == 24);

// The plug-in's export: receives the record's address, registers the panel, returns the result
// of the draw-callback registration.
inline constexpr const char* kReceiverSymbol = "BetterConsoleReceiver";
using ReceiverFn = bool (*)(const void* apiRecord);

// Table slot `index` as signature Fn (null when the slot is).
template <class Fn>
Fn EntryAs(const TableEntry* table, std::size_t index) noexcept {
  return reinterpret_cast<Fn>(table[index]);
}
// `fn` as a table slot.
template <class Fn>
TableEntry AsEntry(Fn fn) noexcept {
  return reinterpret_cast<TableEntry>(fn);
}

}  // namespace BetterConsole
