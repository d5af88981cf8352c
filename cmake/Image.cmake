# The PE32+ image ZuldMovraSmm.efi, from the firmware-side sources only, and
# the images broken on purpose that prove its checker. They are built by their
# own project, Image/, with clang for x86-64 UEFI and lld-link; this build
# configures it when it configures, runs its build on every build (a header
# edit rebuilds the image), merges its compile commands into this build's
# compile_commands.json, prints what the image costs, and runs ZuldImageCheck
# on what it links.

find_program(ZULD_IMAGE_CLANG NAMES clang clang-14 clang-15 clang-16 clang-17 clang-18 clang-19)
find_program(ZULD_IMAGE_LLD_LINK NAMES lld-link lld-link-14 lld-link-15 lld-link-16 lld-link-17 lld-link-18 lld-link-19)
foreach(tool ZULD_IMAGE_CLANG ZULD_IMAGE_LLD_LINK)
  if(NOT ${tool})
    message(FATAL_ERROR
      "The firmware image needs clang and lld-link; ${tool} was not found.\n"
      "Install them with:  apt-get install clang lld\n"
      "or configure with -DZULD_IMAGE=OFF to build without the image.")
  endif()
endforeach()

set(ZULD_IMAGE_BINARY_DIR ${CMAKE_BINARY_DIR}/Image)

