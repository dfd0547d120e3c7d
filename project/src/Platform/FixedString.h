#pragma once
// Pooled strings: `RE::BSFixedString` holds a pointer into a process-wide pool of interned texts,
// so equal texts share one pointer and comparing two strings compares pointers.

#include <cstddef>
#include <string>
#include <string_view>

#include "Platform/Api.h"

namespace RE {

// Interned text; case-sensitive (texts that differ in letter case are different strings). Pool
// entries live for the whole process. Construction from text takes the pool lock and allocates
// only the first time a text is seen; copies, comparison and reading never lock or allocate.
// Thread: any.
class VYR_GAME_API BSFixedString {
 public:
  BSFixedString() noexcept = default;
  BSFixedString(std::string_view text);  // NOLINT: implicit like the game's type
  BSFixedString(const char* text) : BSFixedString(std::string_view(text ? text : "")) {}
  BSFixedString(const std::string& text) : BSFixedString(std::string_view(text)) {}

  // Never null; "" for the empty string.
  const char* c_str() const noexcept { return entry_ ? entry_->c_str() : ""; }
  std::string_view view() const noexcept { return entry_ ? std::string_view(*entry_) : std::string_view(); }
  operator std::string_view() const noexcept { return view(); }
  std::size_t size() const noexcept { return entry_ ? entry_->size() : 0; }
  bool empty() const noexcept { return entry_ == nullptr; }
  // The pool entry's address: equal for equal texts, null for the empty string.
  const void* data() const noexcept { return entry_; }

  friend bool operator==(const BSFixedString& a, const BSFixedString& b) noexcept { return a.entry_ == b.entry_; }
  friend bool operator==(const BSFixedString& a, std::string_view b) noexcept { return a.view() == b; }
  friend bool operator==(const BSFixedString& a, const char* b) noexcept { return a.view() == std::string_view(b ? b : ""); }

 private:
  const std::string* entry_ = nullptr;  // null = empty text
};

}  // namespace RE
