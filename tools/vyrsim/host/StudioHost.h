#pragma once
// Loads the companion tool VYR Studio (libVYRStudio.so) into the game process as the game's
// loader would load "VYRStudio.dll": it is listed in the module table under that name with its
// OpenStudio export, where the "studio" console command looks it up.
//
// Thread: main thread, after the world is made (a new world forgets every module).

#include <filesystem>
#include <string>

namespace vyrsim {

// $VYR_STUDIO when set, else libVYRStudio.so beside the plug-in library `plugin`.
std::filesystem::path StudioLibraryPath(const std::filesystem::path& plugin);

// True when the library was found and listed. A library that is absent is no error (the command
// then says the studio is not installed): false with `error` empty; one that does not open, or
// lacks OpenStudio, gives the reason.
bool LoadStudio(const std::filesystem::path& library, std::string* error);

}  // namespace vyrsim
