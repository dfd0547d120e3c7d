#pragma once
// The process-wide owner of the loaded-file cache and the source of file load/unload events.
//
// The cache maps AnimID (in AnimID order) to the file's address and a weak pointer: it never
// keeps a file alive, and a file's destructor removes its own entry. Every insertion and every
// removal is announced by a FileLoadUnloadEvent, sent on the main thread through a posted task.
//
// Locks: the cache lock is a leaf. Nothing else is taken while it is held except posting a task
// (which never blocks), and no file reference is dropped under it (a last reference would run
// the destructor, which takes it again). The event source has its own lock; listeners run on
// the main thread under it.

#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Animation/FileID.h"
#include "Animation/IAnimationFile.h"
#include "Util/Event.h"

namespace Animation {

struct FileLoadUnloadEvent {
  AnimID id;
  bool loaded = false;  // true: inserted into the cache; false: a cached file was destroyed
};

class FileManager {
 public:
  using LoadedFile = std::pair<AnimID, std::weak_ptr<IAnimationFile>>;

  // Created on first use and never destroyed, so files released during process exit still find
  // it. Thread: any.
  static FileManager& GetSingleton();

  FileManager(const FileManager&) = delete;
  FileManager& operator=(const FileManager&) = delete;

  // The cached file of `key` while it is alive, else null. Thread: any.
  std::shared_ptr<IAnimationFile> FindLoaded(const AnimID& key) const;
  // A copy of the cache in key order. Thread: any.
  std::vector<LoadedFile> GetLoadedFiles() const;

  // Caches `file` under `key` unless a living file is cached there already, and returns the file
  // that users must share (the cached one, or `file`). Posts the loaded event every time, also
  // when the existing file was kept. A null `file` changes nothing and returns null. Thread: any.
  std::shared_ptr<IAnimationFile> InsertLoadedAnimation(const AnimID& key, std::shared_ptr<IAnimationFile> file);
  // Same, under the file's own `id`.
  std::shared_ptr<IAnimationFile> InsertLoadedAnimation(std::shared_ptr<IAnimationFile> file);

  // Called by a file's destructor: drops the entry holding this address, if any, and posts the
  // unloaded event with its key. A file that was never cached (or was replaced) finds nothing.
  // Thread: any.
  void OnAnimationDestroyed(const IAnimationFile* file);

  // Listeners of load/unload events; they are called on the main thread. Thread: any.
  void AddListener(Util::Event::ListenerBase<FileLoadUnloadEvent>* listener) { loadEvents_.AddListener(listener); }
  bool RemoveListener(Util::Event::ListenerBase<FileLoadUnloadEvent>* listener) {
    return loadEvents_.RemoveListener(listener);
  }
  Util::Event::Source<FileLoadUnloadEvent>& LoadEvents() { return loadEvents_; }

 private:
  FileManager() = default;
  ~FileManager() = default;

  struct CacheEntry {
    const IAnimationFile* file = nullptr;  // identity only, never dereferenced
    std::weak_ptr<IAnimationFile> weak;
  };
  using Cache = std::map<AnimID, CacheEntry>;

  // Never blocks; allowed under the cache lock.
  void PostLoadEvent(AnimID key, bool loaded);

  Util::Event::Source<FileLoadUnloadEvent> loadEvents_;
  // The request queue, its recursive lock and the worker thread come here; the queue lock and
  // the cache lock are never held together.

  mutable std::mutex cacheMutex_;
  Cache cache_;
  // Address -> entries, so a destructor finds its entries without a scan. An entry leaves before
  // its file's storage can be reused, so an address never names a stranger. (One file inserted
  // under two keys has two entries.)
  std::unordered_multimap<const IAnimationFile*, Cache::iterator> cacheByAddress_;
};

}  // namespace Animation
