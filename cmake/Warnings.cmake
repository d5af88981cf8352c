# Warnings for the project's own code, with g++ and with clang. They are
# errors where the compilers are known (the presets, so CI); a plain build, as
# a packager runs it with whatever compiler the machine has, only reports them.
option(ZULD_WARNINGS_AS_ERRORS "Treat warnings in the project's own code as errors" OFF)
set(ZULD_WARNINGS -Wall -Wextra -Wshadow -Wno-unused-parameter)
if(ZULD_WARNINGS_AS_ERRORS)
  list(APPEND ZULD_WARNINGS -Werror)
endif()
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  list(APPEND ZULD_WARNINGS -Wno-unused-private-field)
endif()
