# Runs TOOL and fails unless its output equals the file EXPECTED.
execute_process(COMMAND ${TOOL} OUTPUT_VARIABLE actual RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${TOOL} failed (${status})")
endif()
file(READ ${EXPECTED} expected)
if(NOT actual STREQUAL expected)
  message(FATAL_ERROR "${EXPECTED} is out of date: regenerate it with ${TOOL} > ${EXPECTED}")
endif()
