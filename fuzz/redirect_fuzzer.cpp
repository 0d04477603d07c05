// Redirect handling of the service client over arbitrary header fields: finding and
// resolving the target (`redirect_target`, `resolve_reference`) and the decision to follow it
// (`SameOriginRedirect`). For every input:
// - a target exists exactly when a Location field with a non-blank value does, and it is the
//   standard resolution of that value against the redirected address;
// - from an address on the service origin, a reference without scheme or authority and with
//   only the characters an address may hold leads to an accepted address on the same origin;
// - an accepted target is read as the service origin by libcurl too, and resolving it again
//   changes nothing;
// - along a chain of redirects, a target is followed exactly when it passes `_url`, the
//   method and status allow it and neither redirect limit is reached; a followed request is a
//   GET of the target without body or content headers that keeps every other header, the
//   time-out and the body's bounds.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/curl_origin.h"
#include "fuzz/fuzz_check.h"
#include "kestrun_unified/common/config.h"
#include "kestrun_unified/common/text.h"
#include "kestrun_unified/service/client.h"
#include "kestrun_unified/service/validation.h"

namespace {

namespace json = kestrun_unified::json;
namespace platform = kestrun_unified::platform;
namespace text = kestrun_unified::text;
using kestrun_unified::SERVICE_HOST;
using kestrun_unified::fuzz::curl_origin;
using kestrun_unified::fuzz::one_of;
using kestrun_unified::service::_url;
using kestrun_unified::service::APIError;
using kestrun_unified::service::is_redirect_status;
using kestrun_unified::service::LauncherError;
using kestrun_unified::service::MAX_REDIRECT_REPEATS;
using kestrun_unified::service::MAX_REDIRECT_TARGETS;
using kestrun_unified::service::redirect_target;
using kestrun_unified::service::resolve_reference;
using kestrun_unified::service::SameOriginRedirect;
using kestrun_unified::service::split_url;

const std::string HTTPS_MESSAGE =
    "O endereço deve usar HTTPS no domínio " + std::string(SERVICE_HOST) + ".";
constexpr std::string_view INVALID_MESSAGE = "Endereço de atualização inválido.";

const std::vector<std::string> BASES = {
    "https://" + std::string(SERVICE_HOST) + "/kestrun-servers.json",
    "https://" + std::string(SERVICE_HOST) + "/a/b/c.json?q=1",
    "https://" + std::string(SERVICE_HOST) + ":443/dl/pkg.zip",
    "HTTPS://" + std::string(SERVICE_HOST) + "/",
    "https://" + std::string(SERVICE_HOST) + "/a/b/",
};
const std::vector<std::string> HEADER_NAMES = {"Location", "location", "LOCATION", "Content-Type",
                                               "Locations"};

bool accepted(const std::string& address) {
  try {
    _url(json::Value(address));
    return true;
  } catch (const LauncherError& error) {
    FUZZ_CHECK(one_of(error.what(), {INVALID_MESSAGE, HTTPS_MESSAGE}));
    return false;
  }
}

bool is_ascii_lower(char a, char b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
  return lower(a) == lower(b);
}

std::optional<std::string> first_location(const platform::HttpHeaders& headers) {
  for (const auto& [name, value] : headers) {
    if (name.size() == 8 && std::equal(name.begin(), name.end(), "location", is_ascii_lower)) {
      return value;
    }
  }
  return std::nullopt;
}

// A reference that names neither a scheme nor an authority (RFC 3986, appendix B: a scheme
// is whatever precedes the first ":" that comes before any "/", "?" or "#").
bool is_relative(std::string_view reference) {
  if (reference.starts_with("//")) {
    return false;
  }
  const std::size_t colon = reference.find(':');
  return colon == std::string_view::npos || colon == 0 ||
         reference.substr(0, colon).find_first_of("/?#") != std::string_view::npos;
}

// Only characters that `_url` admits anywhere, and no fragment.
bool has_address_characters(std::string_view reference) {
  if (!text::is_valid_utf8(reference)) {
    return false;
  }
  for (const char c : reference) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F || c == '\\' || c == '#') {
      return false;
    }
  }
  return true;
}

