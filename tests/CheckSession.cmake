# Runs vyrsim sessions against the bundled example game (the plug-in loaded as the game would).
#   MODE=example: SESSION runs with exit code 0, and what it prints is word for word in README.
#   MODE=bad: every malformed session below fails with exit code 2 and names its line and problem
#   on standard error; a line refused while checking leaves standard output empty (nothing runs).
#   MODE=repeat: each session of SESSIONS, and the demo without a session, runs RUNS times with
#   the plug-in's file loads slowed at random (VYR_TEST_LOADER_DELAY_US), and every run prints the
#   same bytes as the first.
#   MODE=outputs: SESSION runs in a fresh copy of the example game (written by make-example into
#   OUT/game) with --capture and --render; the capture re-imports with `vyrsim inspect` (the
#   player's animation first) and drives the joints named in JOINTS, and the picture is a PNG
#   (signature, IHDR of an 8-bit RGB image, IEND).
#   MODE=missing: SESSION does not exist: exit code 1, and standard error names the file.
# The plug-in's log goes below OUT, not into the home folder.
set(ENV{XDG_DOCUMENTS_DIR} ${OUT}/documents)

if(MODE STREQUAL "example")
  execute_process(COMMAND ${VYRSIM} demo --session ${SESSION} RESULT_VARIABLE rc OUTPUT_VARIABLE out
                  ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${SESSION}: exit code ${rc}\n${err}")
  endif()
  file(READ ${README} readme)
  string(FIND "${readme}" "${out}" at)
  if(out STREQUAL "" OR at EQUAL -1)
    message(FATAL_ERROR "the README does not show what ${SESSION} prints:\n${out}")
  endif()
  return()
endif()

if(MODE STREQUAL "missing")
  execute_process(COMMAND ${VYRSIM} demo --session ${SESSION} RESULT_VARIABLE rc OUTPUT_VARIABLE out
                  ERROR_VARIABLE err)
  string(FIND "${err}" "${SESSION}: cannot read the file" at)
  if(NOT rc EQUAL 1 OR at EQUAL -1 OR NOT out STREQUAL "")
    message(FATAL_ERROR "a missing session file should give exit code 1 and a message naming it; got exit code ${rc}:\n${out}${err}")
  endif()
  return()
endif()

if(MODE STREQUAL "repeat")
  set(ENV{VYR_TEST_LOADER_DELAY_US} 4000)
  set(runs "demo\;--frames\;30")
  foreach(session ${SESSIONS})
    list(APPEND runs "demo\;--session\;${session}")
  endforeach()
  foreach(run ${runs})
    set(arguments ${run})
    unset(first)
    foreach(i RANGE 1 ${RUNS})
      execute_process(COMMAND ${VYRSIM} ${arguments} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
      if(NOT rc EQUAL 0)
        message(FATAL_ERROR "vyrsim ${arguments} (run ${i}): exit code ${rc}\n${err}")
      endif()
      if(NOT DEFINED first)
        set(first "${out}")
      elseif(NOT out STREQUAL first)
        file(WRITE ${OUT}/first.txt "${first}")
        file(WRITE ${OUT}/run${i}.txt "${out}")
        message(FATAL_ERROR "vyrsim ${arguments}: run ${i} printed otherwise than run 1 (both kept in ${OUT})")
      endif()
    endforeach()
  endforeach()
  return()
endif()

if(MODE STREQUAL "outputs")
  file(REMOVE_RECURSE ${OUT}/game)
  execute_process(COMMAND ${VYRSIM} make-example ${OUT}/game RESULT_VARIABLE rc OUTPUT_QUIET)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "vyrsim make-example failed (${rc})")
  endif()
  set(capture ${OUT}/game/Data/VYR/Capture.glb)
  set(picture ${OUT}/session.png)
  file(REMOVE ${capture} ${picture})
  execute_process(COMMAND ${VYRSIM} run --game ${OUT}/game --session ${SESSION} --capture ${capture} --render ${picture}
                  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${SESSION} with --capture and --render: exit code ${rc}\n${err}")
  endif()
  # The importer reads the capture back onto the race's skeleton: the player's animation comes
  # first and loads, and the joints the session moves are driven by channels of the same name.
  execute_process(COMMAND ${VYRSIM} inspect Capture.glb --game ${OUT}/game --race HumanRace RESULT_VARIABLE rc
                  OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT out MATCHES "^[^\n]*animations?; the first[^\n]*\n+Animation \"Player\"" OR out MATCHES "does not load")
    message(FATAL_ERROR "the capture does not re-import (exit code ${rc}):\n${out}${err}")
  endif()
  foreach(joint ${JOINTS})
    if(NOT out MATCHES "rotation of node \"${joint}\"\\): [0-9]+ keys for joint ${joint}")
      message(SEND_ERROR "the capture has no rotation channel driving ${joint}:\n${out}")
    endif()
  endforeach()
  file(READ ${picture} head LIMIT 33 HEX)
  # Signature; IHDR of length 13; 8-bit depth, colour type 2 (RGB), deflate, filter 0, no interlace.
  set(word "[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]")
  if(NOT head MATCHES "^89504e470d0a1a0a0000000d49484452(${word})(${word})0802000000")
    message(FATAL_ERROR "${picture} does not start as an 8-bit RGB PNG: ${head}")
  endif()
  if(CMAKE_MATCH_1 STREQUAL "00000000" OR CMAKE_MATCH_2 STREQUAL "00000000")
    message(FATAL_ERROR "${picture} has a zero width or height: ${head}")
  endif()
  file(SIZE ${picture} size)
  math(EXPR tail "${size} - 12")
  file(READ ${picture} last OFFSET ${tail} HEX)
  # An empty IEND chunk; its CRC is fixed by the format.
  if(NOT last STREQUAL "0000000049454e44ae426082")
    message(FATAL_ERROR "${picture} does not end with the IEND chunk: ${last}")
  endif()
  return()
endif()

set(file ${OUT}/bad.session)
# Writes `text` as the session, runs it and expects `pattern` (a regex) after "bad.session:".
# `ran` says whether lines before the bad one may already have printed (a line refused while it
# runs) or standard output must stay empty (refused while checking).
function(expect_bad text pattern)
  cmake_parse_arguments(ARG "RAN" "" "" ${ARGN})
  file(WRITE ${file} "${text}")
  execute_process(COMMAND ${VYRSIM} demo --session ${file} RESULT_VARIABLE rc OUTPUT_VARIABLE out
                  ERROR_VARIABLE err)
  if(NOT rc EQUAL 2 OR NOT err MATCHES "vyrsim: [^\n]*bad\\.session:${pattern}" OR (NOT ARG_RAN AND NOT out STREQUAL ""))
    message(SEND_ERROR "session [${text}]: exit code ${rc}, stdout [${out}], stderr [${err}]; expected 2 and ${pattern}")
  endif()
endfunction()

expect_bad("pose 14\nwave 14\n" "2: unknown instruction 'wave'")
expect_bad("# comment\n\nframes 1 # ok\ncapi dance 14\n" "4: unknown capi operation 'dance'")
expect_bad("api play 14 Animations/Wave.glb\n" "1: unknown instruction 'api'")
expect_bad("frames nan\n" "1: frame count 'nan' must be a whole number")
expect_bad("frames 1000001\n" "1: frame count '1000001' must be a whole number from 0 to 1000000")
expect_bad("frames 99999999999999999999999\n" "1: frame count")
expect_bad("frames 2 inf\n" "1: frame length 'inf' is not a finite number")
expect_bad("frames 2 -0.1\n" "1: frame length '-0.1' is out of range")
expect_bad("frames\n" "1: usage: frames N \\[DT\\]")
expect_bad("pose 99\n" "1: no actor 00000099")
expect_bad("pose 0x\n" "1: '0x' is not a form ID")
expect_bad("pose 123456789\n" "1: '123456789' is not a form ID")
expect_bad("unload 0\n" "1: '0' is not a form ID")
expect_bad("select 42\n" "1: no actor 00000042")
expect_bad("select\n" "1: usage: select ID\\|none")
expect_bad("cell 14 Nowhere\n" "1: unknown cell 'Nowhere'")
expect_bad("pose 14 Tail\n" "1: actor 00000014: its skeleton HumanRace has no joint 'Tail'")
expect_bad("move 14 1 2\n" "1: usage: move ID X Y Z")
expect_bad("move 14 1 2 NaN\n" "1: coordinate 'NaN' is not a finite number")
expect_bad("key 65536\n" "1: key code '65536' must be a whole number from 0 to 65535")
expect_bad("reset now\n" "1: usage: reset")
expect_bad("script\n" "1: usage: script FUNCTION")
expect_bad("object watcher\n" "1: usage: object NAME TYPE")
expect_bad("panel open\n" "1: unknown panel action 'open'")
expect_bad("panel slide \"Current Time Ratio\"\n" "1: usage: panel slide LABEL VALUE")
expect_bad("panel slide Speed fast\n" "1: slider value 'fast' is not a finite number")
expect_bad("panel tab -1\n" "1: tab '-1' must be a whole number")
expect_bad("capi play 14\n" "1: usage: capi play ID FILE \\[TIME\\]")
expect_bad("capi play 14 \"Animations/Wave.glb\n" "1: unterminated quote")
expect_bad("capi play 14 Animations/Wave.glb -1\n" "1: transition time '-1' is out of range")
expect_bad("capi stop 14 1 2\n" "1: usage: capi stop ID \\[TIME\\]")
expect_bad("capi stop 1A2B3 nan\n" "1: transition time 'nan' is not a finite number")
# A control byte inside a word is refused by number, never echoed.
string(ASCII 1 soh)
expect_bad("pose 14 \"R_Fore${soh}arm\"\n" "1: word 3 holds the control byte 0x01\n")
# Script arguments take the same numbers: "nan" and "inf" are not Floats.
expect_bad("script SetActorPosition 14 nan 0 0\n" "1: argument 2 of SetActorPosition: 'nan' does not fit Float" RAN)
expect_bad("script SetActorPosition 14 0 inf 0\n" "1: argument 3 of SetActorPosition: 'inf' does not fit Float" RAN)
# Refused while running: the lines before have run (and printed) already.
expect_bad("pose 14 R_Forearm\nscript NoSuchFunction 14\n" "2: [^\n]*NoSuchFunction" RAN)
