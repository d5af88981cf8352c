# Runs the steps of the image project (Image/) for the main build
# (cmake/Image.cmake), which builds it in between with its own generator:
#   cmake -DSTEP=<step> -DSOURCE_DIR=... -DBINARY_DIR=... -DGENERATOR=... -DMAKE_PROGRAM=...
#         -DCLANG=... -DINPUTS=... -DCOMPILE_COMMANDS=... -P ImageProject.cmake
# configure: configures it, at the main build's configure time.
# prepare: configures it if it has no cache (its build directory was removed);
#   otherwise its own build configures it again when its inputs change.
# merge: merges its compile commands into the main build's COMPILE_COMMANDS.

function(zuld_configure_image)
  # Flags in the environment (a packager's CXXFLAGS, say) are for host code,
  # never for the image.
  unset(ENV{CXXFLAGS})
  unset(ENV{LDFLAGS})
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${BINARY_DIR} -G ${GENERATOR}
            -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM} --toolchain ${SOURCE_DIR}/Toolchain.cmake
            -DZULD_IMAGE_CLANG=${CLANG} -DZULD_IMAGE_INPUTS=${INPUTS}
    RESULT_VARIABLE result
    OUTPUT_VARIABLE output
    ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "The image project (${SOURCE_DIR}) did not configure in ${BINARY_DIR}:\n${output}")
  endif()
endfunction()

# The entries between the brackets of a JSON array, as text.
function(zuld_json_array_body text out)
  string(STRIP "${text}" text)
  string(LENGTH "${text}" length)
  string(SUBSTRING "${text}" 0 1 first)
  math(EXPR last_at "${length} - 1")
  string(SUBSTRING "${text}" ${last_at} 1 last)
  if(NOT first STREQUAL "[" OR NOT last STREQUAL "]")
    message(FATAL_ERROR "not a JSON array")
  endif()
  math(EXPR body_length "${length} - 2")
  string(SUBSTRING "${text}" 1 ${body_length} body)
  string(STRIP "${body}" body)
  set(${out} "${body}" PARENT_SCOPE)
endfunction()

# The main build's entries, then the image's. CMake rewrites COMPILE_COMMANDS
# whenever the main build configures; what it wrote last is kept beside the
# image project, so that merging again (the file being our own merge) starts
# from it and adds the image's entries once.
function(zuld_merge_compile_commands)
  if(NOT EXISTS ${COMPILE_COMMANDS})
    return() # a generator that writes none
  endif()
  set(kept ${BINARY_DIR}/compile_commands.main.json)
  set(merged_hash_file ${BINARY_DIR}/compile_commands.merged.sha256)
  file(READ ${COMPILE_COMMANDS} current)
  string(SHA256 current_hash "${current}")
  set(main "${current}")
  if(EXISTS ${merged_hash_file} AND EXISTS ${kept})
    file(READ ${merged_hash_file} merged_hash)
    if(merged_hash STREQUAL current_hash)
      file(READ ${kept} main)
    endif()
  endif()
  if(main STREQUAL current)
    file(WRITE ${kept} "${main}")
  endif()
  file(READ ${BINARY_DIR}/compile_commands.json image)
  zuld_json_array_body("${main}" main_body)
  zuld_json_array_body("${image}" image_body)
  set(bodies)
  foreach(body main_body image_body)
    if(NOT "${${body}}" STREQUAL "")
      if(NOT "${bodies}" STREQUAL "")
        string(APPEND bodies ",\n")
      endif()
      string(APPEND bodies "${${body}}")
    endif()
  endforeach()
  set(merged "[\n${bodies}\n]\n")
  string(JSON entries ERROR_VARIABLE error LENGTH "${merged}")
  if(error)
    message(FATAL_ERROR "merging ${BINARY_DIR}/compile_commands.json into ${COMPILE_COMMANDS}: ${error}")
  endif()
  if(NOT merged STREQUAL current)
    file(WRITE ${COMPILE_COMMANDS} "${merged}")
  endif()
  string(SHA256 merged_hash "${merged}")
  file(WRITE ${merged_hash_file} "${merged_hash}")
endfunction()

if(STEP STREQUAL "configure")
  zuld_configure_image()
elseif(STEP STREQUAL "prepare")
  if(NOT EXISTS ${BINARY_DIR}/CMakeCache.txt)
    zuld_configure_image()
  endif()
elseif(STEP STREQUAL "merge")
  zuld_merge_compile_commands()
else()
  message(FATAL_ERROR "STEP must be configure, prepare or merge")
endif()
