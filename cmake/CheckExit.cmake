# cmake -DCOMMAND=<program> -DARGUMENTS=<list> -DEXIT=<status> -DMESSAGE=<regex> -P CheckExit.cmake
# Runs the program and passes when it exits with EXIT, writes nothing to
# standard output and says MESSAGE on standard error.
execute_process(COMMAND ${COMMAND} ${ARGUMENTS} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status STREQUAL EXIT)
  message(FATAL_ERROR "exit ${status}, want ${EXIT}: ${err}")
endif()
if(NOT out STREQUAL "")
  message(FATAL_ERROR "wrote to standard output: ${out}")
endif()
if(NOT err MATCHES "${MESSAGE}")
  message(FATAL_ERROR "standard error does not say '${MESSAGE}': ${err}")
endif()
