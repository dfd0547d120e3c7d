/*
 * Turns session text into SessionStep values, or into one error that carries a line number.
 * ParseSession cuts the text at newlines and sends each line through SplitWords and then
 * ParseWords, which hands capi and panel lines to parsers of their own. These helpers throw
 * BadLine at the first thing wrong, and ParseSession catches it, adds the line number and stops.
 * The public number and form-ID functions return false instead of throwing and leave their output
 * untouched on failure. Nothing is kept between calls, and no check here looks at the game world.
 */
#include "session/SessionFile.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>

#include "Util/Files.h"
#include "Util/Json.h"

namespace vyrsim {

namespace {

// Carries the message only: the helpers that throw it do not know which line they are on, so
// ParseSession pairs it with the number.
struct BadLine {
  std::string what;
};

// '\r' counts as a blank so that CRLF line ends leave nothing behind. '\n' is missing because
// ParseSession has already cut the text there.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// Without the cast, a signed char would make UTF-8 bytes (0x80 and up) negative, and they would
// pass for control bytes.
bool IsControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }

// A control byte inside a word (a NUL above all: the word would be cut there further on).
[[noreturn]] void ControlByteInWord(char c, size_t wordIndex) {
  // wordIndex is the number of words finished so far, so adding 1 gives the 1-based position of
  // the word being read.
  throw BadLine{fmt::format("word {} holds the control byte 0x{:02X}", wordIndex + 1, static_cast<unsigned char>(c))};
}

// The words of one line, comment dropped.
std::vector<std::string> SplitWords(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  // inWord is kept apart from word.empty() so that a pair of quotes with nothing between them
  // still gives a word, an empty one.
  bool inWord = false, quoted = false;
  for (const char c : line) {
    // Inside quotes blanks and '#' are plain text, but a tab is a control byte here and is
    // refused. The closing quote does not end the word: ab"c d"e is the single word abc de.
    if (quoted) {
      if (c == '"')
        quoted = false;
      else if (IsControl(c))
        ControlByteInWord(c, words.size());
      else
        word += c;
      continue;
    }
    // A comment starts even in the middle of a word: a#b gives the word a.
    if (c == '#') break;
    if (c == '"') {
      quoted = inWord = true;
    } else if (IsSpace(c)) {
      if (inWord) words.push_back(std::move(word));
      // A moved-from string has no specified content, so it must be cleared before the next word
      // is collected.
      word.clear();
      // Must come after the IsSpace test, since tab, CR, VT and FF are control bytes as well.
      inWord = false;
    } else if (IsControl(c)) {
      ControlByteInWord(c, words.size());
    } else {
      word += c;
      inWord = true;
    }
  }
  if (quoted) throw BadLine{"unterminated quote"};
  // The last word has no blank after it to push it.
  if (inWord) words.push_back(std::move(word));
  return words;
}

std::uint32_t FormID(const std::string& text) {
  std::uint32_t id = 0;
  if (!ParseFormIDText(text, &id)) throw BadLine{"'" + text + "' is not a form ID (hex, 1 to 8 digits, not 0)"};
  return id;
}

float Number(const std::string& text, const char* what) {
  float value = 0.f;
  if (!ParseDecimalText(text, &value)) throw BadLine{std::string(what) + " '" + text + "' is not a finite number"};
  return value;
}

// A non-negative finite number of seconds.
float Seconds(const std::string& text, const char* what, float maxSeconds = std::numeric_limits<float>::max()) {
  // Number has already refused NaN, so the two comparisons below cover every bad value.
  const float value = Number(text, what);
  if (value < 0.f || value > maxSeconds) throw BadLine{std::string(what) + " '" + text + "' is out of range"};
  return value;
}

long long Whole(const std::string& text, long long lo, long long hi, const char* what) {
  long long value = 0;
  if (!ParseWholeText(text, lo, hi, &value))
    throw BadLine{std::string(what) + " '" + text + "' must be a whole number from " + std::to_string(lo) + " to " +
                  std::to_string(hi)};
  return value;
}

// The bounds count the instruction word too: "frames N [DT]" is 2 to 3 words. Callers run this
// before they index into w, which keeps those reads in range.
void Count(const std::vector<std::string>& w, size_t lo, size_t hi, const char* usage) {
  if (w.size() < lo || w.size() > hi) throw BadLine{std::string("usage: ") + usage};
}

// The line from its first non-blank byte up to a comment (outside quotes), trailing blanks cut.
std::string LineText(std::string_view line) {
  // Toggles on quotes as SplitWords does, so both stop at the same '#'. The quotes themselves stay
  // in the result.
  bool quoted = false;
  size_t end = 0;
  for (; end < line.size(); ++end) {
    if (line[end] == '"') quoted = !quoted;
    if (!quoted && line[end] == '#') break;
  }
  size_t begin = 0;
  while (begin < end && IsSpace(line[begin])) ++begin;
  while (end > begin && IsSpace(line[end - 1])) --end;
  return std::string(line.substr(begin, end - begin));
}

SessionStep ParseCapi(const std::vector<std::string>& w) {
  if (w.size() < 2) throw BadLine{"capi needs an operation: play or stop"};
  SessionStep step;
  if (w[1] == "play") {
    Count(w, 4, 5, "capi play ID FILE [TIME]");
    step.op = SessionOp::CapiPlay;
    step.text = w[3];
    step.seconds = w.size() == 5 ? Seconds(w[4], "transition time") : kDefaultTransitionSeconds;
  } else if (w[1] == "stop") {
    Count(w, 3, 4, "capi stop ID [TIME]");
    step.op = SessionOp::CapiStop;
    step.seconds = w.size() == 4 ? Seconds(w[3], "transition time") : kDefaultTransitionSeconds;
  } else {
    throw BadLine{"unknown capi operation '" + w[1] + "'"};
  }
  // Both operations have the ID at w[2], and the Count calls above have made sure that it is
  // there.
  step.actors.push_back(FormID(w[2]));
  return step;
}

SessionStep ParsePanel(const std::vector<std::string>& w) {
  SessionStep step;
  step.op = SessionOp::Panel;
  // A bare "panel" keeps the step's default action, PanelAction::Draw.
  if (w.size() == 1) return step;
  const std::string& action = w[1];
  if (action == "tab" || action == "pick") {
    Count(w, 3, 3, action == "tab" ? "panel tab N" : "panel pick N");
    step.panel = action == "tab" ? PanelAction::Tab : PanelAction::Pick;
    // The upper bound also keeps the value well inside 32 bits, so the cast loses nothing.
    step.number = static_cast<std::uint32_t>(Whole(w[2], 0, 1000000, action == "tab" ? "tab" : "item"));
  } else if (action == "press" || action == "toggle") {
    Count(w, 3, 3, action == "press" ? "panel press LABEL" : "panel toggle LABEL");
    step.panel = action == "press" ? PanelAction::Press : PanelAction::Toggle;
    step.text = w[2];
  } else if (action == "slide") {
    Count(w, 4, 4, "panel slide LABEL VALUE");
    step.panel = PanelAction::Slide;
    step.text = w[2];
    step.value = Number(w[3], "slider value");
  } else if (action == "commit") {
    Count(w, 4, 4, "panel commit LABEL TEXT");
    step.panel = PanelAction::Commit;
    step.text = w[2];
    // The label already occupies text, so the text to commit travels in words. It is a single
    // word, so one with blanks must be quoted.
    step.words.push_back(w[3]);
  } else {
    throw BadLine{"unknown panel action '" + action + "' (tab, pick, press, toggle, slide or commit)"};
  }
  return step;
}

SessionStep ParseWords(const std::vector<std::string>& w, std::string_view line) {
  // ParseSession skips lines without words, so w[0] exists.
  const std::string& word = w[0];
  SessionStep step;
  if (word == "vyr") {
    step.op = SessionOp::Console;
    // Takes the raw line rather than the split words, so quotes and inner spacing survive.
    // SplitWords has still run on it, so a stray control byte or an open quote is refused here
    // too.
    step.text = LineText(line);
    return step;
  }
  if (word == "capi") return ParseCapi(w);
  if (word == "panel") return ParsePanel(w);
  if (word == "frames") {
    Count(w, 2, 3, "frames N [DT]");
    step.op = SessionOp::Frames;
    step.frames = static_cast<int>(Whole(w[1], 0, kMaxSessionFrames, "frame count"));
    // -1 means that no length was given. 0 could not serve, being a valid length, and Seconds
    // refuses negatives, so a file cannot produce the marker itself.
    step.seconds = w.size() == 3 ? Seconds(w[2], "frame length", kMaxFrameSeconds) : -1.f;
    return step;
  }
  if (word == "reset") {
    Count(w, 1, 1, "reset");
    step.op = SessionOp::Reset;
    return step;
  }
  if (word == "key") {
    Count(w, 2, 2, "key CODE");
    step.op = SessionOp::Key;
    step.number = static_cast<std::uint32_t>(Whole(w[1], 0, kMaxKeyCode, "key code"));
    return step;
  }
  if (word == "script") {
    if (w.size() < 2) throw BadLine{"usage: script FUNCTION [ARGUMENT ...]"};
    step.op = SessionOp::Script;
    step.words.assign(w.begin() + 1, w.end());
    return step;
  }
  if (word == "object") {
    Count(w, 3, 3, "object NAME TYPE");
    step.op = SessionOp::Object;
    step.words.assign(w.begin() + 1, w.end());
    return step;
  }
  if (word == "select") {
    Count(w, 2, 2, "select ID|none");
    step.op = SessionOp::Select;
    // "none" leaves actors empty; the step then reaches the runner with a null actor.
    if (w[1] != "none") step.actors.push_back(FormID(w[1]));
    return step;
  }
  // The branches from here on share the form-ID parsing at the end instead of returning on their
  // own.
  if (word == "unload" || word == "load") {
    Count(w, 2, 2, word == "unload" ? "unload ID" : "load ID");
    step.op = word == "unload" ? SessionOp::Unload : SessionOp::Load;
  } else if (word == "move") {
    Count(w, 5, 5, "move ID X Y Z");
    step.op = SessionOp::Move;
    // w[0] is the instruction and w[1] the ID, so X, Y and Z are w[2] to w[4].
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
  // Each branch that gets here has counted at least two words. As the ID is read last, a bad
  // coordinate in a move line is reported before a bad ID.
  step.actors.push_back(FormID(w[1]));
  return step;
}

}  // namespace

bool ParseDecimalText(std::string_view text, float* value) {
  // std::from_chars takes a leading minus but no plus, so the plus is removed first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  float parsed = 0.f;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  // from_chars stops at the first character it cannot use, so the end test is what refuses "1.5x",
  // and also "0x10", which reads as 0 up to the x. It does accept "nan" and "inf", hence isfinite;
  // 1e99 fails through ec as out of range for a float.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(parsed)) return false;
  *value = parsed;
  return true;
}

bool ParseWholeText(std::string_view text, long long lo, long long hi, long long* value) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  long long parsed = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  // A number too long for long long sets ec instead of wrapping, so the range test sees only
  // values that were really read.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || parsed < lo || parsed > hi) return false;
  *value = parsed;
  return true;
}

