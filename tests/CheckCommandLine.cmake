# vyrsim's command line and world file say what is wrong: each case runs vyrsim and expects its
# exit code and a pattern (a regex) in its standard error, one line.
#   VYRSIM  the program; OUT  a scratch folder (emptied first)
set(ENV{XDG_DOCUMENTS_DIR} ${OUT}/documents)
file(REMOVE_RECURSE ${OUT})
file(MAKE_DIRECTORY ${OUT})

function(expect code pattern)
  execute_process(COMMAND ${VYRSIM} ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL code OR NOT err MATCHES "vyrsim: [^\n]*${pattern}")
    message(SEND_ERROR "vyrsim ${ARGN}: exit code ${rc}, stderr [${err}]; expected ${code} and [${pattern}]")
  endif()
endfunction()

# Options and words a command does not take, and numbers in another syntax than sessions'.
expect(2 "run: unknown option '--bogus'" run --game ${OUT} --frames 5 --bogus 1)
expect(2 "run: unexpected word 'stray'" run --game ${OUT} stray)
expect(2 "run: --frames is given twice" run --game ${OUT} --frames 5 --frames 6)
expect(2 "run: --session needs a value" run --game ${OUT} --session)
expect(2 "demo: unknown option '--game'" demo --game ${OUT})
expect(2 "--dt needs a decimal number" demo --dt 0x1p3)
expect(2 "--dt needs a decimal number" demo --dt inf)
expect(2 "--dt needs a decimal number" demo --dt " 1")
expect(2 "--frames needs a whole number" demo --frames 0x10)
expect(2 "inspect: unknown option '--bogus'" inspect A.glb --game ${OUT} --race R --bogus)
expect(2 "inspect: unexpected word 'B.glb'" inspect A.glb B.glb --game ${OUT} --race R)
expect(2 "optimize needs FILE LEVEL" optimize A.glb --game ${OUT} --race R)
expect(2 "make-example: unexpected word" make-example ${OUT}/a ${OUT}/b)
expect(2 "rig-demo: unexpected word 'now'" rig-demo now)
expect(2 "check needs FILE.bt" check A.bt B.bt --game ${OUT} --race R)
expect(2 "check needs FILE.bt" check A.bt --game ${OUT} --game ${OUT} --race R)

# A failed output leaves no other behind (the capture's folder does not exist).
expect(1 "no output written" demo --frames 2 --capture ${OUT}/missing/run.glb --render ${OUT}/run.png)
if(EXISTS ${OUT}/run.png)
  message(SEND_ERROR "a failed --capture still wrote --render")
endif()
# A folder in an output's place fails only at its rename, after the other took its name.
file(MAKE_DIRECTORY ${OUT}/folder.glb ${OUT}/folder.png)
expect(1 "--capture [^\n]*folder.glb: cannot write the file \\(not a regular file\\)"
       demo --frames 2 --capture ${OUT}/folder.glb --render ${OUT}/run.png)
expect(1 "--render [^\n]*folder.png: cannot write the file \\(not a regular file\\)"
       demo --frames 2 --capture ${OUT}/run.glb --render ${OUT}/folder.png)
if(EXISTS ${OUT}/run.png OR EXISTS ${OUT}/run.glb)
  message(SEND_ERROR "an output whose partner's place is a folder was still written")
endif()
expect(2 "--capture and --render name the same file" demo --frames 2 --capture ${OUT}/run.out --render ${OUT}/./run.out)

# World files: one line naming the problem, exit code 1.
function(expect_world text pattern)
  file(REMOVE_RECURSE ${OUT}/game)
  file(MAKE_DIRECTORY ${OUT}/game/Data/Meshes/Folder.gltf)
  file(WRITE ${OUT}/game/world.json "${text}")
  expect(1 "${pattern}" run --game ${OUT}/game --frames 0)
endfunction()
set(race "{\"editorId\": \"HumanRace\", \"formId\": 1}")
expect_world("{\"races\": [${race}, {\"editorId\": \"HumanRace\", \"formId\": 2}]}"
             "races\\[1\\]: editor ID \"HumanRace\" is taken by races\\[0\\]")
