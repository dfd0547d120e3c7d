// libFuzzer target: arbitrary bytes through the blend-graph loader (JSON, registry, custom values,
// linking, finalisation) for a small registered skeleton. A crash, a sanitizer report, a hang or an
// escaped exception is a finding; refusals are the expected outcome of most inputs.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "BlendGraphFuzz.h"
#include "Serialization/BlendGraphImport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::SetUpBlendGraphFuzzing();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)Serialization::BlendGraphImport::LoadGraphFromText(text, "graphs", fuzz::kFuzzRace);
  return 0;
}
