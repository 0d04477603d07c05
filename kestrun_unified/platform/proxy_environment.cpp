/*
 * Decides from the no_proxy list and the proxy variables whether an HTTPS request to a host goes
 * directly, through a named proxy, or is left unset. proxy_from_environment checks the bypass list
 * first, then takes the first non-empty proxy variable and parses it into scheme, host and port. A
 * value that cannot be parsed comes back as a proxy with an empty host rather than as unset. Name
 * comparisons fold ASCII letters only.
 */
#include "kestrun_unified/platform/proxy_environment.h"

#include <charconv>

namespace kestrun_unified::platform {

namespace {

constexpr std::uint16_t DEFAULT_PROXY_PORT = 1080;
constexpr std::uint16_t DEFAULT_HTTPS_PROXY_PORT = 443;

char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lower(std::string_view text) {
  std::string result(text);
  for (char& c : result) {
    c = ascii_lower(c);
  }
  return result;
}

std::optional<std::string> first_set(const EnvironmentLookup& lookup,
                                     std::initializer_list<const char*> names) {
  for (const char* name : names) {
    std::optional<std::string> value = lookup(name);
    // An empty variable counts as unset, so with no_proxy="" and NO_PROXY="example.org" the latter
    // is used.
    if (value && !value->empty()) {
      return value;
    }
  }
  return std::nullopt;
}

bool no_proxy_matches(std::string_view list, std::string_view host) {
  std::string name = lower(host);
  if (!name.empty() && name.back() == '.') {
    name.pop_back();
  }
  // The bound includes size() so the entry after the last separator is read; runs of separators
  // yield empty entries, which are skipped.
  for (std::size_t at = 0; at <= list.size();) {
    std::size_t end = list.find_first_of(", \t", at);
    if (end == std::string_view::npos) {
      end = list.size();
    }
    std::string entry = lower(list.substr(at, end - at));
    at = end + 1;
    if (entry.empty()) {
      continue;
    }
    if (entry == "*") {
      return true;
    }
    // Leading dots are stripped so ".example.org" and "example.org" act alike; a suffix must
    // follow a dot, so "a.example.org" matches but "badexample.org" does not.
    while (!entry.empty() && entry.front() == '.') {
      entry.erase(0, 1);
    }
    if (!entry.empty() && entry.back() == '.') {
      entry.pop_back();
    }
    if (entry.empty()) {
      continue;
    }
    if (name == entry || (name.size() > entry.size() && name.ends_with(entry) &&
                          name[name.size() - entry.size() - 1] == '.')) {
      return true;
    }
  }
  return false;
}

// "[scheme://][user[:password]@]host[:port][/...]".
EnvironmentProxy parse_proxy(std::string_view value) {
  EnvironmentProxy proxy;
  proxy.kind = EnvironmentProxy::Kind::proxy;
  proxy.scheme = "http";
  if (const std::size_t scheme_end = value.find("://"); scheme_end != std::string_view::npos) {
    proxy.scheme = lower(value.substr(0, scheme_end));
    value.remove_prefix(scheme_end + 3);
  }
  // The path is cut off before searching for '@', and the last '@' is taken, so "u:p@ss@host:8080"
  // leaves "host:8080".
  value = value.substr(0, value.find_first_of("/?#"));
  if (const std::size_t at = value.rfind('@'); at != std::string_view::npos) {
    value.remove_prefix(at + 1);
  }
  std::string_view port_text;
  // A bracketed IPv6 host keeps its brackets; anything after "]" other than ":port" empties the
  // host.
  if (value.starts_with('[')) {
    const std::size_t close = value.find(']');
    if (close == std::string_view::npos) {
      return proxy;  // unreadable: an empty host
    }
    proxy.host = std::string(value.substr(0, close + 1));
    const std::string_view after = value.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') {
        proxy.host.clear();
        return proxy;
      }
      port_text = after.substr(1);
    }
  } else {
    // The host ends at the first colon, so an unbracketed IPv6 address such as "::1" gives an
    // empty host.
    const std::size_t colon = value.find(':');
    proxy.host = std::string(value.substr(0, colon));
    if (colon != std::string_view::npos) {
      port_text = value.substr(colon + 1);
    }
  }
  proxy.port = proxy.scheme == "https" ? DEFAULT_HTTPS_PROXY_PORT : DEFAULT_PROXY_PORT;
  // "host:" leaves an empty port text and keeps the default port.
  if (!port_text.empty()) {
    unsigned port = 0;
    const auto [end, error] =
        std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // The whole text must be digits in 1 to 65535: "host:70000" or "host:8x" empties the host.
    if (error != std::errc() || end != port_text.data() + port_text.size() || port == 0 ||
        port > 65535) {
      proxy.host.clear();
      return proxy;
    }
    proxy.port = static_cast<std::uint16_t>(port);
  }
  return proxy;
}

}  // namespace

EnvironmentProxy proxy_from_environment(std::string_view host, const EnvironmentLookup& lookup) {
  if (const std::optional<std::string> bypass = first_set(lookup, {"no_proxy", "NO_PROXY"});
      bypass && no_proxy_matches(*bypass, host)) {
    EnvironmentProxy direct;
    direct.kind = EnvironmentProxy::Kind::direct;
    return direct;
  }
  const std::optional<std::string> value =
      first_set(lookup, {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"});
  if (!value) {
    return {};
  }
  return parse_proxy(*value);
}

}  // namespace kestrun_unified::platform
