/*
 * Helpers shared by both HTTPS transports: case-insensitive header-name comparison, time-out
 * scaling, and default options, which only development builds fill from environment variables.
 */
#include "kestrun_unified/platform/https.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "kestrun_unified/common/config.h"

namespace kestrun_unified::platform {

namespace {

#if KESTRUN_DEV_SEAMS
// Development builds only: the preprocessor keeps the variable names out of a release
// binary altogether.
std::optional<std::string> seam(const char* name) {
  const char* value = std::getenv(name);
  // An unset variable and an empty one both count as absent.
  if (value == nullptr || *value == '\0') {
    return std::nullopt;
  }
  return std::string(value);
}

HttpsOptions seam_options() {
  HttpsOptions options;
  options.connect_to = seam("KESTRUN_DEV_CONNECT_TO");
  if (auto bundle = seam("KESTRUN_DEV_CA_BUNDLE")) {
    options.ca_bundle = std::filesystem::path(*bundle);
  }
  return options;
}
#endif

}  // namespace

bool same_header_name(std::string_view a, std::string_view b) {
  const auto lower = [](char c) {
    // Only ASCII A–Z fold, so the comparison never depends on the locale.
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

std::chrono::milliseconds effective_timeout(const HttpsRequest& request,
                                            const HttpsOptions& options) {
  if (!options.timeout_scale) {
    return request.timeout;
  }
  // Example: 20000 ms scaled by 0.01 rounds to 200 ms; scaled by 0.00001 it rounds to 0, which max
  // lifts to 1 ms.
  const auto milliseconds =
      static_cast<long long>(std::llround(request.timeout.count() * *options.timeout_scale));
  return std::chrono::milliseconds(std::max(1LL, milliseconds));
}

HttpsOptions default_https_options() {
#if KESTRUN_DEV_SEAMS
  // The build fails if the preprocessor switch and DEV_SEAMS disagree.
  static_assert(DEV_SEAMS);
  return seam_options();
#else
  static_assert(!DEV_SEAMS);
  return {};
#endif
}

}  // namespace kestrun_unified::platform
