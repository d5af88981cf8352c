# Firmware-side libraries are compiled freestanding: no C or C++ library
# header can be found (-nostdinc), exceptions and RTTI are off, so a file that
# includes <vector> or throws does not build. The same source lists also feed
# the PE32+ image build (Image/), recorded in global properties.

set(ZULD_FIRMWARE_INCLUDES
  ${PROJECT_SOURCE_DIR}/FirmwareKit/Include
  ${PROJECT_SOURCE_DIR}/Include)

set(ZULD_FIRMWARE_FLAGS
  -ffreestanding -nostdinc -fno-exceptions -fno-rtti -fno-threadsafe-statics
  -fno-stack-protector -fno-builtin -fno-common -fPIC -fvisibility=default
  -ffile-prefix-map=${PROJECT_SOURCE_DIR}/=)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  list(APPEND ZULD_FIRMWARE_FLAGS -Werror=global-constructors -Wno-gnu-zero-variadic-macro-arguments)
endif()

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
  target_compile_options(${name} PRIVATE ${ZULD_FIRMWARE_FLAGS} ${ZULD_FIRMWARE_SANITIZE_FLAGS} ${ZULD_WARNINGS})
  set(img)
  foreach(s ${FW_SOURCES} ${FW_IMAGE_SOURCES})
    list(APPEND img ${CMAKE_CURRENT_SOURCE_DIR}/${s})
  endforeach()
  set_property(GLOBAL APPEND PROPERTY ZULD_FIRMWARE_LIBRARIES ${name})
  set_property(GLOBAL PROPERTY ZULD_IMAGE_SOURCES_${name} ${img})
  set_property(GLOBAL PROPERTY ZULD_IMAGE_INCLUDES_${name} ${ZULD_FIRMWARE_INCLUDES} ${CMAKE_CURRENT_SOURCE_DIR})
endfunction()