expect_world("{\"cells\": [\"Lodge\", \"Lodge\"]}" "cells\\[1\\]: cell name \"Lodge\" is taken by cells\\[0\\]")
expect_world("{\"races\": [${race}], \"cells\": [\"HumanRace\"]}" "cells\\[0\\]: cell name \"HumanRace\" is the editor ID")
expect_world("{\"races\": [${race}], \"actors\": [{\"formId\": 20, \"race\": \"HumanRace\", \"position\": [1e39, 0, 0]}]}"
             "actors\\[0\\]: \"position\"\\[0\\] is out of range for a float")
expect_world("{\"races\": [${race}], \"actors\": [{\"formId\": 20, \"race\": \"HumanRace\", \"rotation\": [0, -1e300, 0]}]}"
             "actors\\[0\\]: \"rotation\"\\[1\\] is out of range for a float")
# Names reach C strings and the terminal: a NUL would list (and look up) "R\u0000x" as "R".
expect_world("{\"races\": [{\"editorId\": \"R\\u0000x\", \"formId\": 1}]}" "races\\[0\\]: \"editorId\" holds the control byte 0x00")
expect_world("{\"races\": [${race}], \"actors\": [{\"formId\": 20, \"race\": \"HumanRace\", \"name\": \"\\u001b[2J\"}]}"
             "actors\\[0\\]: \"name\" holds the control byte 0x1B")
expect_world("{\"cells\": [\"Lodge\\u0007\"]}" "cells\\[0\\] holds the control byte 0x07")
expect_world("{\"races\": [{\"editorId\": \"\", \"formId\": 1}]}" "races\\[0\\]: \"editorId\" is empty")
foreach(outside "/dev/zero" "../world.json" "Meshes/../../world.json")
  expect_world("{\"races\": [{\"editorId\": \"R\", \"formId\": 1, \"skeletonModel\": \"${outside}\"}]}"
               "races\\[0\\]: \"skeletonModel\" \"${outside}\" is not a path inside the Data folder")
endforeach()
expect_world("{\"races\": [{\"editorId\": \"R\", \"formId\": 1, \"skeletonModel\": \"Meshes/Folder.gltf\"}]}"
             "Folder.gltf: not a regular file")
file(REMOVE_RECURSE ${OUT}/game)
file(MAKE_DIRECTORY ${OUT}/game)
file(CREATE_LINK ${OUT} ${OUT}/game/world.json SYMBOLIC)
expect(1 "world.json: not a regular file" run --game ${OUT}/game --frames 0)

# A race whose skeleton file was refused says why.
file(REMOVE_RECURSE ${OUT}/example)
execute_process(COMMAND ${VYRSIM} make-example ${OUT}/example RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "vyrsim make-example failed (${rc})")
endif()
# A NUL in a joint name (a JSON escape) would bind the joint to "He".
file(WRITE ${OUT}/example/Data/VYR/Skeletons/HumanRace.json "{\"nodes\": [\"Root\", \"He\\u0000ad\"]}")
set(refused "its race's skeleton file Skeletons/HumanRace\\.json was refused: nodes\\[1\\] holds the control byte 0x00")
expect(1 "the idle clip Animations/Idle\\.glb of actor 00000014 does not load \\(${refused}\\)" run --game ${OUT}/example)
file(READ ${OUT}/example/world.json world)
string(REPLACE "\"idleClip\": \"Animations/Idle.glb\"" "\"hasFace\": true" world "${world}")
file(WRITE ${OUT}/example/world.json "${world}")
file(WRITE ${OUT}/skeleton.session "pose 14 Root\n")
expect(2 "skeleton\\.session:1: actor 00000014: ${refused}" run --game ${OUT}/example --session ${OUT}/skeleton.session)
file(WRITE ${OUT}/skeleton.session "pose 1C0DE Root\n")
expect(2 "skeleton\\.session:1: actor 0001C0DE: its race has no skeleton file"
       run --game ${OUT}/example --session ${OUT}/skeleton.session)
# The authors' tools that need the race's skeleton say why there is none.
expect(1 "no skeleton for race \"HumanRace\" in [^\n]*: ${refused}"
       inspect Animations/Wave.glb --game ${OUT}/example --race HumanRace)
expect(1 "no skeleton for race \"HumanRace\" in [^\n]*: ${refused}"
       check Animations/IdleWave.bt --game ${OUT}/example --race HumanRace)
expect(1 "no skeleton for race \"RobotRace\" in [^\n]*: its race has no skeleton file"
       inspect Animations/Wave.glb --game ${OUT}/example --race RobotRace)