std::string EscapeControlBytes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (IsControl(c))
      out += fmt::format("\\x{:02X}", static_cast<unsigned char>(c));
    else
      out += c;
  }
  return out;
}

bool ParseFormIDText(std::string_view text, std::uint32_t* formID) {
  // A bare "0x" keeps its prefix and then fails, because parsing stops at the x.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
  // Measured after the prefix is gone. Eight hex digits are exactly 32 bits, so what passes cannot
  // overflow id.
  if (text.empty() || text.size() > 8) return false;
  std::uint32_t id = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id, 16);
  if (ec != std::errc() || end != text.data() + text.size() || id == 0) return false;
  *formID = id;
  return true;
}

bool ParseSession(std::string_view text, std::vector<SessionStep>* steps, SessionError* error) {
  text = Util::SkipByteOrderMark(text);  // editors on Windows start files with one
  steps->clear();
  int lineNumber = 0;
  // The lineNumber test lets an empty text through for one pass, which adds no step and succeeds.
  // A newline at the very end does not start another line.
  while (!text.empty() || lineNumber == 0) {
    ++lineNumber;
    const size_t newline = text.find('\n');
    const std::string_view line = text.substr(0, newline);
    text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
    try {
      const std::vector<std::string> words = SplitWords(line);
      // Blank and comment lines are skipped after lineNumber was raised, so later errors still
      // match the line shown in an editor.
      if (words.empty()) continue;
      SessionStep step = ParseWords(words, line);
      step.line = lineNumber;
      steps->push_back(std::move(step));
    } catch (const BadLine& bad) {
      *error = {lineNumber, bad.what};
      return false;
    }
  }
  return true;
}

// The sum is 64-bit because one step may hold kMaxSessionFrames: 2148 such steps already exceed a
// 32-bit int. The cast is sound because the parser admits no negative count.
std::uint64_t CountFrames(const std::vector<SessionStep>& steps) {
  std::uint64_t frames = 0;
  for (const SessionStep& step : steps)
    if (step.op == SessionOp::Frames) frames += static_cast<std::uint64_t>(step.frames);
  return frames;
}

// Sessions are hand-written instruction lists; anything this long is not one.
constexpr size_t kMaxSessionFileBytes = size_t(64) << 20;

bool ReadSessionFile(const std::filesystem::path& file, std::vector<SessionStep>* steps, SessionError* error) {
  std::string text;
  if (!Util::ReadRegularFile(file, text, kMaxSessionFileBytes)) {
    *error = {0, "cannot read the file"};
    return false;
  }
  return ParseSession(text, steps, error);
}

}  // namespace vyrsim
