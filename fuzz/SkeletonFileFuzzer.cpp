// libFuzzer target: arbitrary bytes as a skeleton file ({"nodes": [...]}) through the parser and the
// runtime skeleton builder. A crash, a sanitizer report, a hang or an escaped exception is a
// finding, and so is an accepted joint name holding a control byte or a refusal without a reason.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Settings/Skeletons.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string why;
  const auto descriptor = Settings::ParseSkeletonFile(text, &why);
  if (!descriptor) {
    if (why.empty()) std::abort();
    return 0;
  }
  for (const Settings::SkeletonNode& node : descriptor->Nodes())
    for (const char c : node.name)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) std::abort();
  const auto skeleton = descriptor->BuildRuntime("Fuzz");
  if (skeleton && skeleton->NumJoints() != static_cast<int>(descriptor->Nodes().size())) std::abort();
  return 0;
}
