# Cross-build for 64-bit Windows with Debian's mingw-w64 (GCC 12, POSIX threads model).
#
# Only the mingw side is searched: the toolchain's own sysroot and the folder of Windows
# dependencies that scripts/setup.sh builds (GoogleTest and utf8proc from Debian's sources,
# and RapidJSON's headers alone). None of the host's libraries or headers (OpenSSL, libcurl,
# ISA-L, Qt, /usr/include) can reach this build.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_VERSION 10.0)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KESTRUN_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KESTRUN_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KESTRUN_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${KESTRUN_MINGW_TRIPLET}-windres)

# The Windows dependencies' folder (scripts/setup.sh windows); the variable is handed on to
# try_compile projects so that they search the same places.
if(NOT KESTRUN_WINDOWS_DEPS)
  get_filename_component(KESTRUN_WINDOWS_DEPS "${CMAKE_CURRENT_LIST_DIR}/../../build/windows-deps"
                         ABSOLUTE)
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KESTRUN_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH "/usr/${KESTRUN_MINGW_TRIPLET}" "${KESTRUN_WINDOWS_DEPS}/prefix"
                         "${KESTRUN_WINDOWS_DEPS}/rapidjson")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Never the host's system folders, even where a module adds them itself.
set(CMAKE_IGNORE_PREFIX_PATH /usr /usr/local)

# pkg-config sees only the Windows dependencies' .pc files.
set(ENV{PKG_CONFIG_LIBDIR} "${KESTRUN_WINDOWS_DEPS}/prefix/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Test programs run under Wine through a small wrapper (one prefix, one wineserver).
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/../../tests/windows/wine-run.sh")
