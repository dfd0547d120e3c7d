#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "Animation/FileManager.h"
#include "Animation/OzzAnimation.h"
#include "Platform/Tasks.h"
#include "Rig/AnimationBuilder.h"
#include "Util/DataFolder.h"
#include "support/Workload.h"

namespace {

using Animation::AnimID;
using Animation::FileID;
using Animation::FileManager;
using Animation::FileRequesterBase;
using Animation::IAnimationFile;
using Animation::OzzAnimation;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::unique_ptr<OzzAnimation> MakeClip() {
  Rig::RawAnimation raw;
  raw.duration = 1.f;
  raw.tracks.resize(2);
  raw.tracks[0].translations = {{0.f, {0, 0, 0}}, {1.f, {1, 2, 3}}};
  auto clip = std::make_unique<OzzAnimation>();
  clip->animation = Rig::AnimationBuilder::Build(raw);
  return clip;
}

enum class Kind { kClip, kGraph };

// The clock behind load times where a test sets it: it stands still except while a fake load
// advances it.
std::atomic<long long> fakeClockNs{0};
std::chrono::steady_clock::time_point FakeClock() {
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(fakeClockNs.load()));
}

// Loaders standing in for the importers. They record every call, make small real clips, fail or
// throw for chosen files, and hold the first load of `holdFile` until the test opens the gate
// ("hold/worker.glb" then fails unrecorded, any other file goes on normally). Files under
// "sentinel/" fail unrecorded (they mark the end of the queue).
class FakeLoaders {
 public:
  struct Call {
    Kind kind;
    AnimID key;
    fs::path fullPath;
    std::thread::id thread;
  };

  // Set before the first request of a test; read by loads afterwards.
  std::set<std::string> failing;
  std::set<std::string> throwing;
  std::chrono::nanoseconds clockAdvance{0};  // added to fakeClockNs by each recorded load
  std::string holdFile = "hold/worker.glb";

  std::unique_ptr<IAnimationFile> Load(Kind kind, const fs::path& fullPath, const AnimID& key) {
    if (key.file.starts_with("sentinel/")) return nullptr;
    if (key.file == holdFile) {
      std::unique_lock lock(mutex_);
      if (!held_) {
        held_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
        if (key.file == "hold/worker.glb") return nullptr;
      }
    }
    {
      std::lock_guard lock(mutex_);
      calls_.push_back({kind, key, fullPath, std::this_thread::get_id()});
    }
    fakeClockNs += clockAdvance.count();
    if (failing.contains(key.file)) return nullptr;
    if (throwing.contains(key.file)) throw std::runtime_error("unreadable");
    return MakeClip();
  }

  void WaitUntilHeld() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return held_; });
  }
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  std::vector<Call> CallsFor(std::string_view file) const {
    std::lock_guard lock(mutex_);
    std::vector<Call> out;
    for (const Call& call : calls_)
      if (call.key.file == file) out.push_back(call);
    return out;
  }
  size_t CallCount() const {
    std::lock_guard lock(mutex_);
    return calls_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool open_ = false;
  std::vector<Call> calls_;
};

// Records what the manager tells it. OnAnimationRequested runs on the requesting thread,
// OnAnimationLoaded on the main thread (the test thread, which pumps the task queue).
class Recorder : public FileRequesterBase {
 public:
  struct Loaded {
    FileID id;
    std::shared_ptr<IAnimationFile> file;
    std::thread::id thread;
  };
  void OnAnimationLoaded(const FileID& id, std::shared_ptr<IAnimationFile> file) override {
    loaded.push_back({id, std::move(file), std::this_thread::get_id()});
  }
  void OnAnimationRequested(const FileID& id) override {
    requested.push_back(id);
    requestedOn.push_back(std::this_thread::get_id());
    if (onRequested) onRequested(id);
  }

  std::vector<Loaded> loaded;
  std::vector<FileID> requested;
  std::vector<std::thread::id> requestedOn;
  std::function<void(const FileID&)> onRequested;
};

// Records the load events of one folder, as the main thread receives them.
class EventLog : public Util::Event::Listener<Animation::FileLoadUnloadEvent> {
 public:
  explicit EventLog(std::string folder) : folder_(std::move(folder)) {}
  bool OnEvent(const Animation::FileLoadUnloadEvent& event) override {
    if (event.id.file.starts_with(folder_)) events.emplace_back(event.id, event.loaded);
    return false;
  }
  std::vector<std::pair<AnimID, bool>> events;

