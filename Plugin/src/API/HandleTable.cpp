/*
 * Objects are stored in a map under numbers drawn from a counter and stay there until their number
 * is released. Both Add and Release move a departing object out of the map and let it be destroyed
 * after the mutex is unlocked, so its destructor may call back into the table without deadlocking.
 */
#include "API/HandleTable.h"

#include <limits>
#include <utility>

VYRAPI_HandleTable& VYRAPI_HandleTable::Get() {
  // Never destroyed: callers in other plug-ins may release during process exit.
  static VYRAPI_HandleTable* table = new VYRAPI_HandleTable();
  return *table;
}

std::uint64_t VYRAPI_HandleTable::Add(std::unique_ptr<VYRAPI_SharedObject> object) {
  std::unique_ptr<VYRAPI_SharedObject> replaced;  // destroyed after the lock is released
  std::lock_guard lock(mutex_);
  std::uint64_t handle = next_;
  // Once 2^64 - 2 has been handed out, next_ holds the maximum; this call then returns 1 and
  // leaves next_ at 2.
  if (handle == std::numeric_limits<std::uint64_t>::max()) handle = 1;
  next_ = handle + 1;
  std::unique_ptr<VYRAPI_SharedObject>& slot = objects_[handle];
  replaced = std::exchange(slot, std::move(object));
  return handle;
}

bool VYRAPI_HandleTable::Release(std::uint64_t handle) {
  if (handle == 0) return false;
  std::unique_ptr<VYRAPI_SharedObject> released;
  {
    std::lock_guard lock(mutex_);
    const auto it = objects_.find(handle);
    if (it == objects_.end()) return false;
    released = std::move(it->second);
    objects_.erase(it);
  }
  return true;
}

std::size_t VYRAPI_HandleTable::Size() const {
  std::lock_guard lock(mutex_);
  return objects_.size();
}
