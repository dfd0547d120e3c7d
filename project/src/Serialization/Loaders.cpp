/*
 * Connects the glTF and blend-graph importers to the animation managers, which reach them only
 * through the callbacks installed here. A clip passes through three stages, load, select and
 * convert, and a null from either of the first two ends the load with null.
 */
#include "Serialization/Loaders.h"

#include "Animation/FileManager.h"
#include "Animation/GraphManager.h"
#include "Procedural/ProceduralGenerator.h"
#include "Serialization/BlendGraphImport.h"
#include "Serialization/GLTFImport.h"
#include "Settings/Skeletons.h"

namespace Serialization {

std::unique_ptr<Animation::IAnimationFile> LoadClipFile(const std::filesystem::path& fullPath,
                                                        const Animation::AnimID& key) {
  // The local shared_ptr keeps the skeleton alive until the conversion below has returned.
  const std::shared_ptr<Animation::OzzSkeleton> skeleton = Settings::GetSkeleton(key.skeleton);
  std::unique_ptr<GLTFImport::GltfAssetData> asset = GLTFImport::LoadGltfAsset(fullPath);
  if (!asset) return nullptr;
  const Gltf::Animation* animation = GLTFImport::SelectAnimation(*asset, key.id);
  if (!animation) return nullptr;
  return GLTFImport::ConvertAnimation(*asset, *animation, *skeleton);
}

std::unique_ptr<Animation::IAnimationFile> LoadBlendGraphFile(const std::filesystem::path& fullPath,
                                                              const Animation::AnimID& key) {
  return BlendGraphImport::LoadGraph(fullPath, Animation::FileManager::GetRelativeFolder(key.file), key.skeleton);
}

void RegisterFileLoaders() {
  // Both loaders have the same signature, so swapping these arguments would still compile but send
  // each kind of file to the wrong importer.
  Animation::FileManager::GetSingleton().SetLoaders(&LoadClipFile, &LoadBlendGraphFile);
  // The graph manager hands over only generators of type Procedural.
  Animation::GraphManager::SetProceduralAccess(
      [](Animation::Generator& generator, std::string_view name, float value) {
        // The cast has no run-time check: a generator of another type here would be undefined
        // behaviour.
        return static_cast<Animation::ProceduralGenerator&>(generator).SetVariable(name, value);
      },
      [](Animation::Generator& generator, std::string_view name) {
        return static_cast<Animation::ProceduralGenerator&>(generator).GetVariable(name);
      });
}

}  // namespace Serialization
