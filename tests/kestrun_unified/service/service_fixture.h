// The local HTTPS service kit playing the service origin, and a service client whose
// transport reaches it (tests/support/kit_access.h: the transport's seams on POSIX, the kit's
// proxy on Windows) with a short time-out. The proxy variables of the test process are set
// or cleared first, so that nothing leaves the machine.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "kestrun_unified/platform/https.h"
#include "kestrun_unified/service/client.h"
#include "tests/support/kit_access.h"
#include "tools/kit_client/kit_client.h"

namespace kestrun_unified::service::testing {

// The rows of a table that Wine's WinHTTP cannot show, since it passes the answer on as if it
// were whole (a chunked body cut short, say). Under Wine such a row that does not give what
// it expects is noted here instead of failing, and the test ends skipped with the notes
// printed; everywhere else, and for every other row, the expectation is checked.
class WineLimits {
 public:
  // True when the row's unexpected result is one that Wine cannot avoid (`reason` is set
  // and the program runs under Wine): then it is noted.
  bool excuse(const std::string& row, const char* reason) {
    if (reason == nullptr || !kestrun_testing::under_wine()) {
      return false;
    }
    notes_ += (notes_.empty() ? "" : "; ") + row + ": " + reason;
    return true;
  }
  // The notes, for GTEST_SKIP; empty when every row was checked.
  const std::string& notes() const { return notes_; }

 private:
  std::string notes_;
};

class ServiceFixture : public ::testing::Test {
 protected:
  // Generous for a loaded sanitizer build; the stall tests use their own short one.
  static constexpr std::chrono::milliseconds TIMEOUT{10000};

  // `identity`: the service is a further listener of the kit with that certificate.
  explicit ServiceFixture(std::optional<kestrun_kit::ListenerIdentity> identity = std::nullopt)
      : kit_(kestrun_testing::open_kit()),
        service_(identity ? kit_.listen(*identity) : kit_.service()),
        client_(platform::make_https_transport(kestrun_testing::reach(service_, scale(TIMEOUT)))) {}

  ServiceClient client_with_timeout(std::chrono::milliseconds timeout) const {
    return ServiceClient(
        platform::make_https_transport(kestrun_testing::reach(service_, scale(timeout))));
  }

  // Every time-out scaled alike, so that the 20 s of a JSON request become `timeout` (and the
  // download's 30 s one and a half times that).
  static double scale(std::chrono::milliseconds timeout) {
    return std::chrono::duration<double>(timeout) / std::chrono::duration<double>(DEFAULT_TIMEOUT);
  }

  static std::string url(const std::string& path) { return kestrun_kit::KitService::url(path); }

  // What failure_of gives for a MalformedResponse, which the client passes on unchanged.
  static constexpr const char* MALFORMED = "<MalformedResponse>";

  // The sentence of the LauncherError that `action` throws, MALFORMED, or a marker when it
  // throws nothing or something else.
  template <typename Action>
  static std::string failure_of(Action&& action) {
    try {
      action();
    } catch (const LauncherError& error) {
      return error.what();
    } catch (const platform::MalformedResponse&) {
      return MALFORMED;
    } catch (const std::exception& error) {
      return std::string("<not a LauncherError: ") + error.what() + ">";
    }
    return "<no failure>";
  }

  kestrun_kit::Kit kit_;
  kestrun_kit::KitService service_;
  ServiceClient client_;
};

}  // namespace kestrun_unified::service::testing
