// The proxy that the environment variables name for an HTTPS request, read the way libcurl
// reads them on Linux, so that a user's proxy settings mean the same on both platforms.
// The Windows transport asks this first and turns to the system's Internet settings only
// when the environment says nothing. Portable and free of system calls, for the tests.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kestrun_unified::platform {

// Reads one environment variable; nullopt when it is unset.
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;

struct EnvironmentProxy {
  enum class Kind {
    unset,   // no variable names a proxy for this host: the system's settings decide
    direct,  // no_proxy names the host: connect directly
    proxy,   // through the proxy below
  };
  Kind kind = Kind::unset;
  // Lower-case scheme as written ("http" when none is), host (an IPv6 address keeps its
  // brackets) and port (1080 unless given, 443 for "https"), as libcurl takes them.
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;
};

// The proxy for an HTTPS request to `host`:
// - "no_proxy", else "NO_PROXY": a list separated by commas or spaces; "*" alone matches
//   every host, an entry matches the host itself and every name below it ("example.org"
//   and ".example.org" both match "a.example.org"), letter case aside; a trailing dot of
//   the host is ignored. A match means a direct connection.
// - otherwise "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", the first one set and
//   not empty: "[scheme://][user[:password]@]host[:port][/...]". Credentials are dropped:
//   the launcher never answers a proxy's request for authentication. A value that cannot be
//   read as such an address still counts as a proxy, with an empty host, so that the
//   request fails instead of going out directly.
EnvironmentProxy proxy_from_environment(std::string_view host, const EnvironmentLookup& lookup);

}  // namespace kestrun_unified::platform