 private:
  std::string folder_;
};

// The singleton is shared by every test of the binary: look only at one folder.
std::vector<FileManager::LoadedFile> LoadedIn(std::string_view folder) {
  std::vector<FileManager::LoadedFile> files;
  for (auto& entry : FileManager::GetSingleton().GetLoadedFiles())
    if (entry.first.file.starts_with(folder)) files.push_back(entry);
  return files;
}

// Pumps the main-thread queue until `done` holds; false after a generous safety limit.
bool PumpUntil(const std::function<bool()>& done) {
  const auto limit = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    Host::RunMainThreadTasks();
    if (done()) return true;
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(1ms);
  }
}

class FileManagerTest : public testing::Test {
 protected:
  void SetUp() override {
    Host::OpenMainThreadTasks();
    std::shared_ptr<FakeLoaders> loaders = loaders_;
    manager_.SetLoaders([loaders](const fs::path& p, const AnimID& k) { return loaders->Load(Kind::kClip, p, k); },
                        [loaders](const fs::path& p, const AnimID& k) { return loaders->Load(Kind::kGraph, p, k); });
  }
  void TearDown() override {
    loaders_->Open();  // never leave the worker held for the next test
    DrainWorker();
    manager_.SetLoaders({}, {});
  }

  // Occupies the worker until loaders_->Open().
  std::shared_ptr<Recorder> HoldWorker() {
    auto holder = std::make_shared<Recorder>();
    manager_.RequestAnimation(FileID("hold/worker.glb", ""), "S", holder);
    loaders_->WaitUntilHeld();
    return holder;
  }

  // Returns once the worker has served everything queued before the call (the queue is first in,
  // first out) and every delivery posted so far has run.
  void DrainWorker() {
    static int serial = 0;
    auto sentinel = std::make_shared<Recorder>();
    manager_.RequestAnimation(FileID("sentinel/" + std::to_string(++serial) + ".glb", ""), "S", sentinel);
    ASSERT_TRUE(PumpUntil([&] { return !sentinel->loaded.empty(); }));
    Host::RunMainThreadTasks();
  }

  FileManager& manager_ = FileManager::GetSingleton();
  std::shared_ptr<FakeLoaders> loaders_ = std::make_shared<FakeLoaders>();
  const std::thread::id mainThread_ = std::this_thread::get_id();
};

TEST_F(FileManagerTest, RequestersOfTheSameFileAndSkeletonShareOneLoad) {
  const auto holder = HoldWorker();
  auto a = std::make_shared<Recorder>(), b = std::make_shared<Recorder>();
  const FileID walk("FM/Share/Walk.GLB", "");
  manager_.RequestAnimation(walk, "HumanRace", a);
  manager_.RequestAnimation(walk, "HumanRace", b);
  EXPECT_EQ(a->requested, std::vector<FileID>{walk});
  EXPECT_EQ(b->requested, std::vector<FileID>{walk});
  EXPECT_EQ(a->requestedOn, std::vector<std::thread::id>{mainThread_});

  loaders_->Open();
  ASSERT_TRUE(PumpUntil([&] { return !a->loaded.empty() && !b->loaded.empty(); }));
  DrainWorker();

  const auto calls = loaders_->CallsFor("fm/share/walk.glb");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].kind, Kind::kClip);
  EXPECT_EQ(calls[0].key, AnimID(walk, "HumanRace"));
  EXPECT_EQ(calls[0].fullPath, Util::GetDataFolder() / "fm" / "share" / "walk.glb");  // not on disk: as given
  EXPECT_NE(calls[0].thread, mainThread_);  // the worker's

  ASSERT_EQ(a->loaded.size(), 1u);
  ASSERT_EQ(b->loaded.size(), 1u);
  ASSERT_NE(a->loaded[0].file, nullptr);
  EXPECT_EQ(a->loaded[0].file, b->loaded[0].file);
  EXPECT_EQ(a->loaded[0].file, manager_.FindLoaded(AnimID(walk, "HumanRace")));
  EXPECT_EQ(a->loaded[0].id, walk);
  EXPECT_EQ(a->loaded[0].thread, mainThread_);
  EXPECT_EQ(b->loaded[0].thread, mainThread_);
}

