# Delay-loaded system DLLs for the Windows build.
#
# A program started from a downloads folder loads every statically imported DLL that is not
# one of Windows' known DLLs from that folder first, where a file of the same name may have
# been planted. So the system DLLs beyond the known ones are delay-loaded instead: their
# functions are reached through thunks that load the DLL on the first call, and the
# delay-load hook of kestrun_unified/platform/system_libraries_win.cpp loads it from the
# system folder alone. GNU ld has no /DELAYLOAD; dlltool makes a delay-import library from a
# module definition, which is written here from the toolchain's import library (every
# function it exports).
#
# kestrun_delay_loaded(NAME DLL): the interface library kestrun_delay_NAME links the
# functions of lib<NAME>.a as delay-loaded imports of DLL.
function(kestrun_delay_loaded name dll)
  find_library(KESTRUN_IMPORT_${name}_LIBRARY NAMES lib${name}.a REQUIRED)
  set(import_library "${KESTRUN_IMPORT_${name}_LIBRARY}")
  set(folder "${PROJECT_BINARY_DIR}/delay-load")
  set(definition "${folder}/${name}.def")
  set(library "${folder}/lib${name}_delay.a")
  execute_process(COMMAND "${CMAKE_NM}" -g --defined-only "${import_library}"
                  OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)
  # Functions have a thunk (T) besides their import address (I); data exports have none and
  # cannot be delay-loaded.
  string(REGEX MATCHALL "[0-9a-fA-F]+ T [A-Za-z_][A-Za-z0-9_@?$]*" thunks "${symbols}")
  set(exports "")
  foreach(thunk IN LISTS thunks)
    string(REGEX REPLACE "^[0-9a-fA-F]+ T " "" function "${thunk}")
    list(APPEND exports "${function}")
  endforeach()
  list(REMOVE_DUPLICATES exports)
  list(SORT exports)
  if(NOT exports)
    message(FATAL_ERROR "no function found in ${import_library}")
  endif()
  list(JOIN exports "\n" lines)
  file(MAKE_DIRECTORY "${folder}")
  file(WRITE "${definition}" "LIBRARY ${dll}\nEXPORTS\n${lines}\n")
  execute_process(COMMAND "${CMAKE_DLLTOOL}" --def "${definition}" --dllname "${dll}"
                          --output-delaylib "${library}"
                  COMMAND_ERROR_IS_FATAL ANY)
  add_library(kestrun_delay_${name} INTERFACE)
  target_link_libraries(kestrun_delay_${name} INTERFACE "${library}")
endfunction()
