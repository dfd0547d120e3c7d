#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>

#include "Util/DataFolder.h"
#include "Util/Paths.h"

namespace {

namespace fs = std::filesystem;
using namespace std::string_view_literals;

// A fresh folder per test under the system's temporary folder, removed afterwards.
class DataPaths : public testing::Test {
 protected:
  void SetUp() override {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    root_ = fs::temp_directory_path() / ("vyr-paths-" + std::to_string(::getpid()) + "-" + info->name());
    fs::remove_all(root_);
    base_ = root_ / "Data";
    fs::create_directories(base_);
  }
  void TearDown() override { fs::remove_all(root_); }

  void MakeFile(const fs::path& relative) const {
    fs::create_directories((base_ / relative).parent_path());
    std::ofstream(base_ / relative) << "x";
  }

  fs::path root_;
  fs::path base_;
};

TEST_F(DataPaths, FindsEachComponentIgnoringCaseAndPrefersExactSpelling) {
  MakeFile("Anims/Walk.GLB");
  MakeFile("MixedCase/Sub/File.GLB");
  MakeFile("Both/a.glb");
  MakeFile("Both/A.glb");
  MakeFile("Multi/aB.glb");
  MakeFile("Multi/Ab.glb");
  MakeFile("Multi/AB.glb");
  MakeFile("Dir/x.glb");
  fs::create_directories(base_ / "DIR");

  struct Case {
    std::string_view relative;
    const char* expected;  // relative to the base
  };
  const Case cases[] = {
      {"anims/walk.glb", "Anims/Walk.GLB"},
      {"ANIMS/WALK.glb", "Anims/Walk.GLB"},
      {"mixedcase\\sub\\file.glb", "MixedCase/Sub/File.GLB"},  // game separators
      {"mixedcase/sub\\file.glb", "MixedCase/Sub/File.GLB"},
      {"./anims//walk.glb", "Anims/Walk.GLB"},               // "." and empty components dropped
      {"nowhere/../anims/walk.glb", "Anims/Walk.GLB"},       // ".." applied before the disk is asked
      {"anims/walk.glb/", "Anims/Walk.GLB"},
      {"both/a.glb", "Both/a.glb"},                          // exact spelling wins over a case variant
      {"both/A.glb", "Both/A.glb"},
      {"multi/ab.glb", "Multi/AB.glb"},                      // no exact entry: smallest in byte order
      {"anims/run.glb", "Anims/run.glb"},                    // missing file: resolved folder, name as given
      {"nothere/Walk.GLB", "nothere/Walk.GLB"},              // missing folder: the rest as given
      {"Dir/x.glb", "Dir/x.glb"},                            // exact "Dir" although "DIR" sorts first
      {"dir/x.glb", "DIR/x.glb"},                            // "DIR" sorts first; no backtracking into "Dir"
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.relative));
    const std::optional<fs::path> resolved = Util::ResolveDataPath(base_, c.relative);
    ASSERT_TRUE(resolved.has_value());
    EXPECT_EQ(*resolved, base_ / c.expected);
  }
}

TEST_F(DataPaths, RefusesNamesThatLeaveTheBaseOrNameNothing) {
  MakeFile("Anims/Walk.GLB");
  const std::string_view refused[] = {
      "",          ".",           "./",        "anims/..",    "..",         "../x.glb",
      "a/../../x", "anims/../..", "a\\..\\..\\x", "/etc/passwd", "\\x.glb",    "//server/share",
      "C:/x.glb",  "c:x.glb",     "C:\\x.glb", "anims/walk.glb\0/x"sv,
  };
  for (const std::string_view relative : refused) {
    SCOPED_TRACE(std::string(relative));
    EXPECT_EQ(Util::ResolveDataPath(base_, relative), std::nullopt);
  }
  // Climbing and coming back inside is fine, a colon later in the name is an ordinary character.
  EXPECT_EQ(Util::ResolveDataPath(base_, "anims/x/../../anims/walk.glb"), base_ / "Anims/Walk.GLB");
  EXPECT_EQ(Util::ResolveDataPath(base_, "anims/a:b"), base_ / "Anims/a:b");
}

TEST_F(DataPaths, FollowsSymbolicLinksButAppliesDotDotLexically) {
  MakeFile("Anims/Walk.GLB");
  const fs::path outside = root_ / "Outside";
  fs::create_directories(outside);
  std::ofstream(outside / "Linked.GLB") << "x";
  fs::create_directory_symlink(outside, base_ / "Link");

  // Listing through the link finds the target's entries.
  EXPECT_EQ(Util::ResolveDataPath(base_, "link/linked.glb"), base_ / "Link/Linked.GLB");
  // "link/.." is the base, not the link target's parent.
  EXPECT_EQ(Util::ResolveDataPath(base_, "link/../anims/walk.glb"), base_ / "Anims/Walk.GLB");
  EXPECT_EQ(Util::ResolveDataPath(base_, "link/../../data/anims/walk.glb"), std::nullopt);
  // A dangling link is still the exact entry.
  fs::create_symlink(root_ / "missing", base_ / "Anims/gone.glb");
  EXPECT_EQ(Util::ResolveDataPath(base_, "anims/gone.glb"), base_ / "Anims/gone.glb");
}

TEST(DataPathsDefaultFolder, ResolvesAgainstTheDataFolder) {
  EXPECT_EQ(Util::ResolveDataPath("vyr-no-such-folder/Walk.glb"),
            Util::GetDataFolder() / "vyr-no-such-folder" / "Walk.glb");
  EXPECT_EQ(Util::ResolveDataPath("../Data/VYR/x.glb"), std::nullopt);
}

}  // namespace
