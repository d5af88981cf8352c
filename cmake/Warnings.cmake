# Warnings are errors for the project's own code, with g++ and with clang.
set(ZULD_WARNINGS -Wall -Wextra -Werror -Wshadow -Wno-unused-parameter)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  list(APPEND ZULD_WARNINGS -Wno-unused-private-field)
endif()
