# The host module compiled by clang in a g++ build, for the compiler's access
# hooks (cmake/Firmware.cmake): the same sources, include paths and flags as
# the firmware libraries' host build, compiled and linked by custom commands
# into ZuldMovraSmm.so, target ZuldMovraSmm. The g++ objects of those
# libraries are still built (the test-only faulty module links them).
#
# zuld_clang_host_module(<output>)
function(zuld_clang_host_module output)
  string(TOUPPER "${CMAKE_BUILD_TYPE}" config)
  separate_arguments(build_flags UNIX_COMMAND "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${config}}")
  # DWARF 4: the valgrind that counts instructions (scripts/bench) reads no
  # later debug information.
  set(flags -std=c++20 ${build_flags} -gdwarf-4 ${ZULD_FIRMWARE_HOST_FLAGS} ${ZULD_FIRMWARE_CLANG_FLAGS}
            ${ZULD_ACCESS_HOOK_FLAGS} -DZULD_ACCESS_HOOKS=3 ${ZULD_WARNINGS} -Wno-unused-private-field)
  set(objects)
  get_property(libs GLOBAL PROPERTY ZULD_FIRMWARE_LIBRARIES)
  foreach(lib ${libs})
    get_property(sources GLOBAL PROPERTY ZULD_HOST_SOURCES_${lib})
    get_property(port GLOBAL PROPERTY ZULD_HOST_PORT_SOURCES_${lib})
    get_property(dir GLOBAL PROPERTY ZULD_IMAGE_DIR_${lib})
    set(includes)
    foreach(d ${ZULD_FIRMWARE_INCLUDES} ${dir})
      list(APPEND includes -I${d})
    endforeach()
    foreach(src ${sources})
      set(extra)
      if(src IN_LIST port)
        set(extra -I${ZULD_HOST_PORT_INCLUDES})
      endif()
      file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${src})
      set(obj ${CMAKE_CURRENT_BINARY_DIR}/ClangHostModule/${rel}.o)
      get_filename_component(obj_dir ${obj} DIRECTORY)
      # Ninja makes an output's folder itself; Make does not.
      add_custom_command(OUTPUT ${obj}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${obj_dir}
        COMMAND ${ZULD_HOST_MODULE_CLANG} ${flags} ${includes} ${extra} -MD -MF ${obj}.d -c ${src} -o ${obj}
        DEPENDS ${src}
        DEPFILE ${obj}.d
        COMMENT "Host module (clang): ${rel}"
        COMMAND_EXPAND_LISTS
        VERBATIM)
      list(APPEND objects ${obj})
    endforeach()
  endforeach()
  add_custom_command(OUTPUT ${output}
    COMMAND ${ZULD_HOST_MODULE_CLANG} -shared -nostdlib -Wl,-Bsymbolic -Wl,-z,now -Wl,-z,defs -o ${output} ${objects} -lgcc
    DEPENDS ${objects}
    COMMENT "Host module (clang): linking ${output}"
    COMMAND_EXPAND_LISTS
    VERBATIM)
  add_custom_target(ZuldMovraSmm ALL DEPENDS ${output})
  if(NOT TARGET ZuldModules)
    add_custom_target(ZuldModules)
  endif()
  add_dependencies(ZuldModules ZuldMovraSmm)
endfunction()
