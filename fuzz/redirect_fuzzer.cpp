// Redirect handling of the service client over arbitrary header fields: finding and
// resolving the target (`redirect_target`, `resolve_reference`) and the decision to follow it
// (`SameOriginRedirect`). For every input:
// - a target exists exactly when a Location field with a non-blank value does, and it is the
//   standard resolution of that value against the redirected address, as a second resolver
//   written here from the standard's steps computes it (its dot segments removed by a stack
//   of segments rather than by rewriting the text);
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

// ---------------------------------------------------------------------------------------------
// Reference resolution once more, from the standard's steps (RFC 3986, section 5.2).

struct Parts {
  std::optional<std::string> scheme;
  std::optional<std::string> authority;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

bool is_scheme_name(std::string_view name) {
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (name.empty() || !letter(name[0])) {
    return false;
  }
  for (const char c : name) {
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }
  return true;
}

// Appendix B's pattern, left to right; what precedes the first ":" is a scheme only when it
// is spelt as one.
Parts parse_reference(std::string_view text) {
  Parts parts;
  const std::size_t stop = text.find_first_of(":/?#");
  if (stop != std::string_view::npos && text[stop] == ':' && is_scheme_name(text.substr(0, stop))) {
    parts.scheme = std::string(text.substr(0, stop));
    text.remove_prefix(stop + 1);
  }
  if (text.starts_with("//")) {
    const std::size_t end = text.find_first_of("/?#", 2);
    parts.authority = std::string(text.substr(2, end - 2));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end);
  }
  const std::size_t path_end = text.find_first_of("?#");
  parts.path = std::string(text.substr(0, path_end));
  text = path_end == std::string_view::npos ? std::string_view() : text.substr(path_end);
  if (text.starts_with('?')) {
    const std::size_t hash = text.find('#');
    parts.query = std::string(text.substr(1, hash - 1));
    text = hash == std::string_view::npos ? std::string_view() : text.substr(hash);
  }
  if (text.starts_with('#')) {
    parts.fragment = std::string(text.substr(1));
  }
  return parts;
}

// Dot segments removed from a path that starts with "/" (or is empty); nullopt for a relative
// path, whose removal the standard defines by its text rewriting alone.
std::optional<std::string> without_dot_segments(std::string_view path) {
  if (path.empty()) {
    return std::string();
  }
  if (!path.starts_with('/')) {
    return std::nullopt;
  }
  std::vector<std::string_view> kept;
  bool ends_in_folder = false;
  std::size_t start = 1;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const std::string_view segment = path.substr(start, slash - start);
    const bool last = slash == std::string_view::npos;
    ends_in_folder = false;
    if (segment == "..") {
      if (!kept.empty()) {
        kept.pop_back();
      }
      ends_in_folder = last;
    } else if (segment == ".") {
      ends_in_folder = last;
    } else {
      kept.push_back(segment);
    }
    if (last) {
      break;
    }
    start = slash + 1;
  }
  std::string out;
  for (const std::string_view segment : kept) {
    out += '/';
    out += segment;
  }
  if (ends_in_folder || out.empty()) {
    out += '/';
  }
  return out;
}

std::optional<std::string> standard_resolution(std::string_view base_text,
                                               std::string_view reference_text) {
  const Parts base = parse_reference(base_text);
  const Parts reference = parse_reference(reference_text);
  Parts target;
  std::string path;
  if (reference.scheme) {
    target.scheme = reference.scheme;
    target.authority = reference.authority;
    path = reference.path;
    target.query = reference.query;
  } else if (reference.authority) {
    target.scheme = base.scheme;
    target.authority = reference.authority;
    path = reference.path;
    target.query = reference.query;
  } else {
    target.scheme = base.scheme;
    target.authority = base.authority;
    if (reference.path.empty()) {
      path = base.path;
      target.query = reference.query ? reference.query : base.query;
    } else {
      if (reference.path.starts_with('/')) {
        path = reference.path;
      } else if (base.authority && base.path.empty()) {
        path = "/" + reference.path;  // section 5.2.3, the first case
      } else {
        const std::size_t last = base.path.rfind('/');
        path = (last == std::string::npos ? std::string() : base.path.substr(0, last + 1)) +
               reference.path;
      }
      target.query = reference.query;
    }
  }
  target.fragment = reference.fragment;
  // A base path kept as it is (an empty reference path) is not cleaned again.
  if (!reference.scheme && !reference.authority && reference.path.empty()) {
    target.path = path;
  } else if (const std::optional<std::string> clean = without_dot_segments(path)) {
    target.path = *clean;
  } else {
    return std::nullopt;
  }

  std::string out;
  if (target.scheme) {
    out += *target.scheme + ":";
  }
  if (target.authority) {
    out += "//" + *target.authority;
  }
  out += target.path;
  if (target.query) {
    out += "?" + *target.query;
  }
  if (target.fragment) {
    out += "#" + *target.fragment;
  }
  return out;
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
  if (const std::optional<std::string> standard = standard_resolution(base, reference)) {
    FUZZ_CHECK_EQ(*target, *standard);
  }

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
