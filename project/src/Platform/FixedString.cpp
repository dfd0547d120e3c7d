#include "Platform/FixedString.h"

#include <mutex>
#include <shared_mutex>
#include <unordered_set>

namespace RE {
namespace {

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

struct Pool {
  std::shared_mutex mutex;
  // Node-based: an entry's address never changes once inserted.
  std::unordered_set<std::string, TextHash, std::equal_to<>> texts;
};

// Never destroyed: strings held by static objects of other libraries may outlive any destructor.
Pool& GetPool() {
  static Pool* pool = new Pool();
  return *pool;
}

}  // namespace

BSFixedString::BSFixedString(std::string_view text) {
  if (text.empty()) return;
  Pool& pool = GetPool();
  {
    std::shared_lock lock(pool.mutex);
    if (auto it = pool.texts.find(text); it != pool.texts.end()) {
      entry_ = &*it;
      return;
    }
  }
  std::unique_lock lock(pool.mutex);
  entry_ = &*pool.texts.emplace(text).first;
}

}  // namespace RE
