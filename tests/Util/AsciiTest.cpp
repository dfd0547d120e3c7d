/*
 * Checks case folding limited to ASCII letters, using a table of string pairs and one mixed-case
 * path.
 */
#include <gtest/gtest.h>

#include "Util/Ascii.h"

TEST(Ascii, LowerCasesAndComparesOnlyAsciiLetters) {
  struct Case { const char* a; const char* b; bool equal; };
  // '[' (0x5B) and '{' (0x7B) differ by 0x20, just as 'A' and 'a' do, so folding without a letter
  // range check fails here.
  const Case cases[] = {
      {"Camera", "CAMERA", true}, {"camera", "camer", false}, {"L_Eye", "l_eye", true},
      {"\xC3\x84", "\xC3\xA4", false},  // non-ASCII bytes are never folded
      {"", "", true}, {"[", "{", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(Util::EqualsIgnoreCaseAscii(c.a, c.b), c.equal);
  }
  EXPECT_EQ(Util::ToLowerAscii("Data/VYR/Walk.GLB"), "data/vyr/walk.glb");
}
