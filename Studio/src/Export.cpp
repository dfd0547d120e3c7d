// libVYRStudio.so's one export.

#include "Studio.h"

// Starts VYR Studio (once) and prints its address; later calls print the address again.
// Thread: the game's main thread (the console command calls it there).
extern "C" __attribute__((visibility("default"))) void OpenStudio() noexcept {
  try {
    Studio::StudioApp::Get().Open();
  } catch (...) {
    // Nothing may escape into the game; the studio simply does not open.
  }
}
