#pragma once
// The event-source facility shared by every event type of the system (file loads and unloads,
// sequence phase changes).
//
// A Source<E> keeps, under its own mutex, its listeners in registration order. Send() calls each
// listener's handler under that mutex; a handler returning true is removed at once, and the
// listeners after it keep their order and still receive the event. A listener records the source
// it is attached to (null when detached) and detaches itself on destruction.
//
// Re-entrancy: the source mutex is recursive, so a handler may, on its own thread, send again
// through the same source (the nested send reaches every listener attached at its start and
// completes before the outer send goes on), add or remove listeners, detach or even delete
// itself. A listener added during a send does not receive the event being sent. Removal during a
// send leaves a hole that is compacted when the outermost send ends, so no index shifts under a
// running walk and sending never allocates.
//
// Threads: any thread may add, remove, send or destroy a listener. A listener detaching on
// another thread waits until a running send has finished, so its handler is never called after
// Detach() (or its destructor) returned. A handler must not wait for another thread that uses
// the same source: that deadlocks.

#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

namespace Util::Event {

template <class E>
class Source;

// What a source holds: the attachment and the handler.
template <class E>
class ListenerBase {
 public:
  using EventType = E;

  ListenerBase(const ListenerBase&) = delete;
  ListenerBase& operator=(const ListenerBase&) = delete;

  // The handler, called under the source's mutex in registration order. Return true to be
  // removed from the source.
  virtual bool OnEvent(const E& event) = 0;

  // Leaves the source attached to, if any; waits while another thread is sending through it.
  void Detach();
  Source<E>* GetSource() const { return source_.load(std::memory_order_acquire); }
  bool IsAttached() const { return GetSource() != nullptr; }

 protected:
  ListenerBase() = default;
  // Detaches. This runs after the derived parts are destroyed: a listener that may be destroyed
  // while another thread sends, and whose handler uses its own members, calls Detach() first in
  // its own destructor.
  virtual ~ListenerBase() { Detach(); }

 private:
  friend class Source<E>;
  // Written only under the mutex of the source it names (or of the source it leaves).
  std::atomic<Source<E>*> source_{nullptr};
};

// The base class of listeners: derive from it and override OnEvent.
template <class E>
class Listener : public ListenerBase<E> {
 public:
  // Same as source.AddListener(this).
  void AttachTo(Source<E>& source) { source.AddListener(this); }

 protected:
  Listener() = default;
  ~Listener() override = default;
};

// A source of events of type E. Must outlive every listener operation that can reach it (in the
// system, sources are members of process-wide singletons). Thread: any; see the file comment.
template <class E>
class Source {
 public:
  Source() = default;
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;
  // Detaches every listener (their source pointers become null).
  ~Source();

  // Appends `listener` unless it is already attached here; a listener attached to another source
  // leaves that source first. Null is ignored. May allocate.
  void AddListener(ListenerBase<E>* listener);
  // False when `listener` was not attached here.
  bool RemoveListener(ListenerBase<E>* listener);
  // Calls every listener attached at the start of the call, in registration order.
  void Send(const E& event);
  size_t ListenerCount() const;
  // The same, unless another thread holds the source (sending, or changing its listeners): then
  // nothing, at once. For observers that must never wait for a send.
  std::optional<size_t> TryListenerCount() const;

 private:
  friend class ListenerBase<E>;

  // Mutex held. Clears the listener's source pointer.
  void EraseLocked(ListenerBase<E>* listener);

  mutable std::recursive_mutex mutex_;
  std::vector<ListenerBase<E>*> listeners_;  // null = removed during a send, compacted after it
  int sendDepth_ = 0;
};

// ---------------------------------------------------------------------------------------------

template <class E>
void ListenerBase<E>::Detach() {
  for (;;) {
    Source<E>* source = source_.load(std::memory_order_acquire);
    if (source == nullptr) return;
    std::lock_guard lock(source->mutex_);
    // Another thread may have moved us to another source between the load and the lock.
    if (source_.load(std::memory_order_relaxed) == source) {
      source->EraseLocked(this);
      return;
    }
  }
}

template <class E>
Source<E>::~Source() {
  std::lock_guard lock(mutex_);
  for (ListenerBase<E>* listener : listeners_)
    if (listener != nullptr) listener->source_.store(nullptr, std::memory_order_release);
  listeners_.clear();
}

template <class E>
void Source<E>::AddListener(ListenerBase<E>* listener) {
  if (listener == nullptr) return;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      Source* current = listener->source_.load(std::memory_order_acquire);
      if (current == this) return;
      if (current == nullptr) {
        listeners_.push_back(listener);
        listener->source_.store(this, std::memory_order_release);
        return;
      }
    }
    // Leave the other source outside our lock, so two source mutexes are never held together.
    listener->Detach();
  }
}

template <class E>
bool Source<E>::RemoveListener(ListenerBase<E>* listener) {
  if (listener == nullptr) return false;
  std::lock_guard lock(mutex_);
  if (listener->source_.load(std::memory_order_relaxed) != this) return false;
  EraseLocked(listener);
  return true;
}

template <class E>
void Source<E>::EraseLocked(ListenerBase<E>* listener) {
  for (size_t i = 0; i < listeners_.size(); ++i) {
    if (listeners_[i] != listener) continue;
    if (sendDepth_ > 0)
      listeners_[i] = nullptr;
    else
      listeners_.erase(listeners_.begin() + static_cast<std::ptrdiff_t>(i));
    break;
  }
  listener->source_.store(nullptr, std::memory_order_release);
}

template <class E>
void Source<E>::Send(const E& event) {
  std::lock_guard lock(mutex_);
  // Compacts after the outermost send, also when a handler throws.
  struct Depth {
    Source& source;
    explicit Depth(Source& s) : source(s) { ++source.sendDepth_; }
    ~Depth() {
      if (--source.sendDepth_ == 0) std::erase(source.listeners_, nullptr);
    }
  } depth(*this);

  const size_t end = listeners_.size();
  for (size_t i = 0; i < end; ++i) {
    ListenerBase<E>* listener = listeners_[i];
    if (listener == nullptr) continue;
    const bool remove = listener->OnEvent(event);
    // Slots are never reused during a send: if ours is still `listener`, the handler did not
    // detach (nor destroy) itself, so it may be touched.
    if (remove && listeners_[i] == listener) {
      listeners_[i] = nullptr;
      listener->source_.store(nullptr, std::memory_order_release);
    }
  }
}

template <class E>
size_t Source<E>::ListenerCount() const {
  std::lock_guard lock(mutex_);
  size_t count = 0;
  for (const ListenerBase<E>* listener : listeners_) count += listener != nullptr;
  return count;
}

template <class E>
std::optional<size_t> Source<E>::TryListenerCount() const {
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  size_t count = 0;
  for (const ListenerBase<E>* listener : listeners_) count += listener != nullptr;
  return count;
}

}  // namespace Util::Event
