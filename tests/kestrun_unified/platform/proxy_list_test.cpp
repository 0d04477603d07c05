// The proxy lists of the Windows settings and configuration scripts, read as the hops that an
// HTTPS request tries in turn.
#include "kestrun_unified/platform/proxy_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrun_unified::platform {
namespace {

const ProxyHop DIRECT{};

ProxyHop via(const char* proxy) {
  return ProxyHop{proxy};
}

TEST(ProxyHops, ReadBothFormsInOrderKeepingWhatAppliesToHttps) {
  struct Row {
    const char* name;
    const char* list;
    std::vector<ProxyHop> hops;
  };
  const Row rows[] = {
      {"one proxy", "proxy.corp:8080", {via("proxy.corp:8080")}},
      {"WinHTTP's list, ';' and white space",
       "a:1;b:2 c:3\t d:4",
       {via("a:1"), via("b:2"), via("c:3"), via("d:4")}},
      {"per-scheme entries: the https one only",
       "http=h:80;https=s:443;ftp=f:21;socks=k:1080",
       {via("s:443")}},
      {"scheme names ignore case", "HTTPS=s:443", {via("s:443")}},
      {"an http:// proxy, a trailing slash", "http://a:1/;HTTP://b:2", {via("a:1"), via("b:2")}},
      {"proxies that do not speak HTTP", "socks://k:1080;https://t:443", {}},
      {"a script's answer", "PROXY a:1; PROXY b:2; DIRECT", {via("a:1"), via("b:2"), DIRECT}},
      {"a script's answer without spaces", "PROXY a:1;DIRECT", {via("a:1"), DIRECT}},
      {"script kinds ignore case", "proxy a:1; Http b:2; direct", {via("a:1"), via("b:2"), DIRECT}},
      {"script kinds that do not apply",
       "SOCKS k:1080; SOCKS5 k:1081; HTTPS t:443; PROXY a:1",
       {via("a:1")}},
      {"DIRECT alone", "DIRECT", {DIRECT}},
      {"DIRECT first", "DIRECT; PROXY a:1", {DIRECT, via("a:1")}},
      {"a kind without its proxy", "PROXY ; PROXY a:1", {via("a:1")}},
      {"each hop once", "a:1;a:1;PROXY a:1;DIRECT;DIRECT", {via("a:1"), DIRECT}},
      {"empty entries", ";; a:1 ;;", {via("a:1")}},
      {"nothing", "", {}},
      {"only white space", " \t ", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(proxy_hops(row.list), row.hops);
  }
}

}  // namespace
}  // namespace kestrun_unified::platform
