#include "host/StudioHost.h"

#include <dlfcn.h>

#include <cstdlib>
#include <system_error>

#include "Platform/Modules.h"

namespace vyrsim {

std::filesystem::path StudioLibraryPath(const std::filesystem::path& plugin) {
  if (const char* overridden = std::getenv("VYR_STUDIO"); overridden && *overridden) return overridden;
  return plugin.parent_path() / "libVYRStudio.so";
}

bool LoadStudio(const std::filesystem::path& library, std::string* error) {
  error->clear();
  std::error_code ec;
  if (!std::filesystem::exists(library, ec)) return false;
  // Like the plug-in, the tool stays loaded until the process ends.
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = dlerror();
    *error = reason != nullptr ? reason : "dlopen failed";
    return false;
  }
  void* open = dlsym(handle, "OpenStudio");
  if (open == nullptr) {
    Host::LoadModule("VYRStudio.dll", {});  // loaded, yet it cannot open: the command says so
    *error = "it has no OpenStudio export";
    return false;
  }
  Host::LoadModule("VYRStudio.dll", {{"OpenStudio", reinterpret_cast<Host::ModuleFunction>(open)}});
  return true;
}

}  // namespace vyrsim
