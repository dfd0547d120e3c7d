// libFuzzer target: the host's world file and the skeleton model it may name. The input is the
// world.json text, optionally followed by a line "--model--" and the text of Data/Model.gltf (a
// race naming "Model.gltf" loads it, once per actor with 3D). A crash, a sanitizer report, a hang,
// an escaped exception or more memory than the input can justify is a finding; refusals (one line)
// are the expected outcome of most inputs.

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "Platform/Tasks.h"
#include "game/WorldFile.h"

namespace {

const std::filesystem::path& GameFolder() {
  static const std::filesystem::path folder = [] {
    char pattern[] = "/tmp/vyr-world-fuzz-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (!made) std::abort();
    std::filesystem::create_directories(std::filesystem::path(made) / "Data");
    static const std::filesystem::path kept(made);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(kept, ec);
    });
    return kept;
  }();
  return folder;
}

void Write(const std::filesystem::path& file, std::string_view text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  constexpr std::string_view kSeparator = "\n--model--\n";
  const size_t split = input.find(kSeparator);
  const std::filesystem::path& game = GameFolder();
  Write(game / "world.json", input.substr(0, split));
  std::error_code ec;
  if (split == std::string_view::npos)
    std::filesystem::remove(game / "Data" / "Model.gltf", ec);
  else
    Write(game / "Data" / "Model.gltf", input.substr(split + kSeparator.size()));
  std::string error;
  std::vector<vyrsim::IdleClip> idleClips;
  std::unique_ptr<Game::World> world = vyrsim::LoadWorld(game, &error, &idleClips);
  // A refusal is one line.
  if (!world && (error.empty() || error.find('\n') != std::string::npos)) std::abort();
  if (world) {
    world->RunFrame(1.f / 60.f);
    world->Shutdown();
  }
  world.reset();
  Host::RunMainThreadTasks();
  return 0;
}