// A host that drives its own frames waits for announced loads: from the first queued request
// until the last answer is posted, withdrawn requests included.
TEST_F(FileManagerTest, LoadsAreAnnouncedToTheHostUntilTheirAnswersArePosted) {
  ASSERT_TRUE(Host::WaitForBackgroundWork(5.0));
  const auto holder = HoldWorker();
  EXPECT_FALSE(Host::WaitForBackgroundWork(0.01));
  auto r = std::make_shared<Recorder>();
  const FileID walk("FM/Announce/Walk.glb", "");
  manager_.RequestAnimation(walk, "S", r);
  EXPECT_TRUE(manager_.CancelRequest(walk, r));
  EXPECT_FALSE(Host::WaitForBackgroundWork(0.01));  // the held load still runs
  manager_.RequestAnimation(walk, "S", r);
  loaders_->Open();
  ASSERT_TRUE(Host::WaitForBackgroundWork(5.0));
  // Both answers are posted by then; nothing is left to wait for.
  EXPECT_GE(Host::PendingMainThreadTasks(), 2u);
  Host::RunMainThreadTasks();
  EXPECT_EQ(holder->loaded.size(), 1u);
  ASSERT_EQ(r->loaded.size(), 1u);
  // A cached file is answered by a posted task alone: no work to announce.
  manager_.RequestAnimation(walk, "S", r);
  EXPECT_TRUE(Host::WaitForBackgroundWork(0.0));
  Host::RunMainThreadTasks();
  EXPECT_EQ(r->loaded.size(), 2u);
}

TEST_F(FileManagerTest, QueuesOneRequestPerRequesterFileAndSkeleton) {
  const auto holder = HoldWorker();
  auto r = std::make_shared<Recorder>();
  const FileID run("fm/skeletons/run.glb", "");
  manager_.RequestAnimation(run, "HumanRace", r);
  manager_.RequestAnimation(FileID("FM/Skeletons/Run.glb", ""), "HumanRace", r);  // identical: ignored
  manager_.RequestAnimation(run, "OtherRace", r);                                 // another skeleton
  EXPECT_EQ(r->requested, (std::vector<FileID>{run, run}));

  loaders_->Open();
  DrainWorker();
  const auto calls = loaders_->CallsFor(run.file);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].key.skeleton, "HumanRace");
  EXPECT_EQ(calls[1].key.skeleton, "OtherRace");

  ASSERT_EQ(r->loaded.size(), 2u);
  ASSERT_NE(r->loaded[0].file, nullptr);
  ASSERT_NE(r->loaded[1].file, nullptr);
  EXPECT_NE(r->loaded[0].file, r->loaded[1].file);
  EXPECT_EQ(r->loaded[0].file->id, AnimID(run, "HumanRace"));
  EXPECT_EQ(r->loaded[1].file->id, AnimID(run, "OtherRace"));
  const auto files = LoadedIn("fm/skeletons/");
  ASSERT_EQ(files.size(), 2u);  // key order: "HumanRace" before "OtherRace"
  EXPECT_EQ(files[0].second.lock(), r->loaded[0].file);
  EXPECT_EQ(files[1].second.lock(), r->loaded[1].file);
}

TEST_F(FileManagerTest, ACachedFileIsAcceptedAtOnceAndDeliveredOnlyByTheQueue) {
  const FileID idle("fm/cached/idle.glb", "");
  const auto file = manager_.GetAnimationNow(idle, "HumanRace", false);
  ASSERT_NE(file, nullptr);
  Host::RunMainThreadTasks();

  auto r = std::make_shared<Recorder>();
  bool loadedInsideTheCall = true;
  r->onRequested = [&](const FileID&) {
    loadedInsideTheCall = !r->loaded.empty();
    // Neither of the manager's locks is held against the cache here.
    EXPECT_EQ(manager_.FindLoaded(AnimID(idle, "HumanRace")), file);
  };
  manager_.RequestAnimation(idle, "HumanRace", r);
  EXPECT_EQ(r->requested, std::vector<FileID>{idle});
  EXPECT_FALSE(loadedInsideTheCall);
  EXPECT_TRUE(r->loaded.empty());

  Host::RunMainThreadTasks();
  ASSERT_EQ(r->loaded.size(), 1u);
  EXPECT_EQ(r->loaded[0].file, file);
  EXPECT_EQ(r->loaded[0].thread, mainThread_);
  EXPECT_EQ(loaders_->CallsFor(idle.file).size(), 1u);  // no second load
}

