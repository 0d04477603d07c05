/*
 * On POSIX, connects to the kit named in KESTRUN_KIT, or starts an in-process kit server when that
 * variable is absent. It then builds transport options that steer requests to a kit listener
 * through the connect-to and CA bundle seams. Each reach call clears the proxy variables first, so
 * only a proxy set afterwards is seen.
 */
#include <memory>

#include "tests/support/environment.h"
#include "tests/support/kit_access.h"
#include "tools/kit_service/kit_server.h"

namespace kestrun_testing {

kestrun_kit::Kit open_kit() {
  if (const auto address = environment_variable(KIT_VARIABLE)) {
    // parse_address yields the port or nothing; a malformed value throws KitUnreachable and quotes
    // the value.
    const auto port = kestrun_kit::Kit::parse_address(*address);
    if (!port) {
      throw kestrun_kit::KitUnreachable(std::string(KIT_VARIABLE) +
                                        " must be 127.0.0.1:<port>, not " + *address);
    }
    return kestrun_kit::Kit::connect(*port, {}, true);
  }
  // The server is created first so that its control port is known, and the pointer is then moved
  // into connect.
  auto server = std::make_shared<kestrun_kit::KitServer>();
  const std::uint16_t port = server->control_port();
  return kestrun_kit::Kit::connect(port, std::move(server));
}

kestrun_unified::platform::HttpsOptions reach(const kestrun_kit::KitService& service,
                                              std::optional<double> timeout_scale) {
  clear_proxy_environment();
  kestrun_unified::platform::HttpsOptions options;
  // The two seams work together: requests go to the listener's port, and only the kit's CA is
  // trusted.
  options.connect_to = service.connect_to();
  options.ca_bundle = service.ca_bundle();
  options.timeout_scale = timeout_scale;
  return options;
}

kestrun_unified::platform::HttpsOptions reach_through_proxy(const kestrun_kit::KitService& service,
                                                            std::optional<double> timeout_scale) {
  clear_proxy_environment();
  // Set after the clear, so this is the only proxy variable left in the process.
  set_environment_variable("https_proxy", service.proxy_url());
  kestrun_unified::platform::HttpsOptions options;
  options.ca_bundle = service.ca_bundle();
  options.timeout_scale = timeout_scale;
  return options;
}

bool transport_is_winhttp() {
  return false;
}

bool under_wine() {
  return false;
}

kestrun_unified::platform::Environment child_reach(const kestrun_kit::KitService& service) {
  // These are returned for the child rather than set here, so the child's seams match what reach
  // gives this process.
  return {{"KESTRUN_DEV_CONNECT_TO", service.connect_to()},
          {"KESTRUN_DEV_CA_BUNDLE", service.ca_bundle().string()}};
}

}  // namespace kestrun_testing
