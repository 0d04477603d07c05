# The per-user installer: makensis on installer.nsi with this build's program, version and
# icon. When the signing state says so, makensis has the uninstaller signed before it packs
# it (!uninstfinalize running sign_file.cmake) and the installer is signed after makensis;
# the result replaces the installer in one rename.
#
#   cmake -DSETTINGS=<build>/packaging/settings.cmake [-DVERSION=...] [-DPROGRAM=...]
#         [-DSTATE=...] [-DOUTPUT_DIR=...] -P make_installer.cmake
include("${SETTINGS}")
include("${CMAKE_CURRENT_LIST_DIR}/signing.cmake")

if(NOT VERSION MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+$")
  message(FATAL_ERROR "the installer's version must be three numbers, not \"${VERSION}\"")
endif()
set(installer "${OUTPUT_DIR}/kestrun-launcher-setup-${VERSION}-x64.exe")
set(made "${installer}.new")
file(REMOVE "${made}")

set(defines "-DVERSION=${VERSION}" "-DPROGRAM=${PROGRAM}" "-DICON=${ICON}" "-DOUTFILE=${made}"
            "-DACCOUNT_URL=${ACCOUNT_URL}")
kestrun_load_signing_state("${STATE}")
if(KESTRUN_SIGNING)
  # makensis hands this command to the shell, with "%1" replaced by the uninstaller's file.
  set(sign_script "${CMAKE_CURRENT_LIST_DIR}/sign_file.cmake")
  foreach(path IN ITEMS "${CMAKE_COMMAND}" "${SETTINGS}" "${STATE}" "${sign_script}")
    if(path MATCHES "[\"'`$\\\\]")
      message(FATAL_ERROR "cannot pass ${path} to makensis's shell: it holds a quote, $ or \\")
    endif()
  endforeach()
  list(APPEND defines
       "-DSIGN_UNINSTALLER=\"${CMAKE_COMMAND}\" \"-DSETTINGS=${SETTINGS}\" \"-DSTATE=${STATE}\" \"-DFILE=%1\" -P \"${sign_script}\"")
endif()

execute_process(
  COMMAND "${MAKENSIS}" -V2 -WX -INPUTCHARSET UTF8 ${defines} "${CMAKE_CURRENT_LIST_DIR}/installer.nsi"
  RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT EXISTS "${made}")
  file(REMOVE "${made}")
  message(FATAL_ERROR "makensis failed (${status})")
endif()
kestrun_sign_file("${STATE}" "${made}" "${PRODUCT_NAME}" "${ACCOUNT_URL}")
file(RENAME "${made}" "${installer}")