TEST_F(FileManagerTest, CancellingInsideOnAnimationRequestedLeavesOnlyTheNewRequest) {
  const auto holder = HoldWorker();
  auto r = std::make_shared<Recorder>(), other = std::make_shared<Recorder>();
  const FileID a("fm/cancel/a.glb", ""), b("fm/cancel/b.glb", ""), c("fm/cancel/c.glb", "");
  manager_.RequestAnimation(a, "HumanRace", r);
  std::vector<bool> cancelled;
  r->onRequested = [&](const FileID& id) {
    if (id == b) cancelled.push_back(manager_.CancelRequest(a, r));  // on the same thread, under the queue lock
  };
  manager_.RequestAnimation(b, "HumanRace", r);
  EXPECT_EQ(cancelled, std::vector<bool>{true});

  // The skeleton is not compared when cancelling; the requester is.
  manager_.RequestAnimation(c, "OtherRace", r);
  EXPECT_FALSE(manager_.CancelRequest(c, other));
  EXPECT_TRUE(manager_.CancelRequest(c, r));
  EXPECT_FALSE(manager_.CancelRequest(c, r));

  loaders_->Open();
  DrainWorker();
  EXPECT_TRUE(loaders_->CallsFor(a.file).empty());
  EXPECT_TRUE(loaders_->CallsFor(c.file).empty());
  EXPECT_EQ(loaders_->CallsFor(b.file).size(), 1u);
  ASSERT_EQ(r->loaded.size(), 1u);
  EXPECT_EQ(r->loaded[0].id, b);
  EXPECT_NE(r->loaded[0].file, nullptr);
}

TEST_F(FileManagerTest, DroppingTheLastUserUnloadsAndTheNextRequestLoadsAgain) {
  EventLog log("fm/unload/");
  manager_.AddListener(&log);
  const FileID walk("fm/unload/walk.glb", "");
  const AnimID key(walk, "HumanRace");
  auto r = std::make_shared<Recorder>();
  manager_.RequestAnimation(walk, "HumanRace", r);
  ASSERT_TRUE(PumpUntil([&] { return !r->loaded.empty(); }));
  ASSERT_NE(r->loaded[0].file, nullptr);
  std::weak_ptr<IAnimationFile> first = r->loaded[0].file;

  r->loaded.clear();  // the only user lets go
  EXPECT_TRUE(first.expired());
  EXPECT_EQ(manager_.FindLoaded(key), nullptr);
  Host::RunMainThreadTasks();
  EXPECT_EQ(log.events, (std::vector<std::pair<AnimID, bool>>{{key, true}, {key, false}}));

  manager_.RequestAnimation(walk, "HumanRace", r);
  ASSERT_TRUE(PumpUntil([&] { return !r->loaded.empty(); }));
  EXPECT_NE(r->loaded[0].file, nullptr);
  EXPECT_EQ(loaders_->CallsFor(walk.file).size(), 2u);
  manager_.RemoveListener(&log);
}

TEST_F(FileManagerTest, ChoosesTheBlendGraphLoaderByTheBtSuffix) {
  struct Case {
    const char* file;
    Kind kind;
  };
  const Case cases[] = {
      {"FM/Kind/Idle.BT", Kind::kGraph}, {"fm/kind/x.bt", Kind::kGraph},    {".bt", Kind::kGraph},
      {"bt", Kind::kClip},               {"fm/kind/abt", Kind::kClip},      {"fm/kind/a.bt.glb", Kind::kClip},
      {"fm/kind/a.btx", Kind::kClip},    {"fm/kind/a.b", Kind::kClip},      {"fm/kind/a.glb", Kind::kClip},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const FileID id(c.file, "");
    const auto file = manager_.GetAnimationNow(id, "HumanRace", false);
    EXPECT_NE(file, nullptr);
    const auto calls = loaders_->CallsFor(id.file);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].kind, c.kind);
    EXPECT_EQ(calls[0].thread, mainThread_);  // synchronous: the caller's thread
  }
  // The worker chooses the same way.
  auto r = std::make_shared<Recorder>();
  manager_.RequestAnimation(FileID("FM/Kind/Worker.Bt", ""), "HumanRace", r);
  ASSERT_TRUE(PumpUntil([&] { return !r->loaded.empty(); }));
  const auto calls = loaders_->CallsFor("fm/kind/worker.bt");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].kind, Kind::kGraph);
}

