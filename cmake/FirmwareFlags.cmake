# The firmware side's language, the one set both builds of it compile with:
# the host module the emulator loads (cmake/Firmware.cmake) and the PE32+
# image (Image/, its own project). Each adds only what its target needs.
#
# Freestanding C++: no C or C++ library header can be found (-nostdinc),
# exceptions and RTTI are off, statics are not guarded, and the compiler may
# call nothing behind our back (builtins, stack cookies), so a firmware file
# that includes <vector> or throws does not build. Paths in the objects are
# relative to the source tree.

get_filename_component(ZULD_SOURCE_ROOT ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)

set(ZULD_FIRMWARE_INCLUDES
  ${ZULD_SOURCE_ROOT}/FirmwareKit/Include
  ${ZULD_SOURCE_ROOT}/Include)

set(ZULD_FIRMWARE_FLAGS
  -ffreestanding -nostdinc -fno-builtin -fno-common -fno-stack-protector
  -fno-exceptions -fno-rtti -fno-threadsafe-statics
  -ffile-prefix-map=${ZULD_SOURCE_ROOT}/=)
# Neither build has start-up code that would run a dynamic initialiser.
set(ZULD_FIRMWARE_CLANG_FLAGS -Werror=global-constructors -Wno-gnu-zero-variadic-macro-arguments)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  list(APPEND ZULD_FIRMWARE_FLAGS ${ZULD_FIRMWARE_CLANG_FLAGS})
endif()
