# Files as users save them, and files that are not files. In a fresh copy of the example game
# (make-example into OUT/game):
#  - a UTF-8 byte-order mark before the world file, the skeleton file, a blend graph and a session
#    file: everything loads as without it (run exits 0, check accepts the graph);
#  - a FIFO, and a link to one, named as a clip, a graph or a skeleton file: inspect and check
#    refuse the file (exit code 1) instead of waiting for a writer; a FIFO among the skeleton files
#    is passed over.
set(ENV{XDG_DOCUMENTS_DIR} ${OUT}/documents)
set(game ${OUT}/game)
file(REMOVE_RECURSE ${OUT})
execute_process(COMMAND ${VYRSIM} make-example ${game} RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "vyrsim make-example failed (${rc})")
endif()

string(ASCII 239 187 191 bom)
foreach(name world.json Data/VYR/Skeletons/HumanRace.json Data/VYR/Animations/IdleWave.bt)
  file(READ ${game}/${name} text)
  file(WRITE ${game}/${name} "${bom}${text}")
endforeach()
file(WRITE ${OUT}/bom.session "${bom}frames 2\n")

function(expect code)
  execute_process(COMMAND ${VYRSIM} ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 60)
  if(NOT "${rc}" STREQUAL "${code}")
    message(FATAL_ERROR "vyrsim ${ARGN}: exit code ${rc}, expected ${code}\n${out}\n${err}")
  endif()
endfunction()

expect(0 run --game ${game} --session ${OUT}/bom.session)
expect(0 check Animations/IdleWave.bt --game ${game} --race HumanRace)

foreach(name Animations/Fifo.glb Animations/Fifo.bt Skeletons/Fifo.json)
  execute_process(COMMAND mkfifo ${game}/Data/VYR/${name} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "mkfifo ${name} failed")
  endif()
endforeach()
file(CREATE_LINK ${game}/Data/VYR/Animations/Fifo.glb ${game}/Data/VYR/Animations/Link.glb SYMBOLIC)
file(CREATE_LINK ${game}/Data/VYR/Animations/Fifo.bt ${game}/Data/VYR/Animations/Link.bt SYMBOLIC)
foreach(clip Fifo.glb Link.glb)
  expect(1 inspect Animations/${clip} --game ${game} --race HumanRace)
endforeach()
foreach(graph Fifo.bt Link.bt)
  expect(1 check Animations/${graph} --game ${game} --race HumanRace)
endforeach()
expect(0 check Animations/IdleWave.bt --game ${game} --race HumanRace)
