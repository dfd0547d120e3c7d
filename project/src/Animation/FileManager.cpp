#include "Animation/FileManager.h"

#include "Platform/Tasks.h"

namespace Animation {

FileManager& FileManager::GetSingleton() {
  // Deliberately never destroyed: files held by other static objects are released during exit,
  // after any function-local static would be gone.
  static FileManager* const instance = new FileManager();
  return *instance;
}

std::shared_ptr<IAnimationFile> FileManager::FindLoaded(const AnimID& key) const {
  std::lock_guard lock(cacheMutex_);
  const auto it = cache_.find(key);
  return it == cache_.end() ? nullptr : it->second.weak.lock();
}

std::vector<FileManager::LoadedFile> FileManager::GetLoadedFiles() const {
  std::lock_guard lock(cacheMutex_);
  std::vector<LoadedFile> files;
  files.reserve(cache_.size());
  for (const auto& [key, entry] : cache_) files.emplace_back(key, entry.weak);
  return files;
}

std::shared_ptr<IAnimationFile> FileManager::InsertLoadedAnimation(const AnimID& key,
                                                                   std::shared_ptr<IAnimationFile> file) {
  if (!file) return nullptr;
  std::shared_ptr<IAnimationFile> result;
  {
    std::lock_guard lock(cacheMutex_);
    const auto [it, inserted] = cache_.try_emplace(key);
    if (!inserted) result = it->second.weak.lock();
    if (!result) {
      // A present but expired entry belongs to a file whose destructor has not reached us yet;
      // once replaced, that destructor finds nothing and announces nothing.
      if (!inserted) {
        auto [first, last] = cacheByAddress_.equal_range(it->second.file);
        for (auto i = first; i != last; ++i)
          if (i->second == it) {
            cacheByAddress_.erase(i);
            break;
          }
      }
      it->second = CacheEntry{file.get(), file};
      cacheByAddress_.emplace(file.get(), it);
      result = file;
    }
  }
  // Requests queued for `key` are satisfied here (queue lock, after the cache lock is released).
  PostLoadEvent(key, true);
  return result;
}

std::shared_ptr<IAnimationFile> FileManager::InsertLoadedAnimation(std::shared_ptr<IAnimationFile> file) {
  if (!file) return nullptr;
  const AnimID key = file->id;
  return InsertLoadedAnimation(key, std::move(file));
}

void FileManager::OnAnimationDestroyed(const IAnimationFile* file) {
  std::lock_guard lock(cacheMutex_);
  const auto [first, last] = cacheByAddress_.equal_range(file);
  for (auto i = first; i != last; ++i) {
    PostLoadEvent(i->second->first, false);
    cache_.erase(i->second);
  }
  cacheByAddress_.erase(first, last);
}

void FileManager::PostLoadEvent(AnimID key, bool loaded) {
  // Reached from destructors: an unannounced event is better than terminating on a failed
  // allocation.
  try {
    Host::PostMainThreadTask([this, event = FileLoadUnloadEvent{std::move(key), loaded}] { loadEvents_.Send(event); });
  } catch (...) {
  }
}

}  // namespace Animation
