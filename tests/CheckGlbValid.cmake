# Every kind of GLB the project writes passes the Khronos glTF validator (tests/gltf-validator,
# installed by scripts/setup.sh): the example clips make-example writes (one with face channels),
# the optimize test series (levels 0 to 4), in-place rewrites at other levels, a capture from
# `vyrsim run --capture` and that capture optimized in place (several animations). One node
# process validates them all. Without node or the installed validator the test is skipped,
# saying why.
if(NOT NODE OR NOT EXISTS ${NODE})
  message("GLB validation skipped: node is not installed (scripts/setup.sh installs it)")
  return()
endif()
if(NOT EXISTS ${VALIDATOR}/node_modules/gltf-validator/package.json)
  message("GLB validation skipped: the validator is not installed (scripts/setup.sh runs npm ci in ${VALIDATOR})")
  return()
endif()
set(ENV{XDG_DOCUMENTS_DIR} ${OUT}/documents)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${ARGN}: exit code ${rc}\n${out}${err}")
  endif()
endfunction()

set(game ${OUT}/game)
set(clips ${game}/Data/VYR/Animations)
file(REMOVE_RECURSE ${OUT})
run(${VYRSIM} make-example ${game})
set(files ${clips}/Idle.glb ${clips}/Wave.glb)

run(${VYRSIM} optimize Animations/Wave.glb test --game ${game} --race HumanRace)
foreach(level 0 1 2 3 4)
  list(APPEND files ${clips}/Wave_${level}.glb)
endforeach()
foreach(level 7 255)
  file(COPY_FILE ${clips}/Idle.glb ${clips}/Idle_in_place_${level}.glb)
  run(${VYRSIM} optimize Animations/Idle_in_place_${level}.glb ${level} --game ${game} --race HumanRace)
  list(APPEND files ${clips}/Idle_in_place_${level}.glb)
endforeach()

set(capture ${game}/Data/VYR/Capture.glb)
run(${VYRSIM} run --game ${game} --session ${SESSION} --capture ${capture})
file(COPY_FILE ${capture} ${game}/Data/VYR/CaptureOptimized.glb)
run(${VYRSIM} optimize CaptureOptimized.glb 3 --game ${game} --race HumanRace)
list(APPEND files ${capture} ${game}/Data/VYR/CaptureOptimized.glb)

execute_process(COMMAND ${NODE} ${VALIDATOR}/validate.js ${files} RESULT_VARIABLE rc OUTPUT_VARIABLE out
                ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the glTF validator reports errors (exit code ${rc}):\n${out}${err}")
endif()
list(LENGTH files count)
if(NOT out MATCHES "${count} valid, 0 with errors")
  message(FATAL_ERROR "the validator did not check all ${count} files:\n${out}${err}")
endif()
message("${out}")
