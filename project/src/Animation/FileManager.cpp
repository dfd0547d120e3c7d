#include "Animation/FileManager.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <random>

#include "Platform/Tasks.h"
#include "Util/Paths.h"

namespace Animation {

namespace {

// The same requester object: compared by ownership, so a new requester allocated where a dead one
// stood is a different requester.
bool SameRequester(const std::weak_ptr<FileRequesterBase>& a, const std::weak_ptr<FileRequesterBase>& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

constexpr bool IsSeparator(char c) { return c == '/' || c == '\\'; }

}  // namespace

FileManager& FileManager::GetSingleton() {
  // The object is deliberately never destroyed: files held by other static objects are released
  // during exit, after any function-local static would be gone. Only the worker is stopped, by a
  // static constructed right after the manager (so destroyed before everything that existed when
  // the manager was first used).
  static FileManager* const instance = new FileManager();
  static const struct WorkerStop {
    ~WorkerStop() { instance->StopWorker(); }
  } stopAtExit;
  return *instance;
}

FileManager::FileManager() {
  if (const char* delay = std::getenv("VYR_TEST_LOADER_DELAY_US"); delay != nullptr) {
    const long value = std::strtol(delay, nullptr, 10);
    testDelayMicroseconds_ = value > 0 ? static_cast<unsigned>(std::min(value, 1000000L)) : 0u;
  }
  if (const char* hold = std::getenv("VYR_TEST_LOADER_HOLD_US"); hold != nullptr) {
    const long value = std::strtol(hold, nullptr, 10);
    testHoldMicroseconds_ = value > 0 ? static_cast<unsigned>(std::min(value, 10000000L)) : 0u;
  }
  // Started here rather than in the member list, so the thread never sees unconstructed members.
  worker_ = std::thread([this] { WorkerLoop(); });
  workerId_ = worker_.get_id();
}

void FileManager::SetLoaders(Loader clipLoader, Loader blendGraphLoader) {
  std::shared_ptr<const Loader> clip = clipLoader ? std::make_shared<const Loader>(std::move(clipLoader)) : nullptr;
  std::shared_ptr<const Loader> graph =
      blendGraphLoader ? std::make_shared<const Loader>(std::move(blendGraphLoader)) : nullptr;
  {
    std::lock_guard lock(loaderMutex_);
    clipLoader_.swap(clip);
    blendGraphLoader_.swap(graph);
  }
  // The replaced loaders (and what they capture) go here, outside the lock, or with the last load
  // still running them.
}

void FileManager::SetClock(Clock clock) { clock_.store(clock ? clock : &SteadyNow); }

void FileManager::RequestAnimation(const FileID& id, std::string_view skeleton,
                                   std::weak_ptr<FileRequesterBase> requester) {
  AnimID key(id, skeleton);
  if (std::shared_ptr<IAnimationFile> file = FindLoaded(key)) {
    if (const std::shared_ptr<FileRequesterBase> alive = requester.lock()) alive->OnAnimationRequested(id);
    PostDelivery(std::move(requester), id, std::move(file));
    return;
  }

  // Declared before the lock, so that if ours becomes the last reference during the callback, the
  // requester's destructor runs after the lock is released.
  std::shared_ptr<FileRequesterBase> alive;
  std::lock_guard lock(queueMutex_);
  for (const Request& queued : queue_)
    if (queued.key == key && SameRequester(queued.requester, requester)) return;
  alive = requester.lock();
  // The callback may cancel (re-entering this lock): no queue iterator is kept across it.
  if (alive) alive->OnAnimationRequested(id);
  queue_.push_back(Request{std::move(requester), std::move(key)});
  AnnounceWork();
  queueReady_.notify_one();
}

bool FileManager::CancelRequest(const FileID& id, const std::weak_ptr<FileRequesterBase>& requester) {
  std::lock_guard lock(queueMutex_);
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    if (static_cast<const FileID&>(it->key) == id && SameRequester(it->requester, requester)) {
      queue_.erase(it);
      AnnounceWork();
      return true;
    }
  }
  return false;
}

std::shared_ptr<IAnimationFile> FileManager::GetAnimationNow(const FileID& id, std::string_view skeleton,
                                                             bool refuseBlendGraphs) {
  if (refuseBlendGraphs && IsBlendGraphFile(id.file)) return nullptr;
  AnimID key(id, skeleton);
  if (std::shared_ptr<IAnimationFile> file = FindLoaded(key)) return file;
  std::shared_ptr<IAnimationFile> file = Load(key);
  if (!file) return nullptr;
  return InsertLoadedAnimation(key, std::move(file));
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

  // Only now the queue lock: the two are never held together. The requests answered here are
  // dropped from the queue in one pass, keeping the order of the others.
  std::lock_guard lock(queueMutex_);
  size_t kept = 0;
  for (size_t i = 0; i < queue_.size(); ++i) {
    Request& queued = queue_[i];
    if (queued.key == key) {
      PostDelivery(std::move(queued.requester), queued.key, result);
    } else {
      if (kept != i) queue_[kept] = std::move(queued);
      ++kept;
    }
  }
  queue_.resize(kept);
  AnnounceWork();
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

void FileManager::StopWorker() {
  {
    std::lock_guard lock(queueMutex_);
    stopping_ = true;
    AnnounceWork();  // what is still queued never loads
  }
  queueReady_.notify_all();
  idle_.notify_all();
  // A loader asking for it cannot join its own thread; the loop ends after its load.
  if (std::this_thread::get_id() == workerId_) return;
  std::lock_guard lock(stopMutex_);
  if (worker_.joinable()) worker_.join();
}

bool FileManager::IsBlendGraphFile(std::string_view file) { return file.size() >= 3 && file.ends_with(".bt"); }

std::string FileManager::GetRelativeFolder(std::string_view file) {
  size_t end = file.size();
  while (end > 0 && !IsSeparator(file[end - 1])) --end;
  while (end > 0 && IsSeparator(file[end - 1])) --end;
  return std::string(file.substr(0, end));
}

void FileManager::AnnounceWork() {
  const bool busy = !stopping_ && (loading_ || !queue_.empty());
  if (busy == announced_) return;
  announced_ = busy;
  if (busy)
    Host::BeginBackgroundWork();
  else
    Host::EndBackgroundWork();
}

void FileManager::WorkerLoop() {
  std::minstd_rand delays(std::random_device{}());
  for (;;) {
    Request request;
    {
      std::unique_lock lock(queueMutex_);
      queueReady_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      request = std::move(queue_.front());
      queue_.pop_front();
      loading_ = true;
    }
    if (testDelayMicroseconds_ > 0)
      std::this_thread::sleep_for(std::chrono::microseconds(delays() % (testDelayMicroseconds_ + 1)));
    if (testHoldMicroseconds_ > 0) std::this_thread::sleep_for(std::chrono::microseconds(testHoldMicroseconds_));
    std::shared_ptr<IAnimationFile> file;
    try {
      file = Load(request.key);
      // Users share what the cache holds: when an equal file is alive already (loaded meanwhile by
      // GetAnimationNow), ours is dropped and the requester gets that one.
      if (file) file = InsertLoadedAnimation(request.key, std::move(file));
    } catch (...) {
      // Only allocation failures get here; the worker must outlive them.
      file.reset();
    }
    PostDelivery(std::move(request.requester), request.key, std::move(file));
    {
      std::lock_guard lock(queueMutex_);
      loading_ = false;
      AnnounceWork();
    }
    idle_.notify_all();
  }
}

void FileManager::WaitUntilIdle() {
  std::unique_lock lock(queueMutex_);
  idle_.wait(lock, [this] { return stopping_ || (queue_.empty() && !loading_); });
}

std::shared_ptr<IAnimationFile> FileManager::Load(const AnimID& key) const {
  const Clock clock = clock_.load();
  const auto start = clock();
  std::shared_ptr<const Loader> loader;
  {
    std::lock_guard lock(loaderMutex_);
    loader = IsBlendGraphFile(key.file) ? blendGraphLoader_ : clipLoader_;
  }
  if (!loader) return nullptr;
  try {
    // A name that would leave the data folder never reaches a loader.
    const std::optional<std::filesystem::path> fullPath = Util::ResolveDataPath(key.file);
    if (!fullPath) return nullptr;
    std::unique_ptr<IAnimationFile> loaded = (*loader)(*fullPath, key);
    if (!loaded) return nullptr;
    const auto elapsed = clock() - start;
    const long long microseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 1000;
    loaded->loadTime = static_cast<float>(microseconds) / 1000.0f;
    loaded->id = key;
    return std::shared_ptr<IAnimationFile>(std::move(loaded));
  } catch (...) {
    return nullptr;
  }
}

void FileManager::PostDelivery(std::weak_ptr<FileRequesterBase> requester, FileID id,
                               std::shared_ptr<IAnimationFile> file) {
  try {
    Host::PostMainThreadTask(
        [requester = std::move(requester), id = std::move(id), file = std::move(file)]() mutable {
          if (const std::shared_ptr<FileRequesterBase> alive = requester.lock())
            alive->OnAnimationLoaded(id, std::move(file));
          // A dead requester: the file reference goes with the task.
        });
  } catch (...) {
  }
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
