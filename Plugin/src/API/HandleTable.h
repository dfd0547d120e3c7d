#pragma once
// The process's table of objects handed out through the C interface, named by 64-bit handles.
// Handles start at 1 and are never 0 or all bits set. Thread: any (one mutex).

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

// Base of everything a handle owns.
class VYRAPI_SharedObject {
 public:
  virtual ~VYRAPI_SharedObject() = default;
};

template <class T>
class VYRAPI_Shared final : public VYRAPI_SharedObject {
 public:
  T value;
};

// Owned names and the array of their first characters that a VYRAPI_StringList points at.
struct VYRAPI_StringArray {
  std::vector<std::string> strings;
  std::vector<const char*> pointers;
};

class VYRAPI_HandleTable {
 public:
  static VYRAPI_HandleTable& Get();

  // Stores `object` under a new handle; an entry still under that handle is destroyed.
  std::uint64_t Add(std::unique_ptr<VYRAPI_SharedObject> object);
  // Destroys the handle's object; false (nothing) for 0 or an unknown handle.
  bool Release(std::uint64_t handle);
  std::size_t Size() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::uint64_t, std::unique_ptr<VYRAPI_SharedObject>> objects_;
  std::uint64_t next_ = 1;
};
