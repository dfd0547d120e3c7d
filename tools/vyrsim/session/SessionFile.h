#pragma once
// Session files: a script of instructions that vyrsim runs against the simulated game with the
// plug-in loaded, one instruction a line. See the README ("Sessions") for the vocabulary.
//
// Parsing checks words, argument counts and argument types only; whether an actor, a cell, a joint
// or a script function exists is for the runner to decide (Session.h). Any input is safe: an
// unreadable number, a NaN or infinity, a frame count above kMaxSessionFrames, an unterminated
// quote, a control byte in a word (a NUL above all) or a stray byte gives one error naming the
// line, never a crash. Plain values; any thread.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vyrsim {

inline constexpr int kMaxSessionFrames = 1000000;
inline constexpr float kMaxFrameSeconds = 10.f;
inline constexpr float kDefaultFrameSeconds = 1.f / 60.f;
// What the console uses for play and stop; also the default of the capi lines.
inline constexpr float kDefaultTransitionSeconds = 1.f;
inline constexpr std::uint32_t kMaxKeyCode = 0xFFFF;

enum class SessionOp : std::uint8_t {
  Frames,     // frames N [DT]
  Unload,     // unload ID
  Load,       // load ID
  Move,       // move ID X Y Z
  Cell,       // cell ID NAME
  Pose,       // pose ID [JOINT]
  Console,    // vyr ...            (text: the line as typed, from "vyr" on)
  Select,     // select ID|none     (no actor: none)
  Key,        // key CODE
  Script,     // script FUNCTION ARGS...   (words: function, then arguments)
  Object,     // object NAME TYPE          (words: name, type)
  Reset,      // reset
  Panel,      // panel [tab N | pick N | press L | toggle L | slide L V | commit L TEXT]
  CapiPlay,   // capi play ID FILE [TIME]
  CapiStop,   // capi stop ID [TIME]
};

enum class PanelAction : std::uint8_t { Draw, Tab, Pick, Press, Toggle, Slide, Commit };

struct SessionStep {
  int line = 0;  // 1-based line of the file
  SessionOp op = SessionOp::Frames;
  std::vector<std::uint32_t> actors;  // form IDs; the first is the one the step is about
  int frames = 0;                     // Frames
  float seconds = 0.f;                // Frames: frame length (< 0: the run's default); capi: transition
  float position[3] = {0.f, 0.f, 0.f};  // Move, game units
  std::string text;                   // Console: line; Cell: name; Pose: joint (empty = all);
                                      // CapiPlay: file; Panel: label; Key: unused
  std::vector<std::string> words;     // Script, Object; Panel commit: the text as one word
  std::uint32_t number = 0;           // Key: code; Panel tab/pick: index
  float value = 0.f;                  // Panel slide
  PanelAction panel = PanelAction::Draw;
};

struct SessionError {
  int line = 0;  // 0: the file itself (unreadable)
  std::string what;
};

// Parses the whole text; false with the first bad line in `error` (`steps` then holds the lines
// before it). `#` starts a comment outside double quotes; double quotes group words.
bool ParseSession(std::string_view text, std::vector<SessionStep>* steps, SessionError* error);
// Reads `file` and parses it.
bool ReadSessionFile(const std::filesystem::path& file, std::vector<SessionStep>* steps, SessionError* error);

// The number syntax of sessions and of the command line: a finite decimal number (an optional
// sign, digits, point, exponent); no hex, and "nan" and "inf" are not numbers.
bool ParseDecimalText(std::string_view text, float* value);
// A whole decimal number (an optional sign) from lo to hi.
bool ParseWholeText(std::string_view text, long long lo, long long hi, long long* value);
// `text` with every control byte (below 0x20, and 0x7F) written as \xNN, for error lines.
std::string EscapeControlBytes(std::string_view text);

// Form-ID text: 1 to 8 hex digits, optionally after "0x"/"0X", not 0.
bool ParseFormIDText(std::string_view text, std::uint32_t* formID);

// Frames the steps run in all (Frames steps summed), for progress and capture planning.
std::uint64_t CountFrames(const std::vector<SessionStep>& steps);

}  // namespace vyrsim
