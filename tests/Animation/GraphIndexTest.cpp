/*
 * Checks the pointer index twice: a long random run compared with std::unordered_map after each
 * step, then a short fixed script for the empty, null and absent cases. Both tests compare the
 * addresses that Find hands back, never what lies behind them. Each trial begins with a new index,
 * so growth from nothing is repeated for every key set.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <random>
#include <unordered_map>
#include <vector>

#include "Animation/GraphIndex.h"

namespace {

struct Key {
  int pad[4];
};
struct Value {
  int id;
};

using Index = Animation::FlatPointerIndex<Key, Value>;

// Random inserts, replacements and erases over small key sets drawn from many addresses (long
// probe runs, runs wrapping past the end of the table, erases inside runs), checked against a
// node-based map after every step.
TEST(FlatPointerIndex, ChurnAgreesWithAMapAfterEveryStep) {
  std::vector<Key> pool(4096);
  std::vector<Value> values(64);
  for (std::size_t i = 0; i < values.size(); ++i) values[i].id = static_cast<int>(i);
  // The fixed seed repeats the same choices in each run, though the addresses themselves may
  // differ.
  std::mt19937 random(7);
  for (std::size_t keyCount : {1u, 3u, 7u, 8u, 15u, 17u, 100u, 1000u}) {
    for (int trial = 0; trial < (keyCount < 100 ? 40 : 2); ++trial) {
      std::vector<const Key*> keys(keyCount);
      // Picks may repeat, so a set can hold fewer distinct keys than keyCount; both containers see
      // the same keys.
      for (const Key*& key : keys) key = &pool[random() % pool.size()];
      Index index;
      std::unordered_map<const Key*, Value*> expected;
      for (int step = 0; step < 3000; ++step) {
        const Key* key = keys[random() % keyCount];
        // Two steps in three insert on average, so small sets mostly replace values.
        if (random() % 3 != 0) {
          Value* value = &values[random() % values.size()];
          index.Insert(key, value);
          expected[key] = value;
        } else {
          index.Erase(key);
          expected.erase(key);
        }
        ASSERT_EQ(index.Size(), expected.size()) << "keys " << keyCount << ", step " << step;
        // The random probe catches an erase that loses some other key; the second is the key just
        // touched.
        for (const Key* probe : {keys[random() % keyCount], key}) {
          const auto found = expected.find(probe);
          ASSERT_EQ(index.Find(probe), found == expected.end() ? nullptr : found->second)
              << "keys " << keyCount << ", trial " << trial << ", step " << step;
        }
      }
      for (const Key* key : keys) {
        const auto found = expected.find(key);
        ASSERT_EQ(index.Find(key), found == expected.end() ? nullptr : found->second);
      }
    }
  }
}

TEST(FlatPointerIndex, NullKeysAndValuesAreNeverStoredAndAbsentKeysAreNotFound) {
  Index index;
  Key keys[2]{};
  Value value{1};
  EXPECT_EQ(index.Find(&keys[0]), nullptr);  // empty: no table yet
  index.Erase(&keys[0]);
  index.Insert(nullptr, &value);
  index.Insert(&keys[0], nullptr);
  EXPECT_EQ(index.Size(), 0u);
  EXPECT_EQ(index.Find(nullptr), nullptr);
  index.Insert(&keys[1], &value);
  EXPECT_EQ(index.Find(&keys[0]), nullptr);
  EXPECT_EQ(index.Find(&keys[1]), &value);
  index.Erase(&keys[0]);  // absent: nothing changes
  EXPECT_EQ(index.Size(), 1u);
}

}  // namespace