TEST_F(FileManagerTest, RefusingBlendGraphsAnswersNullWithoutLoaderOrCache) {
  const FileID graph("fm/refuse/g.bt", "");
  EXPECT_EQ(manager_.GetAnimationNow(graph, "HumanRace", true), nullptr);
  EXPECT_EQ(loaders_->CallCount(), 0u);
  EXPECT_TRUE(LoadedIn("fm/refuse/").empty());

  // Also when the graph is cached and alive.
  const auto cached = manager_.GetAnimationNow(graph, "HumanRace", false);
  ASSERT_NE(cached, nullptr);
  EXPECT_EQ(manager_.GetAnimationNow(graph, "HumanRace", true), nullptr);
  EXPECT_EQ(manager_.GetAnimationNow(graph, "HumanRace", false), cached);
  EXPECT_EQ(loaders_->CallCount(), 1u);

  // Clips are not affected by the flag.
  EXPECT_NE(manager_.GetAnimationNow(FileID("fm/refuse/clip.glb", ""), "HumanRace", true), nullptr);
  EXPECT_EQ(loaders_->CallCount(), 2u);
}

TEST_F(FileManagerTest, ASynchronousLoadAnswersTheQueuedRequestsForItsKey) {
  const auto holder = HoldWorker();
  auto r = std::make_shared<Recorder>(), otherSkeleton = std::make_shared<Recorder>();
  const FileID jump("fm/now/jump.glb", "");
  manager_.RequestAnimation(jump, "HumanRace", r);
  manager_.RequestAnimation(jump, "OtherRace", otherSkeleton);

  const auto file = manager_.GetAnimationNow(jump, "HumanRace", false);
  ASSERT_NE(file, nullptr);
  EXPECT_TRUE(r->loaded.empty());  // delivered through the queue, not inside the call
  // The worker is still held: only the synchronous load can have answered.
  Host::RunMainThreadTasks();
  ASSERT_EQ(r->loaded.size(), 1u);
  EXPECT_EQ(r->loaded[0].file, file);
  EXPECT_TRUE(otherSkeleton->loaded.empty());

  loaders_->Open();
  DrainWorker();
  EXPECT_EQ(r->loaded.size(), 1u);  // its request left the queue
  ASSERT_EQ(otherSkeleton->loaded.size(), 1u);
  EXPECT_NE(otherSkeleton->loaded[0].file, file);
  const auto calls = loaders_->CallsFor(jump.file);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].thread, mainThread_);
  EXPECT_EQ(calls[1].key.skeleton, "OtherRace");
}

TEST_F(FileManagerTest, TheWorkerDeliversTheSharedFileWhenAnEqualOneWasLoadedMeanwhile) {
  const FileID walk("fm/race/walk.glb", "");
  loaders_->holdFile = walk.file;
  auto r = std::make_shared<Recorder>();
  manager_.RequestAnimation(walk, "HumanRace", r);
  loaders_->WaitUntilHeld();  // the worker is inside its load of walk
  const auto shared = manager_.GetAnimationNow(walk, "HumanRace", false);
  ASSERT_NE(shared, nullptr);

  loaders_->Open();
  DrainWorker();
  EXPECT_EQ(loaders_->CallsFor(walk.file).size(), 2u);  // both loads ran
  ASSERT_EQ(r->loaded.size(), 1u);
  EXPECT_EQ(r->loaded[0].file, shared);  // not the worker's private duplicate
  EXPECT_EQ(manager_.FindLoaded(AnimID(walk, "HumanRace")), shared);
}

TEST_F(FileManagerTest, ADeadRequesterGetsNothingAndTheFileIsReleased) {
  EventLog log("fm/dead/");
  manager_.AddListener(&log);
  const FileID walk("fm/dead/walk.glb", "");
  const AnimID key(walk, "HumanRace");
  auto received = std::make_shared<std::vector<FileID>>();
  struct Forwarder : Recorder {
    std::shared_ptr<std::vector<FileID>> out;
    void OnAnimationLoaded(const FileID& id, std::shared_ptr<IAnimationFile>) override { out->push_back(id); }
  };
  const auto holder = HoldWorker();
  auto r = std::make_shared<Forwarder>();
  r->out = received;
  manager_.RequestAnimation(walk, "HumanRace", r);
  r.reset();

  loaders_->Open();
  DrainWorker();
  EXPECT_EQ(loaders_->CallsFor(walk.file).size(), 1u);
  EXPECT_TRUE(received->empty());
  EXPECT_EQ(manager_.FindLoaded(key), nullptr);  // the undelivered file went with its task
  Host::RunMainThreadTasks();
  EXPECT_EQ(log.events, (std::vector<std::pair<AnimID, bool>>{{key, true}, {key, false}}));
  manager_.RemoveListener(&log);
}

