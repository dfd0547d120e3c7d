/*
 * Turns the text of a session script into a list of steps. ReadSessionFile loads the whole file
 * and hands it to ParseSession, which cuts the text at newlines, splits a line into words and
 * passes them to ParseWords, or on to ParseApi when the first word is "api". The helpers report a
 * malformed line by throwing BadLine without knowing where they are; ParseSession catches it, adds
 * the line number and stops there.
 */
#include "SessionFile.h"

#include <charconv>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>

namespace vyrsim {

namespace {

// Thrown by the parsing helpers and caught in ParseSession, so a helper that throws it must run
// inside that function's try block.
struct BadLine {
  std::string what;
};

// '\r' counts as space, so a file with CRLF line ends parses like one with plain newlines. '\n' is
// absent because ParseSession has already cut the text there.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// The words of one line, comment dropped.
std::vector<std::string> SplitWords(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  // inWord is kept apart from the word's length so that "" gives an empty word instead of nothing.
  // A quote may also open inside a word: ab"c d"e is the single word abc de.
  bool inWord = false, quoted = false;
  for (const char c : line) {
    if (quoted) {
      if (c == '"')
        quoted = false;
      else
        word += c;
      continue;
    }
    // Reached only outside quotes, and also right after a word: `load 14#x` gives the words load
    // and 14.
    if (c == '#') break;
    if (c == '"') {
      quoted = inWord = true;
    } else if (IsSpace(c)) {
      if (inWord) words.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it must be cleared before the next word
      // is collected.
      word.clear();
      inWord = false;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (quoted) throw BadLine{"unterminated quote"};
  if (inWord) words.push_back(std::move(word));
  return words;
}

std::uint32_t FormID(const std::string& text) {
  std::uint32_t id = 0;
  if (!ParseFormIDText(text, &id)) throw BadLine{"'" + text + "' is not a form ID (hex, 1 to 8 digits, not 0)"};
  return id;
}

// A finite decimal number (an optional sign, digits, point, exponent); "nan" and "inf" are not.
float Number(const std::string& text, const char* what) {
  std::string_view digits = text;
  // from_chars takes a minus sign but refuses a plus, so the plus is dropped first.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  float value = 0.f;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The end check refuses trailing text such as "1.5s", and `ec` catches values too large for a
  // float. from_chars does read "nan" and "inf", which is why isfinite is needed as well.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || !std::isfinite(value))
    throw BadLine{std::string(what) + " '" + text + "' is not a finite number"};
  return value;
}

// A non-negative finite number of seconds.
float Seconds(const std::string& text, const char* what, float maxSeconds = std::numeric_limits<float>::max()) {
  const float value = Number(text, what);
  // Number has already refused NaN, which would slip through both comparisons.
  if (value < 0.f || value > maxSeconds) throw BadLine{std::string(what) + " '" + text + "' is out of range"};
  return value;
}

long long Whole(const std::string& text, long long lo, long long hi, const char* what) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  long long value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Both bounds are inclusive. A number too long for long long sets `ec` instead of wrapping into
  // the range.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || value < lo || value > hi)
    throw BadLine{std::string(what) + " '" + text + "' must be a whole number from " + std::to_string(lo) + " to " +
                  std::to_string(hi)};
  return value;
}

bool Choice(const std::string& text, const char* yes, const char* no, const char* what) {
  if (text == yes) return true;
  if (text == no) return false;
  throw BadLine{std::string(what) + " must be '" + yes + "' or '" + no + "', not '" + text + "'"};
}

// The limits count the instruction words too: "api play ID FILE" is 4 words, 5 with a time.
void Count(const std::vector<std::string>& w, size_t lo, size_t hi, const char* usage) {
  if (w.size() < lo || w.size() > hi) throw BadLine{std::string("usage: ") + usage};
}

SessionStep ParseApi(const std::vector<std::string>& w) {
  if (w.size() < 2) throw BadLine{"api needs an operation: play, stop, seq, advance, sync, lock or speed"};
  const std::string& op = w[1];
  SessionStep step;
  if (op == "play") {
    Count(w, 4, 5, "api play ID FILE [TIME]");
    step.op = SessionOp::Play;
    step.text = w[3];
    step.seconds = w.size() == 5 ? Seconds(w[4], "transition time") : kDefaultTransitionSeconds;
  } else if (op == "stop") {
    Count(w, 3, 4, "api stop ID [TIME]");
    step.op = SessionOp::Stop;
    step.seconds = w.size() == 4 ? Seconds(w[3], "transition time") : kDefaultTransitionSeconds;
  } else if (op == "seq") {
    // After "api seq ID" the words come in threes: 6 words make one phase and 9 make two, while 8
    // leave 5 and are refused.
    if (w.size() < 6 || (w.size() - 3) % 3 != 0) throw BadLine{"usage: api seq ID FILE LOOPS TIME [FILE LOOPS TIME ...]"};
    step.op = SessionOp::Sequence;
    for (size_t i = 3; i < w.size(); i += 3)
      step.phases.push_back({w[i],
                             static_cast<std::int32_t>(Whole(w[i + 1], std::numeric_limits<std::int32_t>::min(),
                                                             std::numeric_limits<std::int32_t>::max(), "loop count")),
                             Seconds(w[i + 2], "transition time")});
  } else if (op == "advance") {
    Count(w, 4, 4, "api advance ID smooth|now");
    step.op = SessionOp::Advance;
    step.flag = Choice(w[3], "smooth", "now", "advance");
  } else if (op == "sync") {
    if (w.size() < 4) throw BadLine{"usage: api sync ID ID ..."};
    step.op = SessionOp::Sync;
  } else if (op == "lock") {
    Count(w, 4, 4, "api lock ID on|off");
    step.op = SessionOp::Lock;
    step.flag = Choice(w[3], "on", "off", "lock");
  } else if (op == "speed") {
    Count(w, 4, 4, "api speed ID VALUE");
    step.op = SessionOp::Speed;
    step.seconds = Number(w[3], "speed");
    // A finite speed may still overflow once multiplied by a frame's length.
    if (std::fabs(step.seconds) > kMaxSpeed) throw BadLine{"speed '" + w[3] + "' is out of range"};
  } else {
    throw BadLine{"unknown api operation '" + op + "'"};
  }
  if (w.size() < 3) throw BadLine{"api " + op + " needs an actor"};
  // The branches check their own arguments but leave word 2 to this line, so a bad actor ID is
  // reported after a bad argument.
  step.actors.push_back(FormID(w[2]));
  if (step.op == SessionOp::Sync)
    for (size_t i = 3; i < w.size(); ++i) step.actors.push_back(FormID(w[i]));
  return step;
}

SessionStep ParseWords(const std::vector<std::string>& w) {
  // Needs at least one word; ParseSession skips lines that have none.
  const std::string& word = w[0];
  if (word == "api") return ParseApi(w);
  SessionStep step;
  if (word == "frames") {
    Count(w, 2, 3, "frames N [DT]");
    step.op = SessionOp::Frames;
    step.frames = static_cast<int>(Whole(w[1], 0, kMaxSessionFrames, "frame count"));
    step.seconds = w.size() == 3 ? Seconds(w[2], "frame length", kMaxFrameSeconds) : kDefaultFrameSeconds;
    // Returns early because word 1 is a count here, while the instructions below share the form ID
    // read at the end.
    return step;
  }
  if (word == "unload" || word == "load" || word == "state") {
    Count(w, 2, 2, word == "unload" ? "unload ID" : word == "load" ? "load ID" : "state ID");
    step.op = word == "unload" ? SessionOp::Unload : word == "load" ? SessionOp::Load : SessionOp::State;
  } else if (word == "move") {
    Count(w, 5, 5, "move ID X Y Z");
    step.op = SessionOp::Move;
    for (int i = 0; i < 3; ++i) step.position[i] = Number(w[size_t(2 + i)], "coordinate");
  } else if (word == "cell") {
    Count(w, 3, 3, "cell ID NAME");
    step.op = SessionOp::Cell;
    step.text = w[2];
  } else if (word == "pose") {
    Count(w, 2, 3, "pose ID [JOINT]");
    step.op = SessionOp::Pose;
    if (w.size() == 3) step.text = w[2];
  } else {
    throw BadLine{"unknown instruction '" + word + "'"};
  }
  step.actors.push_back(FormID(w[1]));
  return step;
}

}  // namespace

bool ParseFormIDText(std::string_view text, std::uint32_t* formID) {
  // A bare "0x" is left as it is and then fails on the 'x'. The prefix must go because from_chars
  // does not accept one in base 16.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
  if (text.empty() || text.size() > 8) return false;
  std::uint32_t id = 0;
  // Eight hex digits fill exactly 32 bits, so the length check above already rules out overflow.
  // `formID` is written on success alone.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id, 16);
  if (ec != std::errc() || end != text.data() + text.size() || id == 0) return false;
  *formID = id;
  return true;
}

bool ParseSession(std::string_view text, std::vector<SessionStep>* steps, SessionError* error) {
  steps->clear();
  int lineNumber = 0;
  // The second condition lets an empty text pass through once, giving no steps and no error. A
  // newline at the very end starts no further line: "a\nb\n" is two lines.
  while (!text.empty() || lineNumber == 0) {
    ++lineNumber;
    const size_t newline = text.find('\n');
    const std::string_view line = text.substr(0, newline);
    text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
    try {
      const std::vector<std::string> words = SplitWords(line);
      // Blank and comment lines add no step but have been counted, so later line numbers still
      // match the file.
      if (words.empty()) continue;
      SessionStep step = ParseWords(words);
      step.line = lineNumber;
      steps->push_back(std::move(step));
    } catch (const BadLine& bad) {
      *error = {lineNumber, bad.what};
      return false;
    }
  }
  return true;
}

bool ReadSessionFile(const std::filesystem::path& file, std::vector<SessionStep>* steps, SessionError* error) {
  std::error_code ec;
  std::ifstream in;
  // Some platforms let a directory be opened as a stream, so the file type is checked first. The
  // `ec` overload returns false for a missing path instead of throwing.
  if (std::filesystem::is_regular_file(file, ec)) in.open(file, std::ios::binary);
  if (!in.is_open()) {
    *error = {0, "cannot read the file"};
    return false;
  }
  std::ostringstream text;
  // For an empty file this sets the fail bit on `text`, not on `in`, so the file still reaches
  // ParseSession and gives an empty session.
  text << in.rdbuf();
  if (in.bad()) {
    *error = {0, "cannot read the file"};
    return false;
  }
  // The temporary string lives until the call returns, and the steps hold copies of their words,
  // so no view outlives it.
  return ParseSession(text.str(), steps, error);
}

}  // namespace vyrsim