# What the image project is handed: rewritten only when it changes, which
# makes that project configure itself again on the next build.
get_property(image_libraries GLOBAL PROPERTY ZULD_FIRMWARE_LIBRARIES)
set(image_inputs "set(ZULD_WARNINGS_AS_ERRORS ${ZULD_WARNINGS_AS_ERRORS})
set(ZULD_IMAGE_LLD_LINK \"${ZULD_IMAGE_LLD_LINK}\")
set(ZULD_IMAGE_LIBRARIES ${image_libraries})
")
foreach(lib ${image_libraries})
  get_property(sources GLOBAL PROPERTY ZULD_IMAGE_SOURCES_${lib})
  get_property(dir GLOBAL PROPERTY ZULD_IMAGE_DIR_${lib})
  string(APPEND image_inputs "set(ZULD_IMAGE_SOURCES_${lib} \"${sources}\")\nset(ZULD_IMAGE_DIR_${lib} \"${dir}\")\n")
endforeach()
file(CONFIGURE OUTPUT ${ZULD_IMAGE_BINARY_DIR}/Inputs.cmake CONTENT "${image_inputs}" @ONLY)

set(image_project
  ${CMAKE_COMMAND}
  -DSOURCE_DIR=${PROJECT_SOURCE_DIR}/Image
  -DBINARY_DIR=${ZULD_IMAGE_BINARY_DIR}
  -DGENERATOR=${CMAKE_GENERATOR}
  -DMAKE_PROGRAM=${CMAKE_MAKE_PROGRAM}
  -DCLANG=${ZULD_IMAGE_CLANG}
  -DINPUTS=${ZULD_IMAGE_BINARY_DIR}/Inputs.cmake
  -DCOMPILE_COMMANDS=${CMAKE_BINARY_DIR}/compile_commands.json)
message(STATUS "Configuring the image project in ${ZULD_IMAGE_BINARY_DIR}")
execute_process(COMMAND ${image_project} -DSTEP=configure -P ${CMAKE_CURRENT_LIST_DIR}/ImageProject.cmake
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "The image project did not configure")
endif()
# A changed list of broken images reaches this build's tests at once.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/Image/CMakeLists.txt ${PROJECT_SOURCE_DIR}/Image/Fixture/CMakeLists.txt)
# ZULD_IMAGE_FILE, ZULD_IMAGE_MAP, ZULD_IMAGE_FIXTURE_DIR, ZULD_IMAGE_FIXTURES,
# ZULD_IMAGE_FIXTURE_EXPECT, ZULD_IMAGE_REJECTED_TARGET.
include(${ZULD_IMAGE_BINARY_DIR}/Outputs.cmake)

set(image_outputs ${ZULD_IMAGE_FILE} ${ZULD_IMAGE_MAP})
foreach(name ${ZULD_IMAGE_FIXTURES})
  list(APPEND image_outputs ${ZULD_IMAGE_FIXTURE_DIR}/${name}.efi ${ZULD_IMAGE_FIXTURE_DIR}/${name}.map)
endforeach()
if(CMAKE_GENERATOR MATCHES "Makefiles")
  # A sub-make, which shares this make's job slots.
  set(image_build $(MAKE) -C ${ZULD_IMAGE_BINARY_DIR})
else()
  set(image_build ${CMAKE_COMMAND} --build ${ZULD_IMAGE_BINARY_DIR})
endif()
add_custom_target(ZuldMovraSmmImage ALL
  COMMAND ${image_project} -DSTEP=prepare -P ${CMAKE_CURRENT_LIST_DIR}/ImageProject.cmake
  COMMAND ${image_build}
  COMMAND ${image_project} -DSTEP=merge -P ${CMAKE_CURRENT_LIST_DIR}/ImageProject.cmake
  BYPRODUCTS ${image_outputs}
  COMMENT "Image: building ZuldMovraSmm.efi and the broken images in ${ZULD_IMAGE_BINARY_DIR}"
  USES_TERMINAL
  VERBATIM)

# What the module costs in SMRAM, section by section, each time it is linked.
set(image_sizes_stamp ${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/ZuldMovraSmm.sizes)
add_custom_command(OUTPUT ${image_sizes_stamp}
  COMMAND ZuldImageCheck --sizes ${ZULD_IMAGE_FILE}
  COMMAND ${CMAKE_COMMAND} -E touch ${image_sizes_stamp}
  DEPENDS ${ZULD_IMAGE_FILE} ZuldImageCheck
  COMMENT "Image: ZuldMovraSmm.efi"
  VERBATIM)
add_custom_target(ZuldMovraSmmImageSizes ALL DEPENDS ${image_sizes_stamp})
add_dependencies(ZuldMovraSmmImageSizes ZuldMovraSmmImage)

add_test(NAME Image.ZuldMovraSmm
  COMMAND ZuldImageCheck --map ${ZULD_IMAGE_MAP} ${ZULD_IMAGE_FILE})
# Without its map the image names its entry in its own symbol table.
add_test(NAME Image.ZuldMovraSmm.WithoutMap
  COMMAND ZuldImageCheck ${ZULD_IMAGE_FILE})
add_test(NAME Image.Check.Help COMMAND ZuldImageCheck --help)
add_test(NAME Image.Check.Version COMMAND ZuldImageCheck --version)
set_tests_properties(Image.Check.Version PROPERTIES PASS_REGULAR_EXPRESSION "^ZuldImageCheck [0-9]+\\.[0-9]+\\.[0-9]+ \\([0-9]+ image rules\\)\n$")
# What cannot be an image or a map is refused before it is read whole, with
# the file and the reason: exit 1, and the message says which.
foreach(row "Folder;${CMAKE_CURRENT_BINARY_DIR};the image .*: is a folder, not an image file"
            "Zero;/dev/zero;the image /dev/zero: is larger than the 8 MiB an image file may be"
            "ZeroMap;--map;/dev/zero;${ZULD_IMAGE_FILE};the link map /dev/zero: is larger than the 4 MiB a link map may be")
  list(POP_FRONT row name)
  list(POP_BACK row message)
  add_test(NAME Image.Check.Unreadable.${name} COMMAND ${CMAKE_COMMAND} -DCOMMAND=$<TARGET_FILE:ZuldImageCheck> "-DARGUMENTS=${row}"
           -DEXIT=1 "-DMESSAGE=${message}" -P ${CMAKE_CURRENT_LIST_DIR}/CheckExit.cmake)
endforeach()

# A usage error: exit 1 and one line.
add_test(NAME Image.Check.UsageError COMMAND ${CMAKE_COMMAND} -DCOMMAND=$<TARGET_FILE:ZuldImageCheck> "-DARGUMENTS=--expect-fail;no-such-rule;x"
         -DEXIT=1 "-DMESSAGE=^ZuldImageCheck: --expect-fail: no-such-rule not in [^\n]*\n$" -P ${CMAKE_CURRENT_LIST_DIR}/CheckExit.cmake)

foreach(name expect IN ZIP_LISTS ZULD_IMAGE_FIXTURES ZULD_IMAGE_FIXTURE_EXPECT)
  if(expect STREQUAL "none")
    set(expect_fail)
  else()
    set(expect_fail --expect-fail ${expect})
  endif()
  add_test(NAME Image.Fixture.${name}
    COMMAND ZuldImageCheck ${expect_fail} --map ${ZULD_IMAGE_FIXTURE_DIR}/${name}.map
            ${ZULD_IMAGE_FIXTURE_DIR}/${name}.efi)
endforeach()

# An independent PE parser's verdict on the image and every fixture, and on
# variants of the image patched here, each of which the checker and the
# loader must refuse for its rule.
set(image_fixture_files)
foreach(name ${ZULD_IMAGE_FIXTURES})
  list(APPEND image_fixture_files ${ZULD_IMAGE_FIXTURE_DIR}/${name}.efi)
endforeach()
add_test(NAME Image.PeCrossCheck
  COMMAND /usr/bin/python3 ${PROJECT_SOURCE_DIR}/Test/Image/PeCrossCheck.py --checker $<TARGET_FILE:ZuldImageCheck>
          --emulator $<TARGET_FILE:ZuldSmmEmulator> ${ZULD_IMAGE_FILE} ${image_fixture_files})

# The image's compile flags stop a dynamic initialiser before the checker has to.
add_test(NAME Image.Flags.RejectGlobalConstructor
  COMMAND ${CMAKE_COMMAND} --build ${ZULD_IMAGE_BINARY_DIR} --target ${ZULD_IMAGE_REJECTED_TARGET})
set_tests_properties(Image.Flags.RejectGlobalConstructor PROPERTIES
  PASS_REGULAR_EXPRESSION "requires a global constructor")

# An editor finds the image's objects in compile_commands.json, next to the
# host build's compile of the same file.
add_test(NAME Image.CompileCommands
  COMMAND ${CMAKE_COMMAND} -DCOMPILE_COMMANDS=${CMAKE_BINARY_DIR}/compile_commands.json
          -DSOURCE=${PROJECT_SOURCE_DIR}/Feature/ZuldMovraSmm/ZuldMovraSmm.cpp
          -P ${CMAKE_CURRENT_LIST_DIR}/CheckCompileCommands.cmake)
