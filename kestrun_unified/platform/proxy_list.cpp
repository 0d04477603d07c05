#include "kestrun_unified/platform/proxy_list.h"

#include <algorithm>
#include <optional>

#include "kestrun_unified/common/text.h"

namespace kestrun_unified::platform {

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// `text` split at every character for which `separator` holds, empty pieces left out.
template <typename Separator>
std::vector<std::string_view> pieces(std::string_view text, Separator separator) {
  std::vector<std::string_view> result;
  for (std::size_t at = 0; at < text.size();) {
    while (at < text.size() && separator(text[at])) {
      ++at;
    }
    std::size_t end = at;
    while (end < text.size() && !separator(text[end])) {
      ++end;
    }
    if (end > at) {
      result.push_back(text.substr(at, end - at));
    }
    at = end;
  }
  return result;
}

// One entry of WinHTTP's form: the hop it names for an HTTPS request, or nullopt when it does
// not apply.
std::optional<ProxyHop> list_entry(std::string_view entry) {
  if (text::to_lower(entry) == "direct") {
    return ProxyHop{};
  }
  const std::size_t equals = entry.find('=');
  if (equals != std::string_view::npos) {
    if (text::to_lower(entry.substr(0, equals)) != "https") {
      return std::nullopt;
    }
    entry.remove_prefix(equals + 1);
  }
  const std::size_t scheme_end = entry.find("://");
  if (scheme_end != std::string_view::npos) {
    if (text::to_lower(entry.substr(0, scheme_end)) != "http") {
      return std::nullopt;
    }
    entry.remove_prefix(scheme_end + 3);
  }
  while (!entry.empty() && entry.back() == '/') {
    entry.remove_suffix(1);
  }
  if (entry.empty()) {
    return std::nullopt;
  }
  return ProxyHop{std::string(entry)};
}

// One entry of a script's answer, "KIND [host:port]".
std::optional<ProxyHop> script_entry(std::string_view kind, std::string_view address) {
  const std::string word = text::to_lower(kind);
  if (word == "direct") {
    return ProxyHop{};
  }
  if ((word == "proxy" || word == "http") && !address.empty()) {
    return ProxyHop{std::string(address)};
  }
  return std::nullopt;
}

}  // namespace

std::vector<ProxyHop> proxy_hops(std::string_view list) {
  std::vector<ProxyHop> hops;
  const auto add = [&hops](const std::optional<ProxyHop>& hop) {
    if (hop && std::find(hops.begin(), hops.end(), *hop) == hops.end()) {
      hops.push_back(*hop);
    }
  };
  for (const std::string_view entry : pieces(list, [](char c) { return c == ';'; })) {
    const std::vector<std::string_view> words = pieces(entry, is_space);
    if (words.empty()) {
      continue;
    }
    // A script's kinds are words of their own; WinHTTP's entries never are.
    const std::string first = text::to_lower(words.front());
    if (first == "proxy" || first == "http" || first == "https" || first == "socks" ||
        first == "socks4" || first == "socks5" || (first == "direct" && words.size() == 1)) {
      add(script_entry(words.front(), words.size() > 1 ? words[1] : std::string_view()));
      continue;
    }
    for (const std::string_view word : words) {
      add(list_entry(word));
    }
  }
  return hops;
}

}  // namespace kestrun_unified::platform
