# clang for x86-64 UEFI: PE/COFF objects for the Microsoft x64 ABI, to be
# linked by lld-link, with nothing from the host (no headers, no libraries).
# ZULD_IMAGE_CLANG names the compiler.
#
# clang for this target defines _MSC_VER, so CMake takes it for one that
# simulates MSVC and leaves its options to a Windows platform module, which
# would add a C runtime; a bare platform with the two options it would have
# set (the target, dependency files) gives exactly the compile lines we ask for.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

if(ZULD_IMAGE_CLANG)
  set(CMAKE_CXX_COMPILER ${ZULD_IMAGE_CLANG})
endif()
set(CMAKE_CXX_COMPILER_TARGET x86_64-unknown-windows)
set(CMAKE_CXX_COMPILE_OPTIONS_TARGET "--target=")
set(CMAKE_DEPFILE_FLAGS_CXX "-MD -MT <DEP_TARGET> -MF <DEP_FILE>")

# Nothing links against a C library: the compiler checks stop at an archive.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
