# Run by every build before the program is linked: writes the signing state (signing.cmake)
# from the build's environment, touching the file only when its text changes, and says in
# one line when the artefacts will be unsigned.
#
#   cmake -DSETTINGS=<build>/packaging/settings.cmake [-DSTATE=FILE] -P signing_state.cmake
include("${SETTINGS}")
include("${CMAKE_CURRENT_LIST_DIR}/signing.cmake")

kestrun_signing_state_from_environment(text)
set(previous "")
if(EXISTS "${STATE}")
  file(READ "${STATE}" previous)
endif()
if(NOT previous STREQUAL text)
  file(WRITE "${STATE}.new" "${text}")
  file(RENAME "${STATE}.new" "${STATE}")
endif()
if(text STREQUAL "signing=off\n")
  message(NOTICE "kestrun: no signing key (KESTRUN_SIGN_PFX): kestrun-launcher.exe, the "
                 "uninstaller and the installer are unsigned")
endif()
