/*
 * Tells the file manager of each file's destruction, keeping FileManager.h out of the header.
 */
#include "Animation/IAnimationFile.h"

#include "Animation/FileManager.h"

namespace Animation {

IAnimationFile::~IAnimationFile() { FileManager::GetSingleton().OnAnimationDestroyed(this); }

}  // namespace Animation
