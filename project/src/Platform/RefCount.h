#pragma once
// Intrusive, atomic reference counting of game objects (actors, scene nodes) and the counted
// pointer `RE::NiPointer`. An object lives while at least one counted reference holds it; the last
// release destroys it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "Platform/Api.h"

namespace RE {

// Base of counted game objects. Starts at zero references; the first NiPointer takes ownership.
// Thread: IncRefCount/DecRefCount from any thread.
class VYR_GAME_API NiRefObject {
 public:
  NiRefObject() = default;
  NiRefObject(const NiRefObject&) = delete;
  NiRefObject& operator=(const NiRefObject&) = delete;

  void IncRefCount() const noexcept { refCount_.fetch_add(1, std::memory_order_relaxed); }
  // Destroys the object when this was the last reference.
  void DecRefCount() const noexcept {
    if (refCount_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  std::uint32_t GetRefCount() const noexcept { return refCount_.load(std::memory_order_relaxed); }

 protected:
  virtual ~NiRefObject();

 private:
  mutable std::atomic<std::uint32_t> refCount_{0};
};

// Counted pointer: copying adds a reference, destruction and reset release one.
// Thread: one NiPointer object per thread (like std::shared_ptr); the pointee's count is atomic.
template <class T>
class NiPointer {
 public:
  constexpr NiPointer() noexcept = default;
  constexpr NiPointer(std::nullptr_t) noexcept {}
  explicit(false) NiPointer(T* object) noexcept : ptr_(object) { Acquire(); }
  NiPointer(const NiPointer& other) noexcept : ptr_(other.ptr_) { Acquire(); }
  NiPointer(NiPointer&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
  template <class U>
    requires std::is_convertible_v<U*, T*>
  NiPointer(const NiPointer<U>& other) noexcept : ptr_(other.get()) {
    Acquire();
  }
  template <class U>
    requires std::is_convertible_v<U*, T*>
  NiPointer(NiPointer<U>&& other) noexcept : ptr_(other.release()) {}
  ~NiPointer() { Release(); }

  NiPointer& operator=(const NiPointer& other) noexcept {
    reset(other.ptr_);
    return *this;
  }
  NiPointer& operator=(NiPointer&& other) noexcept {
    if (this != &other) {
      Release();
      ptr_ = std::exchange(other.ptr_, nullptr);
    }
    return *this;
  }
  NiPointer& operator=(T* object) noexcept {
    reset(object);
    return *this;
  }

  void reset(T* object = nullptr) noexcept {
    if (object) object->IncRefCount();  // before releasing: `object` may be owned by the old one
    T* old = std::exchange(ptr_, object);
    if (old) old->DecRefCount();
  }
  // Gives up ownership without releasing; the caller now holds the reference.
  [[nodiscard]] T* release() noexcept { return std::exchange(ptr_, nullptr); }

  T* get() const noexcept { return ptr_; }
  T* operator->() const noexcept { return ptr_; }
  T& operator*() const noexcept { return *ptr_; }
  explicit operator bool() const noexcept { return ptr_ != nullptr; }

  template <class U>
  friend bool operator==(const NiPointer& a, const NiPointer<U>& b) noexcept {
    return a.get() == b.get();
  }
  friend bool operator==(const NiPointer& a, const T* b) noexcept { return a.ptr_ == b; }
  friend bool operator==(const NiPointer& a, std::nullptr_t) noexcept { return a.ptr_ == nullptr; }

 private:
  void Acquire() const noexcept {
    if (ptr_) ptr_->IncRefCount();
  }
  void Release() noexcept {
    if (ptr_) std::exchange(ptr_, nullptr)->DecRefCount();
  }

  T* ptr_ = nullptr;
};

template <class T, class... Args>
NiPointer<T> make_nismart(Args&&... args) {
  return NiPointer<T>(new T(std::forward<Args>(args)...));
}

}  // namespace RE
