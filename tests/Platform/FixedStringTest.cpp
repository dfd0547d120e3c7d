/*
 * Checks that fixed strings are interned: equal text leads to one pool entry, so comparing data
 * pointers compares the text, case included. The second test has several threads intern the same
 * texts at once and expects them all to end up with the same entries.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "Platform/FixedString.h"

namespace {

TEST(BSFixedString, EqualTextSharesOnePoolEntry) {
  const std::string owned = "Pelvis";
  const std::string longer = "xPelvisx";
  const RE::BSFixedString a("Pelvis");
  const RE::BSFixedString b(owned);
  // The view covers "Pelvis" inside "xPelvisx" and is followed by an x, so the length must come
  // from the view, and the terminator that c_str() needs must be added by the pool.
  const RE::BSFixedString c(std::string_view(longer).substr(1, 6));  // not NUL-terminated
  EXPECT_EQ(a.data(), b.data());
  EXPECT_EQ(a.data(), c.data());
  EXPECT_EQ(a.c_str(), c.c_str());
  EXPECT_STREQ(c.c_str(), "Pelvis");
  EXPECT_EQ(c.size(), 6u);

  EXPECT_NE(RE::BSFixedString("pelvis").data(), a.data());  // case-sensitive
  EXPECT_NE(RE::BSFixedString("Pelvis2").data(), a.data());
  EXPECT_FALSE(a == RE::BSFixedString("pelvis"));
  EXPECT_TRUE(a == std::string_view("Pelvis"));

  const RE::BSFixedString empty, fromEmpty(""), fromNull(static_cast<const char*>(nullptr));
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty, fromEmpty);
  EXPECT_EQ(empty, fromNull);
  EXPECT_STREQ(empty.c_str(), "");
}

TEST(BSFixedString, ThreadsInterningTheSameTextsGetTheSameEntries) {
  constexpr int kThreads = 8, kTexts = 200;
  // Sized in full before the threads start. Each thread writes only to its own row, so the table
  // needs no lock.
  std::vector<std::vector<const void*>> seen(kThreads, std::vector<const void*>(kTexts));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&seen, t] {
      for (int i = 0; i < kTexts; ++i) {
        // 7 and 200 share no factor, so each thread meets every text exactly once: thread 0 goes
        // 0, 7, 14 and thread 1 goes 1, 8, 15.
        const int text = (i * 7 + t) % kTexts;  // each thread meets the texts in its own order
        seen[t][text] = RE::BSFixedString("pool-test-" + std::to_string(text)).data();
      }
    });
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kTexts; ++i) {
    // The temporaries made in the threads are long gone, yet interning the text again must give
    // the same address.
    EXPECT_EQ(seen[0][i], RE::BSFixedString("pool-test-" + std::to_string(i)).data());
    for (int t = 1; t < kThreads; ++t) EXPECT_EQ(seen[t][i], seen[0][i]);
  }
}

}  // namespace
