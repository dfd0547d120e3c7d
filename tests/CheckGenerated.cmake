# A generated document in the repository matches its generator.
#   VYRSIM, ARGS: the generator (vyrsim and its arguments, a list); FILE: the document.
#   PART=whole: FILE is the output exactly. PART=tail: FILE ends with the output (a guide whose
#   last section is generated). OUTPUT: the file the generator writes, when its output is not
#   standard output (removed first).
if(OUTPUT)
  file(REMOVE ${OUTPUT})
endif()
execute_process(COMMAND ${VYRSIM} ${ARGS} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(OUTPUT AND EXISTS ${OUTPUT})
  file(READ ${OUTPUT} out)
endif()
if(NOT rc EQUAL 0 OR out STREQUAL "")
  message(FATAL_ERROR "vyrsim ${ARGS}: exit code ${rc}\n${err}")
endif()
file(READ ${FILE} text)
string(LENGTH "${text}" text_length)
string(LENGTH "${out}" out_length)
if(PART STREQUAL "tail" AND text_length GREATER out_length)
  math(EXPR start "${text_length} - ${out_length}")
  string(SUBSTRING "${text}" ${start} -1 text)
endif()
if(NOT text STREQUAL out)
  string(REPLACE ";" " " command "${ARGS}")
  if(PART STREQUAL "tail")
    message(FATAL_ERROR "${FILE} does not end with what `vyrsim ${command}` prints: paste its output at the end")
  endif()
  message(FATAL_ERROR "${FILE} is not what `vyrsim ${command}` prints: write its output there")
endif()
