// The proxy variables read as libcurl reads them, for the Windows transport.
#include "kestrun_unified/platform/proxy_environment.h"

#include <map>
#include <string>

#include <gtest/gtest.h>

namespace kestrun_unified::platform {
namespace {

using Kind = EnvironmentProxy::Kind;

TEST(ProxyFromEnvironment, FollowsLibcurlsOrderAndForms) {
  struct Row {
    const char* name;
    std::map<std::string, std::string> variables;
    Kind kind;
    std::string scheme;
    std::string host;
    std::uint16_t port;
  };
  const Row rows[] = {
      {"nothing set", {}, Kind::unset, "", "", 0},
      {"https_proxy",
       {{"https_proxy", "http://127.0.0.1:3128"}},
       Kind::proxy,
       "http",
       "127.0.0.1",
       3128},
      {"lower case before upper case",
       {{"https_proxy", "http://a:1"}, {"HTTPS_PROXY", "http://b:2"}},
       Kind::proxy,
       "http",
       "a",
       1},
      {"upper case alone", {{"HTTPS_PROXY", "http://b:2"}}, Kind::proxy, "http", "b", 2},
      {"all_proxy after https_proxy",
       {{"all_proxy", "http://c:3"}, {"https_proxy", "http://a:1"}},
       Kind::proxy,
       "http",
       "a",
       1},
      {"all_proxy alone", {{"ALL_PROXY", "http://c:3"}}, Kind::proxy, "http", "c", 3},
      {"an empty value counts as unset",
       {{"https_proxy", ""}, {"all_proxy", "http://c:3"}},
       Kind::proxy,
       "http",
       "c",
       3},
      {"http_proxy is not for https", {{"http_proxy", "http://h:8080"}}, Kind::unset, "", "", 0},
      {"no scheme and no port",
       {{"https_proxy", "proxy.lan"}},
       Kind::proxy,
       "http",
       "proxy.lan",
       1080},
      {"https scheme defaults to 443",
       {{"https_proxy", "https://p"}},
       Kind::proxy,
       "https",
       "p",
       443},
      {"credentials dropped, path ignored",
       {{"https_proxy", "http://ana:segredo@p.lan:8080/x"}},
       Kind::proxy,
       "http",
       "p.lan",
       8080},
      {"IPv6 literal", {{"https_proxy", "http://[::1]:3128"}}, Kind::proxy, "http", "[::1]", 3128},
      {"socks stays socks", {{"https_proxy", "socks5://s:1080"}}, Kind::proxy, "socks5", "s", 1080},
      {"bad port: no usable host", {{"https_proxy", "http://p:99999"}}, Kind::proxy, "http", "", 0},
      {"no_proxy star",
       {{"https_proxy", "http://a:1"}, {"no_proxy", "*"}},
       Kind::direct,
       "",
       "",
       0},
      {"no_proxy names the host",
       {{"https_proxy", "http://a:1"}, {"no_proxy", "localhost, kestrun.example"}},
       Kind::direct,
       "",
       "",
       0},
      {"no_proxy names a parent domain",
       {{"https_proxy", "http://a:1"}, {"NO_PROXY", ".example"}},
       Kind::direct,
       "",
       "",
       0},
      {"no_proxy is no suffix match inside a label",
       {{"https_proxy", "http://a:1"}, {"no_proxy", "trun.example"}},
       Kind::proxy,
       "http",
       "a",
       1},
      {"no_proxy alone means direct", {{"no_proxy", "*"}}, Kind::direct, "", "", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const EnvironmentProxy proxy = proxy_from_environment(
        "kestrun.example", [&](const char* name) -> std::optional<std::string> {
          const auto found = row.variables.find(name);
          if (found == row.variables.end()) {
            return std::nullopt;
          }
          return found->second;
        });
    EXPECT_EQ(proxy.kind, row.kind);
    if (row.kind == Kind::proxy) {
      EXPECT_EQ(proxy.scheme, row.scheme);
      EXPECT_EQ(proxy.host, row.host);
      if (!row.host.empty()) {
        EXPECT_EQ(proxy.port, row.port);
      }
    }
  }
}

TEST(ProxyFromEnvironment, MatchesTheHostWithoutRegardToCaseOrATrailingDot) {
  const auto lookup = [](const char* name) -> std::optional<std::string> {
    if (std::string(name) == "no_proxy") {
      return std::string("KESTRUN.Example.");
    }
    return std::string("http://a:1");
  };
  EXPECT_EQ(proxy_from_environment("kestrun.example.", lookup).kind, Kind::direct);
  EXPECT_EQ(proxy_from_environment("api.KESTRUN.example", lookup).kind, Kind::direct);
  EXPECT_EQ(proxy_from_environment("other.example", lookup).kind, Kind::proxy);
}

}  // namespace
}  // namespace kestrun_unified::platform
