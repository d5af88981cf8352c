# The host build of the firmware side: the firmware flags (FirmwareFlags.cmake)
# plus what a shared object the emulator loads needs. The same source lists
# also feed the PE32+ image (Image/), recorded in global properties.

include(${CMAKE_CURRENT_LIST_DIR}/FirmwareFlags.cmake)

set(ZULD_FIRMWARE_HOST_FLAGS ${ZULD_FIRMWARE_FLAGS} -fPIC -fvisibility=default)

# The compiler's access hooks (Host/HostAccessLog.h), where clang builds the
# host module: a call with the address before each load and store, which the
# module's own hooks log. Clang emits them only beside a coverage kind: a
# fuzzing engine's (at its own level), else one flag per function.
# ZULD_ACCESS_HOOKS=OFF builds the module without them (the fault log then).
# g++ has no such hooks: a g++ build compiles the module with clang instead
# (cmake/ClangHostModule.cmake) where clang is installed, but for coverage,
# whose counters are g++'s.
option(ZULD_ACCESS_HOOKS "Build the host module with the compiler's load and store hooks" ON)
set(ZULD_ACCESS_HOOK_KINDS 0)
set(ZULD_ACCESS_HOOK_FLAGS)
set(ZULD_HOST_MODULE_BY_CLANG OFF)
if(ZULD_ACCESS_HOOKS AND NOT ZULD_COVERAGE)
  # The engine's coverage flags (the top CMakeLists.txt; fuzzer-no-link
  # unless given) bring their own kind; clang 14 does not finish a file
  # that has inline-8bit-counters and inline-bool-flag both.
  if(ZULD_FUZZ AND (NOT DEFINED ZULD_FUZZ_COVERAGE_FLAGS OR ZULD_FUZZ_COVERAGE_FLAGS MATCHES "fuzzer|sanitize-coverage"))
    set(ZULD_ACCESS_HOOK_FLAGS -fsanitize-coverage=trace-stores,trace-loads)
  elseif(ZULD_FUZZ)
    set(ZULD_ACCESS_HOOK_FLAGS -fsanitize-coverage=inline-bool-flag,trace-stores,trace-loads)
  else()
    set(ZULD_ACCESS_HOOK_FLAGS -fsanitize-coverage=func,inline-bool-flag,trace-stores,trace-loads)
  endif()
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    set(ZULD_ACCESS_HOOK_KINDS 3) # HOST_ACCESS_LOAD | HOST_ACCESS_STORE
    list(APPEND ZULD_FIRMWARE_HOST_FLAGS ${ZULD_ACCESS_HOOK_FLAGS})
  elseif(NOT ZULD_SANITIZE)
    find_program(ZULD_HOST_MODULE_CLANG NAMES clang++ clang++-14 clang++-15 clang++-16 clang++-17 clang++-18 clang++-19)
    if(ZULD_HOST_MODULE_CLANG)
      set(ZULD_HOST_MODULE_BY_CLANG ON)
    endif()
  endif()
endif()

# The table through which the host instances reach the emulated processor
# (Host/HostCpuPort.h): on the path of those instances and of the emulator
# only, never of driver or library code.
set(ZULD_HOST_PORT_INCLUDES ${PROJECT_SOURCE_DIR}/FirmwareKit/HostInclude)

define_property(GLOBAL PROPERTY ZULD_FIRMWARE_LIBRARIES
  BRIEF_DOCS "firmware-side libraries, in link order"
  FULL_DOCS "firmware-side libraries, in link order")

# zuld_firmware_library(<name>
#   SOURCES <files built into both the host module and the image>
#   HOST_SOURCES <files only in the host build (emulator-facing instances)>
#   IMAGE_SOURCES <files only in the image (hardware instances)>)
function(zuld_firmware_library name)
  cmake_parse_arguments(FW "" "" "SOURCES;HOST_SOURCES;IMAGE_SOURCES" ${ARGN})
  set(all)
  foreach(s ${FW_SOURCES} ${FW_HOST_SOURCES})
    list(APPEND all ${CMAKE_CURRENT_SOURCE_DIR}/${s})
  endforeach()
  add_library(${name} OBJECT ${all})
  target_include_directories(${name} PRIVATE ${ZULD_FIRMWARE_INCLUDES} ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${ZULD_FIRMWARE_HOST_FLAGS} ${ZULD_FIRMWARE_SANITIZE_FLAGS} ${ZULD_WARNINGS})
  if(FW_HOST_SOURCES)
    set_source_files_properties(${FW_HOST_SOURCES} PROPERTIES INCLUDE_DIRECTORIES "${ZULD_HOST_PORT_INCLUDES}")
  endif()
  set(img)
  foreach(s ${FW_SOURCES} ${FW_IMAGE_SOURCES})
    list(APPEND img ${CMAKE_CURRENT_SOURCE_DIR}/${s})
  endforeach()
  set_property(GLOBAL APPEND PROPERTY ZULD_FIRMWARE_LIBRARIES ${name})
  set(port)
  foreach(s ${FW_HOST_SOURCES})
    list(APPEND port ${CMAKE_CURRENT_SOURCE_DIR}/${s})
  endforeach()
  set_property(GLOBAL PROPERTY ZULD_HOST_SOURCES_${name} ${all})
  set_property(GLOBAL PROPERTY ZULD_HOST_PORT_SOURCES_${name} ${port})
  set_property(GLOBAL PROPERTY ZULD_IMAGE_SOURCES_${name} ${img})
  set_property(GLOBAL PROPERTY ZULD_IMAGE_DIR_${name} ${CMAKE_CURRENT_SOURCE_DIR})
endfunction()
