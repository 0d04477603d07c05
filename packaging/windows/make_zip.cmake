# The portable form of the release: the (signed, when the build signs) program and LEIA-ME.txt,
# whose section on code signing says what this build did, in one zip.
#
#   cmake -DSETTINGS=<build>/packaging/settings.cmake [-DVERSION=...] [-DPROGRAM=...]
#         [-DSTATE=...] [-DOUTPUT_DIR=...] [-DWORK_DIR=...] -P make_zip.cmake
include("${SETTINGS}")
include("${CMAKE_CURRENT_LIST_DIR}/signing.cmake")

kestrun_load_signing_state("${STATE}")
if(KESTRUN_SIGNING)
  file(READ "${SOURCE_DIR}/LEIA-ME.signed.txt" KESTRUN_SIGNATURE_TEXT)
else()
  file(READ "${SOURCE_DIR}/LEIA-ME.unsigned.txt" KESTRUN_SIGNATURE_TEXT)
endif()
string(STRIP "${KESTRUN_SIGNATURE_TEXT}" KESTRUN_SIGNATURE_TEXT)
set(KESTRUN_VERSION "${VERSION}")
set(KESTRUN_ACCOUNT_URL "${ACCOUNT_URL}")

set(staging "${WORK_DIR}/zip")
file(REMOVE_RECURSE "${staging}")
file(MAKE_DIRECTORY "${staging}")
# CR LF on every line, those of the signing section included (configure_file would convert
# only the template's own lines).
configure_file("${SOURCE_DIR}/LEIA-ME.txt.in" "${staging}/LEIA-ME.lf" @ONLY NEWLINE_STYLE LF)
file(READ "${staging}/LEIA-ME.lf" readme)
string(REPLACE "\r" "" readme "${readme}")
string(REPLACE "\n" "\r\n" readme "${readme}")
file(WRITE "${staging}/LEIA-ME.txt" "${readme}")
file(REMOVE "${staging}/LEIA-ME.lf")
file(COPY_FILE "${PROGRAM}" "${staging}/kestrun-launcher.exe")

set(zip "${OUTPUT_DIR}/kestrun-launcher-${VERSION}-windows-x64.zip")
file(REMOVE "${zip}.new")
execute_process(
  COMMAND "${CMAKE_COMMAND}" -E tar cf "${zip}.new" --format=zip -- kestrun-launcher.exe LEIA-ME.txt
  WORKING_DIRECTORY "${staging}"
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE "${zip}.new")
  message(FATAL_ERROR "packing ${zip} failed")
endif()
file(RENAME "${zip}.new" "${zip}")
file(COPY_FILE "${staging}/LEIA-ME.txt" "${WORK_DIR}/LEIA-ME.txt")
