// The WinHTTP transport through a proxy (the local service kit's CONNECT proxy, its CA trusted
// by the test prefix): the tunnel request tells the proxy where to connect and nothing of the
// request that travels inside the tunnel, whose headers (the bearer token above all) only the
// origin may see.
#include <gtest/gtest.h>

#include <string>

#include "kestrun_unified/common/config.h"
#include "kestrun_unified/platform/https.h"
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

}  // namespace
}  // namespace kestrun_unified::platform
