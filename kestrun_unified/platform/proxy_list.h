// The proxies that the system's settings name for one HTTPS request, read from the forms in
// which Windows gives them: the Internet settings' proxy list, and the answer of a proxy
// configuration script. WinHTTP itself uses only the first proxy of a list; the Windows
// transport tries the list's hops in order instead, each on its own connection. Portable
// and free of system calls, for the tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrun_unified::platform {

// The current user's Internet settings, as WinHttpGetIEProxyConfigForCurrentUser gives them
// (UTF-8).
struct SystemProxySettings {
  // "Automatically detect settings": a configuration script found through DHCP or DNS.
  bool auto_detect = false;
  // The address of a configuration script; empty: none.
  std::string script_url;
  // The manual proxy list; empty: none.
  std::string proxy;
  // The manual bypass list, which WinHTTP applies itself.
  std::string bypass;
};

// One way to the origin: through the HTTP proxy `proxy` ("host:port", or "host" for the
// proxy's default port), or a direct connection when `proxy` is empty.
struct ProxyHop {
  std::string proxy;

  bool direct() const { return proxy.empty(); }
  friend bool operator==(const ProxyHop&, const ProxyHop&) = default;
};

// The hops that `list` names for an HTTPS request, in order, each once. `list` may be in
// either form:
// - a proxy list of WinHTTP and of the Internet settings: entries
//   "[scheme=][scheme://]host[:port]" separated by ";" or white space. An entry for another
//   request scheme ("http=", "ftp=", "socks=") does not apply, nor one whose proxy speaks
//   anything but HTTP ("socks://", "https://");
// - a configuration script's answer: "PROXY host:port; PROXY other:port; DIRECT" with
//   entries separated by ";", where "PROXY" and "HTTP" name an HTTP proxy, "DIRECT" a direct
//   connection, and any other kind ("SOCKS", "HTTPS") does not apply.
// Keywords and schemes ignore letter case. A list that names nothing that applies gives no
// hop.
std::vector<ProxyHop> proxy_hops(std::string_view list);

}  // namespace kestrun_unified::platform
