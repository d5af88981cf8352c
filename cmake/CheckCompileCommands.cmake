# Checks that COMPILE_COMMANDS compiles SOURCE twice: for the host module
# (-fPIC) and for the image (--target=x86_64-unknown-windows, -mno-red-zone),
# each entry with its real command line.
#   cmake -DCOMPILE_COMMANDS=<file> -DSOURCE=<file> -P CheckCompileCommands.cmake
file(READ ${COMPILE_COMMANDS} commands)
string(JSON count LENGTH "${commands}")
set(host FALSE)
set(image FALSE)
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  string(JSON file GET "${commands}" ${i} file)
  if(file STREQUAL SOURCE)
    string(JSON command GET "${commands}" ${i} command)
    if(command MATCHES " --target=x86_64-unknown-windows " AND command MATCHES " -mno-red-zone ")
      set(image TRUE)
    elseif(command MATCHES " -fPIC ")
      set(host TRUE)
    endif()
  endif()
endforeach()
if(NOT host OR NOT image)
  message(FATAL_ERROR "${COMPILE_COMMANDS} (${count} entries) lacks a compile of ${SOURCE}:"
                      " for the host ${host}, for the image ${image}")
endif()
message(STATUS "${SOURCE}: compiled for the host and for the image (${count} entries)")
