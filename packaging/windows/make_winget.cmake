# The winget manifest of the installer this build made (after it was signed, when it was):
# the version, installer and pt-BR locale files in <output>/winget, the installer's address
# under RELEASE_BASE_URL and its SHA-256 in upper case, as winget's manifests write it.
#
#   cmake -DSETTINGS=<build>/packaging/settings.cmake [-DVERSION=...] [-DOUTPUT_DIR=...]
#         -P make_winget.cmake
include("${SETTINGS}")

set(installer_name "kestrun-launcher-setup-${VERSION}-x64.exe")
set(installer "${OUTPUT_DIR}/${installer_name}")
if(NOT EXISTS "${installer}")
  message(FATAL_ERROR "no installer at ${installer}")
endif()
if(NOT RELEASE_BASE_URL MATCHES "^https://[^ ]+[^/ ]$")
  message(FATAL_ERROR "KESTRUN_RELEASE_BASE_URL must be an https address without a final /")
endif()
file(SHA256 "${installer}" INSTALLER_SHA256)
string(TOUPPER "${INSTALLER_SHA256}" INSTALLER_SHA256)
set(INSTALLER_URL "${RELEASE_BASE_URL}/${installer_name}")

foreach(manifest IN ITEMS "" ".installer" ".locale.pt-BR")
  configure_file("${SOURCE_DIR}/winget/Ferrowick.KestrunLauncher${manifest}.yaml.in"
                 "${OUTPUT_DIR}/winget/Ferrowick.KestrunLauncher${manifest}.yaml" @ONLY)
endforeach()
