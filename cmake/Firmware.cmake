# The host build of the firmware side: the firmware flags (FirmwareFlags.cmake)
# plus what a shared object the emulator loads needs. The same source lists
# also feed the PE32+ image (Image/), recorded in global properties.

include(${CMAKE_CURRENT_LIST_DIR}/FirmwareFlags.cmake)

# Unwind tables for every instruction: a fault or the watchdog's backstop
# stops the module anywhere, and the report walks its frames to name the
# functions that called it (clang leaves them out of freestanding code
# built without exceptions).
set(ZULD_FIRMWARE_HOST_FLAGS ${ZULD_FIRMWARE_FLAGS} -fPIC -fvisibility=default -fasynchronous-unwind-tables)

# The compiler's access hooks (Host/HostAccessLog.h), where clang builds the
# host module: a call with the address before each load and store, which the
# module's own hooks log. Clang emits them only beside a coverage kind: a
# fuzzing engine's (at its own level), else one flag per function.
# ZULD_ACCESS_HOOKS=OFF builds the module without them (the fault log then).
# g++ has no such hooks: a g++ build compiles the module with clang instead
# (cmake/ClangHostModule.cmake) where clang is installed, but for coverage,
# whose counters are g++'s.
option(ZULD_ACCESS_HOOKS "Build the host module with the compiler's load and store hooks" ON)

# Whether COMPILER takes the hook flags (clang gained trace-loads and
# trace-stores in version 12), asked once at configure time.
function(zuld_hooks_compile compiler result)
  if(DEFINED ${result})
    return()
  endif()
  execute_process(COMMAND ${compiler} ${ZULD_ACCESS_HOOK_FLAGS} -x c++ -c - -o ${CMAKE_BINARY_DIR}/hook-probe.o
                  INPUT_FILE /dev/null RESULT_VARIABLE code OUTPUT_QUIET ERROR_QUIET)
  file(REMOVE ${CMAKE_BINARY_DIR}/hook-probe.o)
  if(code EQUAL 0)
    set(${result} ON CACHE INTERNAL "")
  else()
    set(${result} OFF CACHE INTERNAL "")
  endif()
endfunction()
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
    zuld_hooks_compile(${CMAKE_CXX_COMPILER} ZULD_HOOKS_IN_COMPILER)
    if(ZULD_HOOKS_IN_COMPILER)
      set(ZULD_ACCESS_HOOK_KINDS 3) # HOST_ACCESS_LOAD | HOST_ACCESS_STORE
      list(APPEND ZULD_FIRMWARE_HOST_FLAGS ${ZULD_ACCESS_HOOK_FLAGS})
    else()
      message(STATUS "${CMAKE_CXX_COMPILER} has no load and store hooks: the module's accesses are logged from faults")
      set(ZULD_ACCESS_HOOK_FLAGS)
    endif()
  elseif(NOT ZULD_SANITIZE)
    find_program(ZULD_HOST_MODULE_CLANG NAMES clang++ clang++-14 clang++-15 clang++-16 clang++-17 clang++-18 clang++-19)
    if(ZULD_HOST_MODULE_CLANG)
      zuld_hooks_compile(${ZULD_HOST_MODULE_CLANG} ZULD_HOOKS_IN_HOST_CLANG)
      if(ZULD_HOOKS_IN_HOST_CLANG)
        set(ZULD_HOST_MODULE_BY_CLANG ON)
      else()
        message(STATUS "${ZULD_HOST_MODULE_CLANG} has no load and store hooks: the module is built by ${CMAKE_CXX_COMPILER}")
      endif()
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

# zuld_host_module(<name> [EXTRA_OBJECTS <object libraries>] [LINK_OPTIONS <options>])
#   A module the emulator loads: every firmware-side library's objects (plus
#   EXTRA_OBJECTS, which a test-only module uses to replace one function)
#   linked into a self-contained shared object. The shipped module and every
#   test-only variant link alike, so a coverage or sanitizer build of one
#   is a build of all.
function(zuld_host_module name)
  cmake_parse_arguments(MOD "" "" "EXTRA_OBJECTS;LINK_OPTIONS" ${ARGN})
  get_property(libs GLOBAL PROPERTY ZULD_FIRMWARE_LIBRARIES)
  set(objects)
  foreach(lib ${MOD_EXTRA_OBJECTS} ${libs})
    list(APPEND objects $<TARGET_OBJECTS:${lib}>)
  endforeach()
  add_library(${name} SHARED ${objects})
  set_target_properties(${name} PROPERTIES LINKER_LANGUAGE CXX PREFIX "" SUFFIX ".so")
  # Its own name as soname: a fuzz target that needs the module at load finds
  # it beside itself, wherever the two are copied.
  target_link_options(${name} PRIVATE -nostdlib -Wl,-Bsymbolic -Wl,-z,now -Wl,-soname,${name}.so ${MOD_LINK_OPTIONS})
  if(NOT ZULD_SANITIZE AND NOT ZULD_FUZZ AND NOT ZULD_COVERAGE)
    # Without sanitizer runtimes every symbol must resolve inside the module.
    target_link_options(${name} PRIVATE -Wl,-z,defs)
  endif()
  target_link_libraries(${name} PRIVATE gcc)
  if(ZULD_FUZZ_COVERAGE MATCHES "-fprofile-instr-generate")
    # The engine's coverage build: the module carries the profile runtime,
    # which writes its counts at exit through the process's C library.
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/Fuzz/ModuleProfile.cpp)
    target_link_options(${name} PRIVATE -fprofile-instr-generate)
    target_link_libraries(${name} PRIVATE ${ZULD_PROFILE_RUNTIME} c_nonshared)
  endif()
  if(ZULD_COVERAGE)
    # The module's own counters and writer; the C library it calls is the
    # emulator's, found when the module is opened. __gcov_dump is kept for
    # the emulator, which writes the counts out before it puts back the
    # module's data (counters included) for the next machine.
    target_link_libraries(${name} PRIVATE gcov)
    target_link_options(${name} PRIVATE -Wl,--undefined=__gcov_dump)
  endif()
  # Every module at once, for the short coverage build that proves they all
  # still link with counters.
  if(NOT TARGET ZuldModules)
    add_custom_target(ZuldModules)
  endif()
  add_dependencies(ZuldModules ${name})
endfunction()

# zuld_test_module(<name> <source> <symbol> [INCLUDES <dirs>])
#   Test only: the shipped objects with one mistake put back, by <source>'s
#   __wrap_<symbol> in front of <symbol> at link time. Neither the shipped
#   module nor the image links it; the tool's tests load it.
function(zuld_test_module name source symbol)
  cmake_parse_arguments(TM "" "" "INCLUDES" ${ARGN})
  add_library(${name}Wrapper OBJECT ${source})
  target_include_directories(${name}Wrapper PRIVATE ${ZULD_FIRMWARE_INCLUDES} ${TM_INCLUDES})
  target_compile_options(${name}Wrapper PRIVATE ${ZULD_FIRMWARE_HOST_FLAGS} ${ZULD_FIRMWARE_SANITIZE_FLAGS} ${ZULD_WARNINGS})
  zuld_host_module(${name} EXTRA_OBJECTS ${name}Wrapper LINK_OPTIONS -Wl,--wrap=${symbol})
  add_dependencies(TestTool ${name})
endfunction()