TEST_F(FileManagerTest, AFailedLoadDeliversNullCachesNothingAndAnnouncesNothing) {
  EventLog log("fm/fail/");
  manager_.AddListener(&log);
  loaders_->failing = {"fm/fail/broken.glb"};
  loaders_->throwing = {"fm/fail/throws.glb"};
  const FileID broken("fm/fail/broken.glb", ""), throws("fm/fail/throws.glb", "");
  auto r = std::make_shared<Recorder>();
  manager_.RequestAnimation(broken, "HumanRace", r);
  manager_.RequestAnimation(throws, "HumanRace", r);
  DrainWorker();
  ASSERT_EQ(r->loaded.size(), 2u);
  EXPECT_EQ(r->loaded[0].id, broken);
  EXPECT_EQ(r->loaded[0].file, nullptr);
  EXPECT_EQ(r->loaded[1].id, throws);
  EXPECT_EQ(r->loaded[1].file, nullptr);
  EXPECT_EQ(manager_.GetAnimationNow(broken, "HumanRace", false), nullptr);
  EXPECT_EQ(loaders_->CallsFor(broken.file).size(), 2u);  // a failure is not remembered either

  // Without loaders every load fails.
  manager_.SetLoaders({}, {});
  EXPECT_EQ(manager_.GetAnimationNow(FileID("fm/fail/unloaded.glb", ""), "HumanRace", false), nullptr);
  EXPECT_EQ(manager_.GetAnimationNow(FileID("fm/fail/unloaded.bt", ""), "HumanRace", false), nullptr);

  EXPECT_TRUE(LoadedIn("fm/fail/").empty());
  Host::RunMainThreadTasks();
  EXPECT_TRUE(log.events.empty());
  manager_.RemoveListener(&log);
}

TEST_F(FileManagerTest, TheManagerSetsIdentityAndLoadTimeInMilliseconds) {
  manager_.SetClock(&FakeClock);
  struct RealClock {
    ~RealClock() { FileManager::GetSingleton().SetClock(nullptr); }
  } restore;
  // Each load takes exactly this long on the fake clock: whole microseconds count, the
  // nanoseconds beyond them do not (truncated, not rounded).
  loaders_->clockAdvance = 1'500'999ns;
  const FileID id("fm/time/Walk.glb", "Take One");
  auto r = std::make_shared<Recorder>();
  manager_.RequestAnimation(id, "HumanRace", r);
  ASSERT_TRUE(PumpUntil([&] { return !r->loaded.empty(); }));
  loaders_->clockAdvance = 20'000'000'999ns;
  const auto now = manager_.GetAnimationNow(FileID("fm/time/run.glb", ""), "OtherRace", false);
  ASSERT_NE(r->loaded[0].file, nullptr);
  ASSERT_NE(now, nullptr);
  EXPECT_EQ(r->loaded[0].file->loadTime, 1.5f);  // on the worker
  EXPECT_EQ(now->loadTime, 20000.f);             // on the caller's thread
  for (const std::shared_ptr<IAnimationFile>& file : {r->loaded[0].file, now})
    EXPECT_EQ(file->shared_from_this(), file);  // owned by a shared pointer that knows it
  EXPECT_EQ(r->loaded[0].file->id, AnimID("fm/time/walk.glb", "take one", "HumanRace"));
  EXPECT_EQ(now->id, AnimID("fm/time/run.glb", "", "OtherRace"));
}

