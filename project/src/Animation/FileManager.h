#pragma once
// The one place where animation files are loaded, and the process-wide cache of loaded files.
//
// Requests (RequestAnimation) go into a first-in first-out queue served by one worker thread; the
// answer reaches the requester on the main thread through the host's task queue. GetAnimationNow
// loads on the caller's thread instead. Every loaded file is cached under its AnimID, so users of
// the same file for the same skeleton share one object.
//
// The cache maps AnimID (in AnimID order) to the file's address and a weak pointer: it never
// keeps a file alive, and a file's destructor removes its own entry. Every insertion and every
// removal is announced by a FileLoadUnloadEvent, sent on the main thread through a posted task.
//
// Loading itself is not done here: the code that composes the system registers one loader per
// kind of file (SetLoaders), so the importers may build Animation objects without this room
// depending on them. A file whose name ends in ".bt" is a blend graph, anything else a glTF clip.
// Relative names are resolved inside the data folder (Util::ResolveDataPath); a name that would
// leave it fails to load without reaching a loader.
//
// Locks: the queue lock is recursive (OnAnimationRequested runs under it and may cancel). The
// cache lock is a leaf: it is never held while the queue lock is taken or a requester callback
// runs; nothing else is taken while it is held except posting a task (which never blocks), and no
// file reference is dropped under it (a last reference would run the destructor, which takes it
// again). The manager itself never takes it under the queue lock either; only a requester that
// calls RequestAnimation from inside OnAnimationRequested does, which the leaf rule allows. The
// event source has its own lock; listeners run on the main thread under it. The
// loader lock guards only the two loader functions, never a load.
//
// Lifetime: the manager is created on first use, which starts the worker, and is never destroyed,
// so files released during process exit still find it. At exit the worker is stopped and joined
// (after finishing the load it is in); code that composes the system should call StopWorker()
// itself before tearing down what loaders use.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Animation/FileID.h"
#include "Animation/FileRequester.h"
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
  // Loads the file at `fullPath` (the data folder joined with key.file, resolved on disk) for
  // `key`: key.id names the animation inside the file, key.skeleton the skeleton to convert for.
  // Returns null on failure; a thrown exception counts as a failure. The manager then sets the
  // file's `id` and `loadTime` and shares it. Called on the worker thread or on a thread inside
  // GetAnimationNow, so possibly on several threads at once.
  using Loader = std::function<std::unique_ptr<IAnimationFile>(const std::filesystem::path& fullPath, const AnimID& key)>;

  // Created on first use (starting the worker) and never destroyed. Thread: any.
  static FileManager& GetSingleton();

  FileManager(const FileManager&) = delete;
  FileManager& operator=(const FileManager&) = delete;

  // Replaces both loaders; an empty function makes every load of that kind fail. Loads already
  // running finish with the loader they started with. Thread: any.
  void SetLoaders(Loader clipLoader, Loader blendGraphLoader);
  // The monotonic clock that times loads (loadTime); null restores the steady clock. For tests,
  // which must not depend on how long a load really takes. Thread: any.
  using Clock = std::chrono::steady_clock::time_point (*)();
  void SetClock(Clock clock);

  // Asks for `id` converted for `skeleton`; the answer arrives later through
  // requester->OnAnimationLoaded on the main thread (null when the load failed). A file already
  // cached is answered without loading. Otherwise the request is queued, unless the same requester
  // already has the same file, animation and skeleton queued (then nothing happens at all).
  // OnAnimationRequested runs inside this call whenever the request is accepted, under the queue
  // lock when queuing. A requester that is dead by delivery time receives nothing. Thread: any.
  void RequestAnimation(const FileID& id, std::string_view skeleton, std::weak_ptr<FileRequesterBase> requester);
  // Removes the first queued request of `requester` for `id` (file and animation; any skeleton).
  // False when none was queued (also when its load has already begun). Thread: any, also from
  // inside OnAnimationRequested.
  bool CancelRequest(const FileID& id, const std::weak_ptr<FileRequesterBase>& requester);
  // The file of `id` for `skeleton`, loaded on the calling thread unless cached; null when it
  // fails, or at once when `refuseBlendGraphs` is set and `id` names a blend graph (the cache is
  // not consulted then). A file loaded here also answers the queued requests for the same key and
  // is announced like any other. Thread: any; the caller waits for the load.
  std::shared_ptr<IAnimationFile> GetAnimationNow(const FileID& id, std::string_view skeleton, bool refuseBlendGraphs);

  // The cached file of `key` while it is alive, else null. Thread: any.
  std::shared_ptr<IAnimationFile> FindLoaded(const AnimID& key) const;
  // A copy of the cache in key order. Thread: any.
  std::vector<LoadedFile> GetLoadedFiles() const;

  // Caches `file` under `key` unless a living file is cached there already, and returns the file
  // that users must share (the cached one, or `file`). Then answers every queued request for `key`
  // with it (in queue order) and posts the loaded event; both happen on every insertion, also when
  // the existing file was kept. A null `file` changes nothing and returns null. Thread: any.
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

  // Stops the worker after the load it is in and joins it; idempotent. Requests made afterwards are
  // still accepted (and cancellable) but never loaded; GetAnimationNow keeps working. Runs by itself
  // at process exit. Thread: any but the worker (from a loader it only asks the worker to stop).
  void StopWorker();
  // Returns once the worker has nothing queued and is in no load (or has stopped); requests
  // arriving meanwhile are waited for too. For callers that are about to take away what loads
  // read (a test's game world). Thread: any but the worker.
  void WaitUntilIdle();

  // A blend graph: at least 3 characters ending in ".bt" (file IDs are lower-case, so in effect any
  // letter case).
  static bool IsBlendGraphFile(std::string_view file);
  // `file` without its last component and the separators before it ('/' or '\\'): the folder that
  // a blend graph's own file references are relative to. "graphs/idle.bt" → "graphs", "idle.bt" → "".
  static std::string GetRelativeFolder(std::string_view file);

 private:
  FileManager();
  ~FileManager() = default;

  struct CacheEntry {
    const IAnimationFile* file = nullptr;  // identity only, never dereferenced
    std::weak_ptr<IAnimationFile> weak;
  };
  using Cache = std::map<AnimID, CacheEntry>;

  struct Request {
    std::weak_ptr<FileRequesterBase> requester;
    AnimID key;
  };

  void WorkerLoop();
  // With queueMutex_ held, after the queue or `loading_` changed: tells the host whether loads are
  // queued or running (Host::BeginBackgroundWork / EndBackgroundWork), on each change only.
  void AnnounceWork();
  // Runs the loader of key's kind on the calling thread; sets id and load time. Null on failure.
  std::shared_ptr<IAnimationFile> Load(const AnimID& key) const;
  // Never block; allowed under either lock.
  static void PostDelivery(std::weak_ptr<FileRequesterBase> requester, FileID id, std::shared_ptr<IAnimationFile> file);
  void PostLoadEvent(AnimID key, bool loaded);

  Util::Event::Source<FileLoadUnloadEvent> loadEvents_;

  std::thread worker_;
  std::thread::id workerId_;  // set before the manager is handed out
  std::condition_variable_any queueReady_;
  std::deque<Request> queue_;
  bool stopping_ = false;  // under queueMutex_
  bool loading_ = false;   // under queueMutex_: the worker is between taking a request and posting its answer
  bool announced_ = false;  // under queueMutex_: the host was told that loads are under way
  // Test seam: VYR_TEST_LOADER_DELAY_US=N makes the worker sleep a random 0..N µs before each load,
  // so tests can check that nothing depends on how fast files load; VYR_TEST_LOADER_HOLD_US=N
  // holds every load exactly N µs, so a test can act while one is in flight. Read once, at
  // construction.
  unsigned testDelayMicroseconds_ = 0;
  unsigned testHoldMicroseconds_ = 0;
  std::condition_variable_any idle_;
  std::recursive_mutex queueMutex_;
  std::mutex stopMutex_;  // serialises StopWorker callers around the join

  mutable std::mutex cacheMutex_;
  Cache cache_;
  // Address -> entries, so a destructor finds its entries without a scan. An entry leaves before
  // its file's storage can be reused, so an address never names a stranger. (One file inserted
  // under two keys has two entries.)
  std::unordered_multimap<const IAnimationFile*, Cache::iterator> cacheByAddress_;

  static std::chrono::steady_clock::time_point SteadyNow() { return std::chrono::steady_clock::now(); }
  std::atomic<Clock> clock_{&SteadyNow};

  mutable std::mutex loaderMutex_;
  std::shared_ptr<const Loader> clipLoader_;
  std::shared_ptr<const Loader> blendGraphLoader_;
};

}  // namespace Animation
