#include "Serialization/Loaders.h"

#include "Animation/FileManager.h"
#include "Serialization/GLTFImport.h"
#include "Settings/Skeletons.h"

namespace Serialization {

std::unique_ptr<Animation::IAnimationFile> LoadClipFile(const std::filesystem::path& fullPath,
                                                        const Animation::AnimID& key) {
  const std::shared_ptr<Animation::OzzSkeleton> skeleton = Settings::GetSkeleton(key.skeleton);
  std::unique_ptr<GLTFImport::GltfAssetData> asset = GLTFImport::LoadGltfAsset(fullPath);
  if (!asset) return nullptr;
  const Gltf::Animation* animation = GLTFImport::SelectAnimation(*asset, key.id);
  if (!animation) return nullptr;
  return GLTFImport::ConvertAnimation(*asset, *animation, *skeleton);
}

std::unique_ptr<Animation::IAnimationFile> LoadBlendGraphFile(const std::filesystem::path& fullPath,
                                                              const Animation::AnimID& key) {
  // The blend-graph import plugs in here. It reads the graph at `fullPath` for the skeleton
  // key.skeleton and resolves the graph's own file references against
  // Animation::FileManager::GetRelativeFolder(key.file).
  (void)fullPath;
  (void)key;
  return nullptr;
}

void RegisterFileLoaders() { Animation::FileManager::GetSingleton().SetLoaders(&LoadClipFile, &LoadBlendGraphFile); }

}  // namespace Serialization
