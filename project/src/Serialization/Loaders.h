#pragma once
// The file loaders of the system, registered with the file manager at start-up by the code that
// composes the system (the file manager cannot include them: this room builds on Animation).
//
// Both take the full path of the file (inside the data folder, already resolved on disk by the
// manager) and the key it is loaded under; they return null on any failure (the clip loader logs
// nothing, the blend-graph loader one warning line with the reason). The
// manager fills the loaded file's `id` and `loadTime`. Thread: any; loads of different files may
// run on several threads at once.

#include <filesystem>
#include <memory>

#include "Animation/FileID.h"
#include "Animation/IAnimationFile.h"

namespace Serialization {

// A glTF/GLB clip (optionally gzip- or zlib-compressed): the animation key.id of the file
// (empty = the first) converted for the skeleton registered as key.skeleton (the default skeleton
// when none is).
std::unique_ptr<Animation::IAnimationFile> LoadClipFile(const std::filesystem::path& fullPath,
                                                        const Animation::AnimID& key);
// A blend graph (".bt") for the skeleton key.skeleton; its own file references are resolved
// against the folder of key.file.
std::unique_ptr<Animation::IAnimationFile> LoadBlendGraphFile(const std::filesystem::path& fullPath,
                                                              const Animation::AnimID& key);

// Installs LoadClipFile and LoadBlendGraphFile as the file manager's loaders, and the graph
// manager's access to procedural variables. Thread: any; call
// once before the first animation is requested.
void RegisterFileLoaders();

}  // namespace Serialization
