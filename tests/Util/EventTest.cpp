#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Util/Event.h"

namespace {

struct Ping {
  int value = 0;
};
using Source = Util::Event::Source<Ping>;

// Appends "name:value" to a shared log; `react` (optional) runs inside the handler and gives the
// handler's answer.
class Recorder : public Util::Event::Listener<Ping> {
 public:
  Recorder(std::string name, std::vector<std::string>& log) : name_(std::move(name)), log_(log) {}
  bool OnEvent(const Ping& ping) override {
    log_.push_back(name_ + ":" + std::to_string(ping.value));
    return react ? react(ping) : false;
  }
  std::function<bool(const Ping&)> react;

 private:
  std::string name_;
  std::vector<std::string>& log_;
};

using Log = std::vector<std::string>;

TEST(Event, SendsInRegistrationOrderAndAddsEachListenerOnce) {
  Log log;
  Source source;
  Recorder a("a", log), b("b", log), c("c", log);
  source.AddListener(&a);
  source.AddListener(&b);
  c.AttachTo(source);
  source.AddListener(&b);  // already attached: stays in its place
  source.AddListener(nullptr);
  EXPECT_EQ(source.ListenerCount(), 3u);
  source.Send({1});
  EXPECT_EQ(log, (Log{"a:1", "b:1", "c:1"}));
  EXPECT_EQ(b.GetSource(), &source);
}

TEST(Event, HandlerAnsweringTrueIsRemovedAtOnceAndLaterListenersStillReceive) {
  struct Case {
    const char* name;
    std::vector<bool> removeOnFirst;  // per listener a, b, c
    Log expected;                     // both sends
  };
  const Case cases[] = {
      {"none", {false, false, false}, {"a:1", "b:1", "c:1", "a:2", "b:2", "c:2"}},
      {"first", {true, false, false}, {"a:1", "b:1", "c:1", "b:2", "c:2"}},
      {"middle", {false, true, false}, {"a:1", "b:1", "c:1", "a:2", "c:2"}},
      {"last", {false, false, true}, {"a:1", "b:1", "c:1", "a:2", "b:2"}},
      {"two in a row", {true, true, false}, {"a:1", "b:1", "c:1", "c:2"}},
      {"all", {true, true, true}, {"a:1", "b:1", "c:1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Log log;
    Source source;
    Recorder listeners[] = {{"a", log}, {"b", log}, {"c", log}};
    for (size_t i = 0; i < 3; ++i) {
      listeners[i].react = [remove = c.removeOnFirst[i]](const Ping& p) { return remove && p.value == 1; };
      source.AddListener(&listeners[i]);
    }
    source.Send({1});
    source.Send({2});
    EXPECT_EQ(log, c.expected);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(listeners[i].IsAttached(), !c.removeOnFirst[i]);
  }
}

TEST(Event, DestroyingEitherSideDetaches) {
  Log log;
  Source source;
  Recorder a("a", log), c("c", log);
  auto b = std::make_unique<Recorder>("b", log);
  source.AddListener(&a);
  source.AddListener(b.get());
  source.AddListener(&c);
  b.reset();
  EXPECT_EQ(source.ListenerCount(), 2u);
  source.Send({1});
  EXPECT_EQ(log, (Log{"a:1", "c:1"}));

  // A listener outliving its source is left detached and destroys without touching it.
  auto d = std::make_unique<Recorder>("d", log);
  {
    Source shortLived;
    shortLived.AddListener(d.get());
  }
  EXPECT_FALSE(d->IsAttached());
  d.reset();

  // Moving to another source leaves the first one.
  Source other;
  other.AddListener(&a);
  EXPECT_EQ(a.GetSource(), &other);
  EXPECT_EQ(source.ListenerCount(), 1u);
  EXPECT_TRUE(source.RemoveListener(&c));
  EXPECT_FALSE(source.RemoveListener(&a));  // attached elsewhere
  EXPECT_FALSE(c.IsAttached());
}

// The handlers below run on the sending thread with the source lock held; every operation on the
// same source must work there (the lock is recursive) without disturbing the running walk.
TEST(Event, HandlersMaySendAddRemoveAndDeleteThemselvesDuringASend) {
  Log log;
  Source source;
  Recorder a("a", log), b("b", log), c("c", log), late("late", log);
  source.AddListener(&a);
  source.AddListener(&b);
  source.AddListener(&c);

  // A nested send runs to the end before the outer one goes on; b leaves during the nested send,
  // so the outer send skips it.
  a.react = [&](const Ping& p) {
    if (p.value == 1) source.Send({2});
    return false;
  };
  b.react = [](const Ping& p) { return p.value == 2; };
  source.Send({1});
  EXPECT_EQ(log, (Log{"a:1", "a:2", "b:2", "c:2", "c:1"}));
  EXPECT_EQ(source.ListenerCount(), 2u);

  // A listener added during a send gets the next event, not this one; a listener removed by an
  // earlier handler is not called.
  log.clear();
  a.react = [&](const Ping& p) {
    if (p.value == 3) {
      source.AddListener(&late);
      source.RemoveListener(&c);
    }
    return false;
  };
  source.Send({3});
  source.Send({4});
  EXPECT_EQ(log, (Log{"a:3", "a:4", "late:4"}));

  // A handler deleting its own listener (and asking for removal too) leaves the walk intact.
  log.clear();
  struct SelfDeleting : Util::Event::Listener<Ping> {
    Log& log;
    explicit SelfDeleting(Log& l) : log(l) {}
    bool OnEvent(const Ping& p) override {
      log.push_back("self:" + std::to_string(p.value));
      delete this;
      return true;
    }
  };
  auto* selfDeleting = new SelfDeleting(log);
  Recorder after("after", log);
  source.AddListener(selfDeleting);
  source.AddListener(&after);
  source.Send({5});
  source.Send({6});
  EXPECT_EQ(log, (Log{"a:5", "late:5", "self:5", "after:5", "a:6", "late:6", "after:6"}));
}

// Holds its handler open until released; detaches first in its destructor, as listeners that may
// die while another thread sends do.
class BlockingListener : public Util::Event::Listener<Ping> {
 public:
  struct State {
    std::atomic<bool> entered{false}, release{false}, destroyed{false};
    std::atomic<int> calls{0}, callsAfterDestruction{0};
  };
  explicit BlockingListener(State& state) : state_(state) {}
  ~BlockingListener() override {
    Detach();
    state_.destroyed = true;
  }
  bool OnEvent(const Ping&) override {
    if (state_.destroyed) ++state_.callsAfterDestruction;
    ++state_.calls;
    state_.entered = true;
    state_.entered.notify_all();
    state_.release.wait(false);
    return false;
  }

 private:
  State& state_;
};

TEST(Event, ListenerDestroyedOnAnotherThreadWaitsForTheRunningSend) {
  Source source;
  BlockingListener::State state;
  auto* listener = new BlockingListener(state);
  source.AddListener(listener);

  // Probed from a thread other than the sender's: the source is held, so a detach must wait.
  const auto heldForOthers = [&] {
    return !std::async(std::launch::async, [&] { return source.TryListenerCount(); }).get().has_value();
  };
  EXPECT_FALSE(heldForOthers());
  std::thread sender([&] { source.Send({1}); });
  state.entered.wait(false);
  EXPECT_TRUE(heldForOthers());
  std::atomic<bool> deleteReturned{false};
  std::thread destroyer([&] {
    delete listener;
    deleteReturned = true;
  });
  // The destroyer stays blocked for as long as the handler runs.
  EXPECT_TRUE(heldForOthers());
  EXPECT_FALSE(deleteReturned.load());
  EXPECT_FALSE(state.destroyed.load());

  state.release = true;
  state.release.notify_all();
  sender.join();
  destroyer.join();
  EXPECT_TRUE(deleteReturned.load());
  EXPECT_EQ(source.ListenerCount(), 0u);
  source.Send({2});
  EXPECT_EQ(state.calls.load(), 1);
  EXPECT_EQ(state.callsAfterDestruction.load(), 0);
}

// Listeners coming and going on other threads while several threads send: every send reaches
// the permanent listener, and the sanitizers see no race or use after free.
TEST(Event, ConcurrentSendsAndListenerChurn) {
  struct Counter : Util::Event::Listener<Ping> {
    std::atomic<int> calls{0};
    ~Counter() override { Detach(); }
    bool OnEvent(const Ping&) override {
      ++calls;
      return false;
    }
  };
  Source source;
  Counter permanent;
  source.AddListener(&permanent);
  constexpr int kSenders = 4, kSends = 2000;
  std::atomic<bool> stop{false};
  std::vector<std::thread> churn;
  for (int t = 0; t < 2; ++t)
    churn.emplace_back([&] {
      while (!stop) {
        auto transient = std::make_unique<Counter>();
        transient->AttachTo(source);
        std::this_thread::yield();
      }
    });
  std::vector<std::thread> senders;
  for (int t = 0; t < kSenders; ++t)
    senders.emplace_back([&] {
      for (int i = 0; i < kSends; ++i) source.Send({i});
    });
  for (std::thread& t : senders) t.join();
  stop = true;
  for (std::thread& t : churn) t.join();
  EXPECT_EQ(permanent.calls.load(), kSenders * kSends);
  EXPECT_EQ(source.ListenerCount(), 1u);
}

}  // namespace
