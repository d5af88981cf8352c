# Proves that the firmware flags keep firmware code freestanding: with them a
# file that includes a C++ library header, or throws, fails to compile, while
# a plain firmware file compiles.
set(probe_includes)
foreach(dir ${ZULD_FIRMWARE_INCLUDES})
  list(APPEND probe_includes -I${dir})
endforeach()
set(probe_command ${CMAKE_CXX_COMPILER} -std=c++20 ${ZULD_FIRMWARE_HOST_FLAGS} ${ZULD_WARNINGS} -fsyntax-only)
foreach(probe Plain Includes Throws)
  add_test(NAME Firmware.Freestanding.${probe}
    COMMAND ${probe_command} ${probe_includes} ${CMAKE_CURRENT_LIST_DIR}/probes/${probe}.cpp)
endforeach()
set_tests_properties(Firmware.Freestanding.Includes Firmware.Freestanding.Throws PROPERTIES WILL_FAIL TRUE)

# Proves that the host port table stays private to the host instances: with
# the include path of any firmware library or of the driver a file that
# includes it fails to compile, while with the host instances' path it does.
set(port_probe ${CMAKE_CURRENT_LIST_DIR}/probes/HostCpuPort.cpp)
add_test(NAME Firmware.HostCpuPort.HostInstances
  COMMAND ${probe_command} ${probe_includes} -I${ZULD_HOST_PORT_INCLUDES} ${port_probe})
get_property(probe_libraries GLOBAL PROPERTY ZULD_FIRMWARE_LIBRARIES)
foreach(lib ${probe_libraries})
  add_test(NAME Firmware.HostCpuPort.${lib}
    COMMAND ${probe_command} "-I$<JOIN:$<TARGET_PROPERTY:${lib},INCLUDE_DIRECTORIES>,;-I>" ${port_probe}
    COMMAND_EXPAND_LISTS)
  set_tests_properties(Firmware.HostCpuPort.${lib} PROPERTIES WILL_FAIL TRUE)
endforeach()
