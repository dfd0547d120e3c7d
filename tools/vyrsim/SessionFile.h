#pragma once
// Session files: a script of instructions that vyrsim runs against the simulated game, one
// instruction a line. See the README ("Sessions") for the vocabulary.
//
// Parsing checks words, argument counts and argument types only; whether an actor, a cell or a
// joint exists is for the runner to decide (Session.h). Any input is safe: an unreadable number,
// a NaN or infinity, a frame count above kMaxSessionFrames, an unterminated quote or a stray byte
// gives one error naming the line, never a crash. Plain values; any thread.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vyrsim {

inline constexpr int kMaxSessionFrames = 1000000;
inline constexpr float kMaxFrameSeconds = 10.f;
inline constexpr float kDefaultFrameSeconds = 1.f / 60.f;
inline constexpr float kMaxSpeed = 1e6f;  // |speed| of api speed
// What the console uses for play and stop.
inline constexpr float kDefaultTransitionSeconds = 1.f;

enum class SessionOp : std::uint8_t {
  Frames,    // frames N [DT]
  Unload,    // unload ID
  Load,      // load ID
  Move,      // move ID X Y Z
  Cell,      // cell ID NAME
  Pose,      // pose ID [JOINT]
  State,     // state ID
  Play,      // api play ID FILE [TIME]
  Stop,      // api stop ID [TIME]
  Sequence,  // api seq ID FILE LOOPS TIME [FILE LOOPS TIME ...]
  Advance,   // api advance ID smooth|now
  Sync,      // api sync ID ID ...
  Lock,      // api lock ID on|off
  Speed,     // api speed ID VALUE
};

struct SessionPhase {
  std::string file;              // relative to the data folder
  std::int32_t loops = 0;        // extra loops; negative loops until advanced
  float transitionSeconds = 0.f;
};

struct SessionStep {
  int line = 0;  // 1-based line of the file
  SessionOp op = SessionOp::Frames;
  std::vector<std::uint32_t> actors;  // form IDs; the first is the one the step is about
  int frames = 0;                     // Frames
  float seconds = 0.f;                // Frames: frame length; Play, Stop: transition; Speed: the speed
  float position[3] = {0.f, 0.f, 0.f};  // Move, game units
  std::string text;                   // Play: file; Cell: cell name; Pose: joint (empty = all)
  bool flag = false;                  // Advance: smooth; Lock: on
  std::vector<SessionPhase> phases;   // Sequence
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

// Form-ID text: 1 to 8 hex digits, optionally after "0x"/"0X", not 0.
bool ParseFormIDText(std::string_view text, std::uint32_t* formID);

}  // namespace vyrsim
