// libFuzzer target: arbitrary bytes (up to the first NUL) through the blend-graph loader (JSON,
// registry, custom values, clip loading, linking, finalisation) for a small registered skeleton.
// A crash, a sanitizer report, a hang or an escaped exception is a finding; refusals are the
// expected outcome of most inputs.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "BlendGraphFuzz.h"
#include "Platform/Tasks.h"
#include "Serialization/BlendGraphImport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::SetUpBlendGraphFuzzing();
  // The bytes after a NUL are the evaluation target's variable values: both targets share seeds.
  (void)Serialization::BlendGraphImport::LoadGraphFromText(fuzz::SplitInput(data, size).text, fuzz::kGraphFolder,
                                                           fuzz::kFuzzRace);
  Host::RunMainThreadTasks();
  return 0;
}
