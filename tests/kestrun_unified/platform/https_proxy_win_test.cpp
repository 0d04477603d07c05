// The WinHTTP transport through a proxy (the local service kit's CONNECT proxy, its CA trusted
// by the test prefix): the tunnel request tells the proxy where to connect and nothing of the
// request that travels inside the tunnel, whose headers (the bearer token above all) only the
// origin may see. And the system's proxy settings, given through the development seam in
// place of the current user's: a proxy list tried hop by hop, a configuration script served
// on 127.0.0.1 by the kit (a further listener's proxy answering every request with the
// script), and a script whose server never answers, abandoned after the request's connection
// time-out. No case enables automatic detection, whose DHCP and DNS queries would leave the
// machine, and every list ends in a proxy on 127.0.0.1, never in a direct connection to a
// name that would have to be resolved.
#include <windows.h>
#include <winhttp.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "kestrun_unified/common/config.h"
#include "kestrun_unified/platform/https.h"
#include "kestrun_unified/platform/win32_util.h"
#include "tests/support/kit_access.h"
#include "tests/support/wine.h"
#include "tools/kit_client/kit_client.h"

namespace kestrun_unified::platform {
namespace {

using kestrun_kit::KitService;

const std::string SECRET = "kst_segredo-que-so-a-origem-ve";

std::string ascii_upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return text;
}

TEST(Win32HttpsProxy, TheTunnelRequestCarriesNoHeaderOfTheRequestInside) {
  kestrun_kit::Kit kit = kestrun_testing::open_kit();
  KitService& service = kit.service();
  service.answer("GET", "/api/v1/kestrun/auth/session",
                 kestrun_kit::json_response(R"({"email": "ana@kestrun.example"})"));
  const auto transport = make_https_transport(kestrun_testing::reach(service));
  HttpsRequest request;
  request.url = KitService::url("/api/v1/kestrun/auth/session");
  request.headers = {{"Accept", "application/json"},
                     {"User-Agent", "KestrunSuiteLauncher/1.0"},
                     {"Authorization", "Bearer " + SECRET}};
  const auto response = transport->open(request);
  EXPECT_EQ(response->status(), 200);
  char buffer[256];
  while (response->read(buffer, sizeof buffer) > 0) {
  }
  // The request reached the origin through the tunnel, with its headers.
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + SECRET);

  const std::vector<std::string> heads = service.proxy_heads();
  ASSERT_EQ(heads.size(), 1u);
  const std::string& head = heads[0];
  const std::string tunnel = "CONNECT " + std::string(SERVICE_HOST) + ":443 HTTP/1.1\r\n";
  EXPECT_EQ(head.rfind(tunnel, 0), 0u) << head;
  if (kestrun_testing::running_under_wine() && head.find(SECRET) != std::string::npos) {
    GTEST_SKIP() << "Wine's WinHTTP copies the request's own headers, the bearer token "
                    "included, into the tunnel request that the proxy reads in the clear:\n"
                 << head;
  }
  EXPECT_EQ(head.find(SECRET), std::string::npos) << head;
  for (const char* name : {"AUTHORIZATION:", "ACCEPT:", "USER-AGENT: KESTRUNSUITE"}) {
    EXPECT_EQ(ascii_upper(head).find(name), std::string::npos) << name << " in\n" << head;
  }
}

// A port on 127.0.0.1 that refuses connections, as a proxy that is down does.
const std::string REFUSING_PROXY = "127.0.0.1:9";

// The kit's proxy that tunnels to the service listener, "127.0.0.1:<port>".
std::string tunnel_of(const KitService& service) {
  return "127.0.0.1:" + std::to_string(service.proxy_port());
}

// A configuration script served on 127.0.0.1 by a further listener's proxy, and its address.
std::string serve_script(KitService& server, const std::string& answer) {
  const std::string script = "function FindProxyForURL(url, host) { return \"" + answer + "\"; }\n";
  server.proxy_answers(
      "HTTP/1.1 200 OK\r\nContent-Type: application/x-ns-proxy-autoconfig\r\n"
      "Content-Length: " +
      std::to_string(script.size()) + "\r\nConnection: close\r\n\r\n" + script);
  return "http://127.0.0.1:" + std::to_string(server.proxy_port()) + "/proxy.pac";
}

class Win32SystemProxy : public ::testing::Test {
 protected:
  void SetUp() override {
#if !KESTRUN_DEV_SEAMS
    GTEST_SKIP() << "needs the development seams (the system's proxy settings)";
#endif
    // The system's settings are asked only when the environment names no proxy.
    kestrun_testing::clear_proxy_environment();
    service_.answer("GET", "/doc", kestrun_kit::json_response(R"({"ok": true})"));
  }

  // One request for the service's document with these settings in place of the user's; its
  // status, or the transport's failure.
  std::string request_with(const SystemProxySettings& settings, double timeout_scale = 1,
                           const std::string& url = KitService::url("/doc")) {
    HttpsOptions options;
    options.timeout_scale = timeout_scale;
#if KESTRUN_DEV_SEAMS
    options.system_proxy_settings = settings;
#endif
    HttpsRequest request;
    request.url = url;
    try {
      const auto response = make_https_transport(options)->open(request);
      return std::to_string(response->status());
    } catch (const TransportError& error) {
      return std::string("<transport error: ") + error.what() + ">";
    }
  }

