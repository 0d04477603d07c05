/*
 * Clears each proxy and development-seam variable of the test process, one at a time in list
 * order.
 */
#include "tests/support/kit_access.h"
#include "tests/support/environment.h"

namespace kestrun_testing {

void clear_proxy_environment() {
  for (const char* name : PROXY_VARIABLES) {
    set_environment_variable(name, std::nullopt);
  }
}

}  // namespace kestrun_testing
