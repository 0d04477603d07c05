// A local HTTPS service on 127.0.0.1 that plays the service origin, and a service client
// that reaches it through the transport's test seams (connect-to address, CA bundle, short
// time-out). Inherited proxy variables are cleared first, so that nothing leaves the
// machine.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "kestrun_unified/platform/https.h"
#include "kestrun_unified/service/client.h"
#include "tools/local_service/local_service.h"

namespace kestrun_unified::service::testing {

inline void clear_proxy_environment() {
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
        "no_proxy", "NO_PROXY", "KESTRUN_DEV_CONNECT_TO", "KESTRUN_DEV_CA_BUNDLE"}) {
    ::unsetenv(name);
  }
}

// Every time-out scaled alike, so that the 20 s of a JSON request become `timeout` (and the
// download's 30 s one and a half times that).
inline platform::HttpsOptions options_for(const kestrun_tools::LocalService& service,
                                          std::chrono::milliseconds timeout) {
  platform::HttpsOptions options;
  options.connect_to = service.connect_to();
  options.ca_bundle = service.ca_bundle();
  options.timeout_scale =
      std::chrono::duration<double>(timeout) / std::chrono::duration<double>(DEFAULT_TIMEOUT);
  return options;
}

class ServiceFixture : public ::testing::Test {
 protected:
  // Generous for a loaded sanitizer build; the stall tests use their own short one.
  static constexpr std::chrono::milliseconds TIMEOUT{10000};

  explicit ServiceFixture(kestrun_tools::ServiceOptions options = {})
      : service_((clear_proxy_environment(), options)),
        client_(platform::make_https_transport(options_for(service_, TIMEOUT))) {}

  ServiceClient client_with_timeout(std::chrono::milliseconds timeout) const {
    return ServiceClient(platform::make_https_transport(options_for(service_, timeout)));
  }

  static std::string url(const std::string& path) { return kestrun_tools::LocalService::url(path); }

  // The sentence of the LauncherError that `action` throws, or a marker when it throws
  // nothing or something else.
  template <typename Action>
  static std::string failure_of(Action&& action) {
    try {
      action();
    } catch (const LauncherError& error) {
      return error.what();
    } catch (const std::exception& error) {
      return std::string("<not a LauncherError: ") + error.what() + ">";
    }
    return "<no failure>";
  }

  kestrun_tools::LocalService service_;
  ServiceClient client_;
};

}  // namespace kestrun_unified::service::testing