  kestrun_kit::Kit kit_ = kestrun_testing::open_kit();
  KitService& service_ = kit_.service();
};

TEST_F(Win32SystemProxy, TheHopsOfAProxyListAreTriedInTurn) {
  SystemProxySettings settings;
  settings.proxy = REFUSING_PROXY + ";" + tunnel_of(service_);
  EXPECT_EQ(request_with(settings), "200");
  EXPECT_EQ(service_.proxy_requests(),
            std::vector<std::string>{"CONNECT " + std::string(SERVICE_HOST) + ":443 HTTP/1.1"});
  ASSERT_EQ(service_.requests().size(), 1u);

  // A list whose only proxy is down fails; nothing goes out directly in its place.
  settings.proxy = REFUSING_PROXY;
  EXPECT_TRUE(request_with(settings).starts_with("<transport error"));
  EXPECT_EQ(service_.proxy_requests().size(), 1u);
  EXPECT_EQ(service_.requests().size(), 1u);
}

// DIRECT in a list is a hop like the others: after the refusing proxy, a direct connection to
// the kit's listener on 127.0.0.1 (whose certificate names the service host, not 127.0.0.1,
// so the exchange then fails its verification; the listener counts the connection).
TEST_F(Win32SystemProxy, ADirectHopIsADirectConnection) {
  SystemProxySettings settings;
  settings.proxy = REFUSING_PROXY + ";DIRECT";
  const std::string outcome =
      request_with(settings, 1, "https://127.0.0.1:" + std::to_string(service_.port()) + "/doc");
  EXPECT_TRUE(outcome.starts_with("<transport error")) << outcome;
  EXPECT_EQ(service_.connections(), 1u);
  EXPECT_TRUE(service_.proxy_requests().empty());
}

TEST_F(Win32SystemProxy, AConfigurationScriptChoosesTheProxy) {
  KitService script_server = kit_.listen({});
  SystemProxySettings settings;
  settings.script_url = serve_script(script_server, "PROXY " + tunnel_of(service_));
  // Were the script not run, the manual list would refuse the request.
  settings.proxy = REFUSING_PROXY;
  EXPECT_EQ(request_with(settings), "200");
  EXPECT_EQ(script_server.proxy_requests(), std::vector<std::string>{"GET /proxy.pac HTTP/1.1"});
  EXPECT_EQ(service_.proxy_requests().size(), 1u);
}

TEST_F(Win32SystemProxy, AScriptsProxiesAreTriedInTurn) {
  KitService script_server = kit_.listen({});
  SystemProxySettings settings;
  settings.script_url =
      serve_script(script_server, "PROXY " + REFUSING_PROXY + "; PROXY " + tunnel_of(service_));
  settings.proxy = REFUSING_PROXY;
  // What WinHTTP makes of the script's answer, asked directly.
  const HINTERNET session = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY,
                                        WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  ASSERT_NE(session, nullptr);
  const std::wstring script = win32::to_wide(settings.script_url);
  WINHTTP_AUTOPROXY_OPTIONS automatic{};
  automatic.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
  automatic.lpszAutoConfigUrl = script.c_str();
  WINHTTP_PROXY_INFO found{};
  const std::wstring url = win32::to_wide(KitService::url("/doc"));
  const bool answered = WinHttpGetProxyForUrl(session, url.c_str(), &automatic, &found) != FALSE;
  WinHttpCloseHandle(session);
  const std::string list = found.lpszProxy != nullptr ? win32::to_utf8(found.lpszProxy) : "";
  GlobalFree(found.lpszProxy);
  GlobalFree(found.lpszProxyBypass);
  ASSERT_TRUE(answered) << GetLastError();
  if (proxy_hops(list).size() < 2) {
    GTEST_SKIP() << "this system's WinHTTP keeps only the first proxy of a script's answer "
                    "(Wine's does: \""
                 << list << "\"); the list is tried in turn by TheHopsOfAProxyListAreTriedInTurn";
  }
  EXPECT_EQ(request_with(settings), "200");
  EXPECT_EQ(service_.proxy_requests().size(), 1u);
}

// A script whose server accepts and never answers: WinHTTP would wait for it under its own
// time-outs (half a minute and more); the request waits at most its connection time-out (here
// 20 s scaled to 1 s), then takes the manual list, as for a script that cannot be had.
TEST_F(Win32SystemProxy, AScriptThatDoesNotComeIsAbandonedAfterTheConnectionTimeOut) {
  KitService silent = kit_.listen({});
  silent.proxy_holds();
  SystemProxySettings settings;
  settings.script_url = "http://127.0.0.1:" + std::to_string(silent.proxy_port()) + "/proxy.pac";
  settings.proxy = tunnel_of(service_);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(request_with(settings, 0.05), "200");
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(silent.proxy_requests(), std::vector<std::string>{"GET /proxy.pac HTTP/1.1"});
  EXPECT_LT(waited, std::chrono::seconds(10));
  EXPECT_EQ(service_.proxy_requests().size(), 1u);
}

}  // namespace
}  // namespace kestrun_unified::platform
