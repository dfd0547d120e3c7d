// libFuzzer target: arbitrary bytes as a session file's text through the host's session parser.
// A crash, a sanitizer report, a hang or an escaped exception is a finding, and so is a parsed step
// whose words still hold a control byte or an error line that would print one.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "session/SessionFile.h"

namespace {
// A control byte other than the blanks allowed between words when `blanks`.
bool HasControlByte(std::string_view text, bool blanks = false) {
  for (const char c : text) {
    if (blanks && (c == '\t' || c == '\r' || c == '\v' || c == '\f')) continue;
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
  }
  return false;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<vyrsim::SessionStep> steps;
  vyrsim::SessionError error;
  if (!vyrsim::ParseSession(text, &steps, &error)) {
    if (error.line < 1 || error.what.empty() || HasControlByte(vyrsim::EscapeControlBytes(error.what))) std::abort();
  }
  for (const vyrsim::SessionStep& step : steps) {
    // A console line keeps the blanks between its words (a tab is one); nothing else may pass.
    if (HasControlByte(step.text, step.op == vyrsim::SessionOp::Console)) std::abort();
    for (const std::string& word : step.words)
      if (HasControlByte(word)) std::abort();
  }
  (void)vyrsim::CountFrames(steps);
  return 0;
}
