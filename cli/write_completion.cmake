# Writes one shell's completion script with the built command: cmake -DQUAVEL=... -DSHELL_NAME=bash
# -DOUT=... -P write_completion.cmake. A temporary file first, so that a failed run leaves no
# half-written script behind.
execute_process(COMMAND ${QUAVEL} completion ${SHELL_NAME} OUTPUT_FILE ${OUT}.tmp
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  file(REMOVE ${OUT}.tmp)
  message(FATAL_ERROR "quavel completion ${SHELL_NAME} failed: ${rc}")
endif()
file(RENAME ${OUT}.tmp ${OUT})
