// Fixed settings of the build: the launcher's version and the service origin.
#pragma once

#include <string>
#include <string_view>

#include "kestrun_build_config.h"

namespace kestrun_unified {

inline constexpr std::string_view VERSION = "1.7.0";
static_assert(VERSION == std::string_view(KESTRUN_VERSION_TEXT),
              "the version of CMakeLists.txt and VERSION agree");

// The service host is a build setting (CMake: KESTRUN_SERVICE_HOST); it is never read at
// run time.
inline constexpr std::string_view SERVICE_HOST = KESTRUN_SERVICE_HOST_TEXT;

// True when this build is the packaged release executable.
inline constexpr bool FROZEN = KESTRUN_FROZEN != 0;

// True when the development test seams are compiled in (never in a release build).
inline constexpr bool DEV_SEAMS = KESTRUN_DEV_SEAMS != 0;

// The service origin: "https://" and the service host, no path and no port.
inline const std::string API = std::string("https://") + std::string(SERVICE_HOST);
inline const std::string CATALOG_URL = API + "/kestrun-servers.json";
inline const std::string ACCOUNT_URL = API + "/kestrun";

}  // namespace kestrun_unified