TEST_F(FileManagerTest, NamesLeavingTheDataFolderFailWithoutReachingALoader) {
  const char* refused[] = {"../x.glb", "/etc/passwd", "a/../../x.glb", "..\\x.bt", "C:/x.glb"};
  auto r = std::make_shared<Recorder>();
  for (const char* file : refused) manager_.RequestAnimation(FileID(file, ""), "HumanRace", r);
  for (const char* file : refused)
    EXPECT_EQ(manager_.GetAnimationNow(FileID(file, ""), "HumanRace", false), nullptr) << file;
  DrainWorker();
  EXPECT_EQ(loaders_->CallCount(), 0u);
  ASSERT_EQ(r->loaded.size(), std::size(refused));
  for (const Recorder::Loaded& loaded : r->loaded) EXPECT_EQ(loaded.file, nullptr) << loaded.id.file;

  // Climbing back inside is fine; the loader gets the normalised path.
  EXPECT_NE(manager_.GetAnimationNow(FileID("fm/paths/a/../b.glb", ""), "HumanRace", false), nullptr);
  const auto calls = loaders_->CallsFor("fm/paths/a/../b.glb");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].fullPath, Util::GetDataFolder() / "fm" / "paths" / "b.glb");
}

// Counts, and drops every file at once, so that files come and go while others load.
class CountingRequester : public FileRequesterBase {
 public:
  void OnAnimationLoaded(const FileID& id, std::shared_ptr<IAnimationFile> file) override {
    ++answered;
    if (!file || static_cast<const FileID&>(file->id) != id) ++wrong;
  }
  void OnAnimationRequested(const FileID&) override { ++requested; }

  int requested = 0;  // the requesting thread's
  int answered = 0;   // the main thread's
  int wrong = 0;
};

// Requests, cancels, synchronous loads and releases from several threads while the main thread
// delivers. Every accepted request that was not cancelled is answered exactly once, with the file
// of its own key.
TEST_F(FileManagerTest, ConcurrentUseAnswersEveryAcceptedRequestOnce) {
  constexpr int kThreads = 4, kSteps = 150, kFiles = 6;
  const char* const skeletons[] = {"HumanRace", "OtherRace"};
  struct PerThread {
    std::vector<std::shared_ptr<CountingRequester>> requesters;
    int cancelled = 0;
  };
  std::vector<PerThread> perThread(kThreads);
  for (PerThread& t : perThread)
    for (int i = 0; i < 3; ++i) t.requesters.push_back(std::make_shared<CountingRequester>());

  std::atomic<int> running{kThreads};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      test::SplitMix64 random(static_cast<uint64_t>(t) + 1);
      PerThread& mine = perThread[static_cast<size_t>(t)];
      for (int step = 0; step < kSteps; ++step) {
        const FileID id("fm/stress/" + std::to_string(random.Next() % kFiles) + ".glb", "");
        const char* skeleton = skeletons[random.Next() % 2];
        const std::weak_ptr<FileRequesterBase> requester = mine.requesters[random.Next() % mine.requesters.size()];
        switch (random.Next() % 4) {
          case 0:
          case 1:
            manager_.RequestAnimation(id, skeleton, requester);
            break;
          case 2:
            mine.cancelled += manager_.CancelRequest(id, requester) ? 1 : 0;
            break;
          default:
            EXPECT_NE(manager_.GetAnimationNow(id, skeleton, false), nullptr);  // and dropped
            break;
        }
      }
      running.fetch_sub(1);
    });
  }
  ASSERT_TRUE(PumpUntil([&] { return running.load() == 0; }));
  for (std::thread& thread : threads) thread.join();
  DrainWorker();

  for (const PerThread& t : perThread) {
    int requested = 0, answered = 0;
    for (const auto& r : t.requesters) {
      requested += r->requested;
      answered += r->answered;
      EXPECT_EQ(r->wrong, 0);
    }
    EXPECT_GT(requested, 0);
    EXPECT_EQ(answered, requested - t.cancelled);
  }
  EXPECT_TRUE(LoadedIn("fm/stress/").empty());
}

// The cache itself: identity, key order and events, with files inserted directly.
std::shared_ptr<OzzAnimation> MakeFile(const AnimID& key) {
  auto file = std::make_shared<OzzAnimation>();
  file->id = key;
  return file;
}

