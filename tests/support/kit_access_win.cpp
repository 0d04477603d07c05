/*
 * On Windows, requires a running kit named in KESTRUN_KIT. Each service is reached through the
 * listener's CONNECT proxy, set in https_proxy, with system trust in place of connect-to or a CA
 * bundle. reach_through_proxy is the same call.
 */
#include "tests/support/environment.h"
#include "tests/support/kit_access.h"
#include "tests/support/wine.h"

namespace kestrun_testing {

kestrun_kit::Kit open_kit() {
  const auto address = environment_variable(KIT_VARIABLE);
  // There is no in-process fallback here, so without the variable the test gets KitUnreachable.
  if (!address) {
    throw kestrun_kit::KitUnreachable(
        std::string(KIT_VARIABLE) +
        " is not set: a Windows test program needs a kestrun-kit on the Linux side");
  }
  const auto port = kestrun_kit::Kit::parse_address(*address);
  if (!port) {
    throw kestrun_kit::KitUnreachable(std::string(KIT_VARIABLE) +
                                      " must be 127.0.0.1:<port>, not " + *address);
  }
  return kestrun_kit::Kit::connect(*port, {}, true);
}

kestrun_unified::platform::HttpsOptions reach(const kestrun_kit::KitService& service,
                                              std::optional<double> timeout_scale) {
  // Windows' variables ignore letter case: https_proxy is set after HTTPS_PROXY is cleared.
  clear_proxy_environment();
  set_environment_variable("https_proxy", service.proxy_url());
  // Only the time-out scale is set; connect_to and ca_bundle keep their defaults.
  kestrun_unified::platform::HttpsOptions options;
  options.timeout_scale = timeout_scale;
  return options;
}

kestrun_unified::platform::HttpsOptions reach_through_proxy(const kestrun_kit::KitService& service,
                                                            std::optional<double> timeout_scale) {
  // Both paths already use the proxy on Windows, so this simply forwards.
  return reach(service, timeout_scale);
}

bool transport_is_winhttp() {
  return true;
}

bool under_wine() {
  // Delegates to the shared Wine probe.
  return running_under_wine();
}

kestrun_unified::platform::Environment child_reach(const kestrun_kit::KitService& service) {
  // Only https_proxy is passed, so the child gets none of the seam variables.
  return {{"https_proxy", service.proxy_url()}};
}

}  // namespace kestrun_testing
