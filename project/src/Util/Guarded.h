#pragma once
// A value and the mutex that guards it. The value is reachable only through a handle that holds
// the lock for its whole life, so no access can forget the lock.
//
//   Util::Guarded<std::vector<int>> queue;
//   queue.Lock()->push_back(1);               // locked for the statement
//   { auto q = queue.Lock(); q->clear(); }    // locked for the scope
//
// With a std::shared_mutex, LockShared() gives read-only handles that coexist with each other.
// Thread: any. A handle belongs to the thread that took it; taking a second handle on the same
// thread while holding one deadlocks unless the mutex is recursive.

#include <concepts>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace Util {

// Access to a guarded value for as long as the handle lives. Movable, not copyable.
template <class T, class LockType>
class GuardedHandle {
 public:
  GuardedHandle(T& value, LockType lock) : value_(&value), lock_(std::move(lock)) {}

  T* operator->() const { return value_; }
  T& operator*() const { return *value_; }

 private:
  T* value_;
  LockType lock_;
};

template <class T, class Mutex = std::mutex>
class Guarded {
 public:
  using Handle = GuardedHandle<T, std::unique_lock<Mutex>>;
  using ConstHandle = GuardedHandle<const T, std::unique_lock<Mutex>>;
  using SharedHandle = GuardedHandle<const T, std::shared_lock<Mutex>>;

  Guarded() = default;
  // Constructs the value in place from `args`.
  template <class... Args>
    requires std::constructible_from<T, Args...>
  explicit Guarded(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}

  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Exclusive access.
  [[nodiscard]] Handle Lock() { return Handle(value_, std::unique_lock<Mutex>(mutex_)); }
  [[nodiscard]] ConstHandle Lock() const { return ConstHandle(value_, std::unique_lock<Mutex>(mutex_)); }

  // Shared read-only access; only with a shared mutex.
  [[nodiscard]] SharedHandle LockShared() const
    requires requires(Mutex& m) { m.lock_shared(); }
  {
    return SharedHandle(value_, std::shared_lock<Mutex>(mutex_));
  }

 private:
  mutable Mutex mutex_;
  T value_{};
};

}  // namespace Util