void check_resolution(const std::string& base, const platform::HttpHeaders& headers) {
  const std::optional<std::string> target = redirect_target(base, headers);
  const std::optional<std::string> location = first_location(headers);
  const std::string_view reference = location ? text::trim(*location) : std::string_view();
  FUZZ_CHECK(target.has_value() == !reference.empty());
  if (!target) {
    return;
  }
  FUZZ_CHECK(*target == resolve_reference(base, reference));

  const bool base_accepted = accepted(base);
  const bool target_accepted = accepted(*target);
  if (base_accepted && is_relative(reference) && has_address_characters(reference) &&
      text::length(*target) <= 2048) {
    FUZZ_CHECK(target_accepted);
    FUZZ_CHECK(split_url(*target)->authority == split_url(base)->authority);
  }
  if (target_accepted) {
    if (const auto curl = curl_origin(*target)) {
      FUZZ_CHECK(curl->scheme == "https" && text::to_lower(curl->host) == SERVICE_HOST &&
                 curl->port == "443" && !curl->has_user && !curl->has_password);
    }
    FUZZ_CHECK(resolve_reference(*target, *target) == *target);
    FUZZ_CHECK(resolve_reference(base, *target) == *target);
  }
}

bool is_content_header(std::string_view name) {
  const std::string lower = text::to_lower(name);
  return lower == "content-type" || lower == "content-length";
}

void check_chain(FuzzedDataProvider& input) {
  platform::HttpsRequest request;
  request.method = input.ConsumeBool() ? "POST" : "GET";
  request.url = BASES[input.ConsumeIntegralInRange<std::size_t>(0, BASES.size() - 1)];
  request.headers = {{"Accept", "application/json"},
                     {"Authorization", "Bearer t"},
                     {"Content-Type", "application/json"},
                     {"content-length", "2"}};
  if (request.method == "POST") {
    request.body = "{}";
  }
  if (input.ConsumeBool()) {
    request.body_cap = input.ConsumeIntegral<std::size_t>();
  }

  SameOriginRedirect redirects;
  std::map<std::string, int> visits;
  std::vector<std::string> locations;
  while (input.remaining_bytes() > 0) {
    const int status =
        input.ConsumeBool()
            ? std::vector<int>{301, 302, 303, 307, 308}[input.ConsumeIntegralInRange(0, 4)]
            : input.ConsumeIntegralInRange(100, 599);
    std::string location;
    if (!locations.empty() && input.ConsumeBool()) {
      location = locations[input.ConsumeIntegralInRange<std::size_t>(0, locations.size() - 1)];
    } else {
      location = input.ConsumeRandomLengthString(128);
      locations.push_back(location);
    }
    const std::optional<std::string> target =
        redirect_target(request.url, {{"Location", location}});
    if (!target) {
      continue;
    }

    const bool on_origin = accepted(*target);
    const bool allowed =
        (request.method == "GET" && is_redirect_status(status)) ||
        (request.method == "POST" && (status == 301 || status == 302 || status == 303));
    const auto visited = visits.find(*target);
    const bool within_limits = visits.size() < MAX_REDIRECT_TARGETS &&
                               (visited == visits.end() || visited->second < MAX_REDIRECT_REPEATS);
    try {
      const platform::HttpsRequest next = redirects.redirect_request(request, status, *target);
      FUZZ_CHECK(on_origin && allowed && within_limits);
      ++visits[*target];
      FUZZ_CHECK(next.method == "GET" && next.url == *target && !next.body);
      FUZZ_CHECK(next.timeout == request.timeout &&
                 next.ignore_content_length == request.ignore_content_length &&
                 next.body_cap == request.body_cap);
      std::vector<std::pair<std::string, std::string>> kept;
      for (const auto& header : request.headers) {
        if (!is_content_header(header.first)) {
          kept.push_back(header);
        }
      }
      FUZZ_CHECK(next.headers == kept);
      request = next;
    } catch (const APIError& error) {
      FUZZ_CHECK(on_origin && !(allowed && within_limits));
      FUZZ_CHECK(error.status() == status);
      return;
    } catch (const LauncherError& error) {
      FUZZ_CHECK(!on_origin);
      FUZZ_CHECK(one_of(error.what(), {INVALID_MESSAGE, HTTPS_MESSAGE}));
      return;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);

  const std::size_t base_choice = input.ConsumeIntegralInRange<std::size_t>(0, BASES.size());
  const std::string base =
      base_choice < BASES.size() ? BASES[base_choice] : input.ConsumeRandomLengthString(256);
  platform::HttpHeaders headers;
  const int count = input.ConsumeIntegralInRange(0, 3);
  for (int i = 0; i < count; ++i) {
    const std::size_t name_choice =
        input.ConsumeIntegralInRange<std::size_t>(0, HEADER_NAMES.size());
    std::string name = name_choice < HEADER_NAMES.size() ? HEADER_NAMES[name_choice]
                                                         : input.ConsumeRandomLengthString(16);
    headers.emplace_back(std::move(name), input.ConsumeRandomLengthString(512));
  }
  check_resolution(base, headers);

  check_chain(input);
  return 0;
}
