// `_url` and the URL split behind it. For every input and each of the suffixes the launcher
// uses: `_url` returns the value unchanged or refuses it with one of its two sentences; an
// accepted value is of the service origin by every part of the split and by libcurl's reading
// of it as well; and whatever splits, put back together from its parts, splits again into the
// same parts.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/curl_origin.h"
#include "fuzz/fuzz_check.h"
#include "kestrun_unified/common/config.h"
#include "kestrun_unified/common/text.h"
#include "kestrun_unified/service/validation.h"

namespace {

using kestrun_unified::SERVICE_HOST;
using kestrun_unified::fuzz::curl_origin;
using kestrun_unified::fuzz::one_of;
using kestrun_unified::service::_url;
using kestrun_unified::service::LauncherError;
using kestrun_unified::service::split_url;
using kestrun_unified::service::UrlParts;
namespace json = kestrun_unified::json;
namespace text = kestrun_unified::text;

const std::string HTTPS_MESSAGE =
    "O endereço deve usar HTTPS no domínio " + std::string(SERVICE_HOST) + ".";
constexpr std::string_view INVALID_MESSAGE = "Endereço de atualização inválido.";

std::string join(const UrlParts& parts) {
  std::string out = parts.scheme + ":";
  if (parts.has_authority) {
    out += "//";
    out += parts.authority;
  }
  out += parts.path;
  if (!parts.query.empty()) {
    out += "?";
    out += parts.query;
  }
  if (!parts.fragment.empty()) {
    out += "#";
    out += parts.fragment;
  }
  return out;
}

bool lower_ends_with(std::string_view value, std::string_view suffix) {
  const std::string lower = text::to_lower(value);
  return lower.size() >= suffix.size() && lower.ends_with(suffix);
}

// The origin test once more, over the parts, as the rules state it.
void check_accepted(const std::string& value, std::optional<std::string_view> suffix) {
  FUZZ_CHECK(text::is_valid_utf8(value));
  FUZZ_CHECK(!value.empty() && text::length(value) <= 2048);
  for (const char c : value) {
    FUZZ_CHECK(static_cast<unsigned char>(c) > 0x20 && c != 0x7F && c != '\\');
  }
  const std::optional<UrlParts> parts = split_url(value);
  FUZZ_CHECK(parts.has_value());
  FUZZ_CHECK(parts->scheme == "https");
  FUZZ_CHECK(parts->has_authority && parts->host == SERVICE_HOST);
  FUZZ_CHECK(parts->authority.find('@') == std::string_view::npos);
  const std::string_view port = parts->port;
  FUZZ_CHECK(port.empty() || (port.find_first_not_of('0') != std::string_view::npos &&
                              port.substr(port.find_first_not_of('0')) == "443"));
  FUZZ_CHECK(parts->fragment.empty());
  FUZZ_CHECK(parts->path.starts_with('/'));
  if (suffix) {
    FUZZ_CHECK(lower_ends_with(parts->path, *suffix));
  }

  const auto curl = curl_origin(value);
  if (curl) {
    FUZZ_CHECK(curl->scheme == "https");
    FUZZ_CHECK(text::to_lower(curl->host) == SERVICE_HOST);
    FUZZ_CHECK(curl->port == "443");
    FUZZ_CHECK(!curl->has_user && !curl->has_password);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string value(reinterpret_cast<const char*>(data), size);

  bool accepted_plain = false;
  for (const std::optional<std::string_view> suffix :
       {std::optional<std::string_view>(), std::optional<std::string_view>(".json"),
        std::optional<std::string_view>(".zip")}) {
    try {
      FUZZ_CHECK(_url(json::Value(value), suffix) == value);
      check_accepted(value, suffix);
      if (!suffix) {
        accepted_plain = true;
      } else {
        FUZZ_CHECK(accepted_plain);
      }
    } catch (const LauncherError& error) {
      FUZZ_CHECK(one_of(error.what(), {INVALID_MESSAGE, HTTPS_MESSAGE}));
      if (suffix && accepted_plain) {
        // Only the suffix can refuse what passed without one.
        FUZZ_CHECK(error.what() == HTTPS_MESSAGE);
        FUZZ_CHECK(!lower_ends_with(split_url(value)->path, *suffix));
      }
    }
  }

  if (const std::optional<UrlParts> parts = split_url(value)) {
    const std::string joined = join(*parts);
    const std::optional<UrlParts> again = split_url(joined);
    FUZZ_CHECK(again.has_value() && *again == *parts);
  }
  return 0;
}
