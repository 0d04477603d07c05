// The proxy lists of the Windows settings and of configuration scripts (whose answers come
// from the network) read as hops. For every input: each hop is a direct connection or one
// proxy address holding no separator, no hop comes twice, and the hops written back as a
// script's answer read back as the same hops.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "kestrun_unified/platform/proxy_list.h"

namespace {

using kestrun_unified::platform::proxy_hops;
using kestrun_unified::platform::ProxyHop;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::vector<ProxyHop> hops = proxy_hops(input);

  std::string answer;
  for (std::size_t i = 0; i < hops.size(); ++i) {
    const ProxyHop& hop = hops[i];
    FUZZ_CHECK(hop.direct() || hop.proxy.find_first_of("; \t\r\n") == std::string::npos);
    FUZZ_CHECK(hop.direct() || input.find(hop.proxy) != std::string_view::npos);
    FUZZ_CHECK(std::count(hops.begin(), hops.end(), hop) == 1);
    answer += (i > 0 ? "; " : "") + (hop.direct() ? std::string("DIRECT") : "PROXY " + hop.proxy);
  }
  FUZZ_CHECK(proxy_hops(answer) == hops);
  return 0;
}
