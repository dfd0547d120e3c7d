/*
 * Checks the identity rules of the animation keys: construction folds the file and id to lower
 * case, and comparison then works on the stored strings, with the skeleton as the last
 * tie-breaker. A table of key pairs drives the ordering and equality checks. The last test covers
 * what is left when the skeleton is dropped, and how both key types behave in hash sets.
 */
#include <gtest/gtest.h>

#include <compare>
#include <string>
#include <unordered_set>

#include "Animation/FileID.h"

namespace {

using Animation::AnimID;
using Animation::FileID;

TEST(FileID, LowerCasesFileAndIdButKeepsTheSkeleton) {
  const AnimID key(FileID("Anims/Walk_01.GLB", "Idle[A]"), "HumanRace");
  EXPECT_EQ(key.file, "anims/walk_01.glb");
  EXPECT_EQ(key.id, "idle[a]");
  EXPECT_EQ(key.skeleton, "HumanRace");
  EXPECT_EQ(AnimID("Anims/Walk_01.GLB", "Idle[A]", "HumanRace"), key);
  // Only ASCII letters fold: the bytes of "Ä" stay as they are.
  EXPECT_EQ(FileID("\xC3\x84.glb", "").file, "\xC3\x84.glb");
}

struct Pair {
  const char* name;
  AnimID a, b;
  std::strong_ordering expected;
};

TEST(FileID, AnimIDsCompareByteWiseByFileThenIdThenSkeleton) {
  using std::strong_ordering;
  const Pair cases[] = {
      {"file case folded", {"Data/Walk.GLB", "Run", "Human"}, {"data/walk.glb", "RUN", "Human"}, strong_ordering::equal},
      {"skeleton case kept", {"walk.glb", "", "Human"}, {"walk.glb", "", "human"}, strong_ordering::less},
      {"file decides first", {"a.glb", "z", "Z"}, {"b.glb", "a", "A"}, strong_ordering::less},
      {"then id", {"a.glb", "b", "A"}, {"a.glb", "a", "Z"}, strong_ordering::greater},
      {"then skeleton", {"a.glb", "a", "B"}, {"a.glb", "a", "A"}, strong_ordering::greater},
      {"prefix first", {"walk", "", ""}, {"walk.glb", "", ""}, strong_ordering::less},
      {"empty id first", {"a.glb", "", "Z"}, {"a.glb", "0", "A"}, strong_ordering::less},
      // Bytes compare unsigned: a UTF-8 lead byte sorts after every ASCII letter.
      {"bytes unsigned", {"z.glb", "", ""}, {"\xC3\xA4.glb", "", ""}, strong_ordering::less},
      {"non-ASCII not folded", {"\xC3\x84.glb", "", ""}, {"\xC3\xA4.glb", "", ""}, strong_ordering::less},
  };
  for (const Pair& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.a <=> c.b, c.expected);
    // 0 <=> less gives greater, so one expected value per row serves both directions.
    EXPECT_EQ(c.b <=> c.a, 0 <=> c.expected);  // reversed
    EXPECT_EQ(c.a == c.b, c.expected == 0);
    // As FileIDs only file and id count.
    const FileID& fa = c.a;
    const FileID& fb = c.b;
    // In the "then skeleton" row the AnimIDs differ, yet these two references compare equal.
    EXPECT_EQ(fa == fb, c.a.file == c.b.file && c.a.id == c.b.id);
    // Unequal keys may share a hash, so only equal ones are checked.
    if (c.a == c.b) {
      EXPECT_EQ(std::hash<AnimID>()(c.a), std::hash<AnimID>()(c.b));
    }
  }
}

TEST(FileID, AnAnimIDStandsForItsFileIDWhereOneIsExpected) {
  const AnimID key("Walk.glb", "Run", "HumanRace");
  // The lambda returns a FileID by value, so the copy loses the skeleton.
  const auto takesFileID = [](const FileID& id) { return id; };
  EXPECT_EQ(takesFileID(key), FileID("walk.glb", "run"));

  std::unordered_set<AnimID> keys{key, AnimID("WALK.GLB", "run", "HumanRace"), AnimID("walk.glb", "run", "humanrace")};
  EXPECT_EQ(keys.size(), 2u);
  // Joined, the first two both read "abc" but must stay distinct; the third folds into the first.
  std::unordered_set<FileID> files{FileID("a", "bc"), FileID("ab", "c"), FileID("A", "BC")};
  EXPECT_EQ(files.size(), 2u);
}

}  // namespace
