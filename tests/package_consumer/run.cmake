# Configures, builds and runs the consumer against an installed package, once
# through find_package and once through pkg-config.
set(flags "")
if(SANITIZE)
  set(flags "-fsanitize=address,undefined")
endif()
file(REMOVE_RECURSE ${BINARY_DIR})
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${BINARY_DIR}
    -DCMAKE_PREFIX_PATH=${PREFIX} -DCMAKE_C_COMPILER=${C_COMPILER}
    -DCMAKE_C_FLAGS=${flags} -DCMAKE_EXE_LINKER_FLAGS=${flags}
    -DCMAKE_BUILD_RPATH=${PREFIX}/lib
  RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "configuring the consumer failed")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BINARY_DIR} RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "building the consumer failed")
endif()
execute_process(COMMAND ${BINARY_DIR}/consumer RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "the consumer failed: ${rc}")
endif()

find_program(PKG_CONFIG pkg-config)
if(PKG_CONFIG)
  file(GLOB_RECURSE pc_files ${PREFIX}/*/norvane-tarnel.pc)
  list(GET pc_files 0 pc_file)
  get_filename_component(pc_dir ${pc_file} DIRECTORY)
  set(ENV{PKG_CONFIG_PATH} ${pc_dir})
  execute_process(COMMAND ${PKG_CONFIG} --cflags --libs norvane-tarnel
    OUTPUT_VARIABLE pc_flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
  if(rc)
    message(FATAL_ERROR "pkg-config does not know norvane-tarnel")
  endif()
  separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
  string(REGEX MATCH "-L([^ ;]+)" _ "${pc_flags}")
  set(libdir ${CMAKE_MATCH_1})
  separate_arguments(extra UNIX_COMMAND "${flags}")
  execute_process(COMMAND ${C_COMPILER} ${extra} ${SOURCE_DIR}/consumer.c ${pc_flags} -Wl,-rpath,${libdir}
      -o ${BINARY_DIR}/consumer_pc
    RESULT_VARIABLE rc)
  if(rc)
    message(FATAL_ERROR "building the consumer with pkg-config flags failed")
  endif()
  execute_process(COMMAND ${BINARY_DIR}/consumer_pc RESULT_VARIABLE rc)
  if(rc)
    message(FATAL_ERROR "the pkg-config consumer failed: ${rc}")
  endif()
endif()
