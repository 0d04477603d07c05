# Signs one file in place as the signing state says (nothing when it says off): the program
# after each link, the uninstaller from makensis (!uninstfinalize), and the installer.
#
#   cmake -DSETTINGS=<build>/packaging/settings.cmake -DFILE=PROGRAM [-DSTATE=FILE]
#         -P sign_file.cmake
include("${SETTINGS}")
include("${CMAKE_CURRENT_LIST_DIR}/signing.cmake")
kestrun_sign_file("${STATE}" "${FILE}" "${PRODUCT_NAME}" "${ACCOUNT_URL}")
