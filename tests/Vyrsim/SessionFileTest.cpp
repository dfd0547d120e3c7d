// Session text as a hostile file would write it: control bytes inside words (a NUL above all,
// which would cut the word further on), numbers in other syntaxes, and error text that must not
// carry those bytes to the terminal.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session/SessionFile.h"

namespace {

using vyrsim::SessionError;
using vyrsim::SessionStep;

// Each case is a one-line session text, and words count from 1 with the command itself as word 1,
// so the bad path after "vyr play" is word 3. The reported byte is checked as two upper-case hex
// digits.
TEST(SessionText, ControlBytesInWordsAreRefusedNamingTheWord) {
  // The NUL has to be joined in as a std::string, since a plain literal converted from const char*
  // would end at it.
  const std::string nul(1, '\0');
  struct Case {
    std::string text;
    std::string what;  // empty: the line parses
  };
  // Literals are split after \x01 because a hex escape swallows every hex digit that follows, and
  // the "a" of "arm" is one. A tab is refused inside quotes yet separates words outside them.
  const std::vector<Case> cases{
      {"vyr play \"H/ok.gltf" + nul + "evil\" 14\n", "word 3 holds the control byte 0x00"},
      {"vyr play H/ok.gltf" + nul + "evil 14\n", "word 3 holds the control byte 0x00"},
      {"pose 14 \"R_Fore\x01" "arm\"\n", "word 3 holds the control byte 0x01"},
      {"pose 14 \"R_Fore\tarm\"\n", "word 3 holds the control byte 0x09"},
      {"select\x1b[2J 14\n", "word 1 holds the control byte 0x1B"},
      {"script Foo \x7f\n", "word 3 holds the control byte 0x7F"},
      // Blanks between words stay separators; a comment may hold anything.
      {"pose\t14\r\n", ""},
      {"pose 14 # \x01" + nul + "\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(vyrsim::EscapeControlBytes(c.text));
    std::vector<SessionStep> steps;
    SessionError error;
    const bool parsed = vyrsim::ParseSession(c.text, &steps, &error);
    EXPECT_EQ(parsed, c.what.empty());
    if (!c.what.empty()) {
      // Lines are numbered from 1, and each refused text has its fault on the first line.
      EXPECT_EQ(error.line, 1);
      EXPECT_EQ(error.what, c.what);
    }
  }
}

TEST(SessionText, ErrorTextEscapesControlBytes) {
  // The explicit length 10 keeps the bytes after the NUL in the input. The last two, \xc3\xa9,
  // form one UTF-8 character and must come through unescaped.
  EXPECT_EQ(vyrsim::EscapeControlBytes(std::string("a\0b\x1b[2J\x7f\xc3\xa9", 10)), "a\\x00b\\x1B[2J\\x7F\xc3\xa9");
  EXPECT_EQ(vyrsim::EscapeControlBytes("plain"), "plain");
}

TEST(SessionText, NumbersAreDecimalOnly) {
  struct Case {
    const char* text;
    bool ok;
    float value;
  };
  for (const Case& c : std::vector<Case>{{"0.5", true, 0.5f},
                                         {"+2", true, 2.f},
                                         {"-1e2", true, -100.f},
                                         {"0x1p3", false, 0},
                                         {"0x10", false, 0},
                                         {"nan", false, 0},
                                         {"inf", false, 0},
                                         {"-infinity", false, 0},
                                         {"1e39", false, 0},
                                         {" 1", false, 0},
                                         {"1 ", false, 0},
                                         {"", false, 0},
                                         {"+", false, 0}}) {
    SCOPED_TRACE(c.text);
    // The -7 shows whether a refused text left the output alone, as no accepted case yields it.
    float value = -7.f;
    EXPECT_EQ(vyrsim::ParseDecimalText(c.text, &value), c.ok);
    EXPECT_EQ(value, c.ok ? c.value : -7.f);
  }
  long long whole = 0;
  EXPECT_TRUE(vyrsim::ParseWholeText("+12", 0, 20, &whole));
  EXPECT_EQ(whole, 12);
  // The limit is 100 here, so 0x10 cannot be refused for its size, only for its syntax.
  EXPECT_FALSE(vyrsim::ParseWholeText("0x10", 0, 100, &whole));
  EXPECT_FALSE(vyrsim::ParseWholeText("21", 0, 20, &whole));
  EXPECT_FALSE(vyrsim::ParseWholeText("1.0", 0, 20, &whole));
}

}  // namespace