TEST(FileManagerCache, KeepsTheLivingFileForgetsDestroyedOnesAndAnnouncesBoth) {
  Host::OpenMainThreadTasks();
  FileManager& manager = FileManager::GetSingleton();
  EventLog log("cachetest/");
  manager.AddListener(&log);
  const AnimID key("CacheTest/Walk.GLB", "", "HumanRace");
  const AnimID otherSkeleton(key, "AaaRace");

  auto first = MakeFile(key);
  EXPECT_EQ(manager.InsertLoadedAnimation(first), first);
  EXPECT_EQ(manager.FindLoaded(key), first);
  EXPECT_EQ(manager.FindLoaded(AnimID(key, "humanrace")), nullptr);

  // A second file under a living key is refused; users share the first, and dropping the
  // refused one leaves the entry alone.
  auto second = MakeFile(key);
  EXPECT_EQ(manager.InsertLoadedAnimation(key, second), first);
  second.reset();
  EXPECT_EQ(manager.FindLoaded(key), first);
  // So does a file that was never inserted but carries the same key.
  MakeFile(key).reset();
  EXPECT_EQ(manager.FindLoaded(key), first);
  EXPECT_EQ(manager.InsertLoadedAnimation(key, nullptr), nullptr);

  auto third = MakeFile(otherSkeleton);
  EXPECT_EQ(manager.InsertLoadedAnimation(third), third);
  auto files = LoadedIn("cachetest/");
  ASSERT_EQ(files.size(), 2u);  // key order: "AaaRace" before "HumanRace"
  EXPECT_EQ(files[0].first, otherSkeleton);
  EXPECT_EQ(files[0].second.lock(), third);
  EXPECT_EQ(files[1].first, key);
  EXPECT_EQ(files[1].second.lock(), first);

  first.reset();
  EXPECT_EQ(manager.FindLoaded(key), nullptr);
  files = LoadedIn("cachetest/");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].first, otherSkeleton);

  // The key is free again; the last reference may go on any thread.
  auto fourth = MakeFile(key);
  EXPECT_EQ(manager.InsertLoadedAnimation(fourth), fourth);
  EXPECT_EQ(manager.FindLoaded(key), fourth);
  std::thread([dropped = std::move(fourth)]() mutable { dropped.reset(); }).join();
  third.reset();
  EXPECT_TRUE(LoadedIn("cachetest/").empty());

  // Events travel through the main-thread queue, never inline; the kept insertion is announced
  // too, the refused and the stray file are not.
  EXPECT_TRUE(log.events.empty());
  Host::RunMainThreadTasks();
  const std::vector<std::pair<AnimID, bool>> expected = {
      {key, true}, {key, true}, {otherSkeleton, true}, {key, false}, {key, true}, {key, false}, {otherSkeleton, false}};
  EXPECT_EQ(log.events, expected);
  manager.RemoveListener(&log);
}

TEST(FileManagerHelpers, RelativeFolderDropsTheLastComponent) {
  struct Case {
    const char* file;
    const char* folder;
  };
  const Case cases[] = {{"graphs/idle.bt", "graphs"}, {"idle.bt", ""},          {"a/b//c.bt", "a/b"},
                        {"a\\b\\c.bt", "a\\b"},        {"a/b\\c.bt", "a/b"},     {"", ""}};
  for (const Case& c : cases) EXPECT_EQ(FileManager::GetRelativeFolder(c.file), c.folder) << c.file;
}

// In a process of its own: the worker stops (twice is fine), requests are still accepted and a
// synchronous load still answers them, and a file released after the worker stopped at exit still
// finds the manager. The process must then exit normally.
TEST(FileManagerExit, StoppedWorkerAndFilesReleasedDuringExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // Constructed before the manager, so destroyed after the manager's own exit hook.
        struct Holder {
          Holder() {}
          ~Holder() {
            file.reset();
            if (!FileManager::GetSingleton().GetLoadedFiles().empty()) std::_Exit(5);
          }
          std::shared_ptr<IAnimationFile> file;
        };
        static Holder holder;
        Host::OpenMainThreadTasks();
        FileManager& manager = FileManager::GetSingleton();
        manager.SetLoaders([](const fs::path&, const AnimID&) -> std::unique_ptr<IAnimationFile> { return MakeClip(); },
                           {});
        auto r = std::make_shared<Recorder>();
        manager.RequestAnimation(FileID("exit/a.glb", ""), "S", r);
        if (!PumpUntil([&] { return !r->loaded.empty(); }) || !r->loaded[0].file) std::_Exit(2);

        manager.StopWorker();
        manager.StopWorker();
        manager.RequestAnimation(FileID("exit/b.glb", ""), "S", r);
        if (r->requested.size() != 2) std::_Exit(3);
        holder.file = manager.GetAnimationNow(FileID("exit/b.glb", ""), "S", false);
        Host::RunMainThreadTasks();
        if (!holder.file || r->loaded.size() != 2 || r->loaded[1].file != holder.file) std::_Exit(4);
        r.reset();
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
