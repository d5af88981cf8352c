# Proves that the firmware flags keep firmware code freestanding: with them a
# file that includes a C++ library header, or throws, fails to compile, while
# a plain firmware file compiles.
set(probe_includes)
foreach(dir ${ZULD_FIRMWARE_INCLUDES})
  list(APPEND probe_includes -I${dir})
endforeach()
set(probe_command ${CMAKE_CXX_COMPILER} -std=c++20 ${ZULD_FIRMWARE_FLAGS} ${ZULD_WARNINGS} ${probe_includes}
  -fsyntax-only)
foreach(probe Plain Includes Throws)
  add_test(NAME Firmware.Freestanding.${probe}
    COMMAND ${probe_command} ${CMAKE_CURRENT_LIST_DIR}/probes/${probe}.cpp)
endforeach()
set_tests_properties(Firmware.Freestanding.Includes Firmware.Freestanding.Throws PROPERTIES WILL_FAIL TRUE)
