// The TLS self-test: one verified GET of the self-test document on the service origin,
// made with the platform's transport directly, not through the service client.
#include <chrono>
#include <cstddef>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

#include "kestrun_unified/common/config.h"
#include "kestrun_unified/common/json.h"
#include "kestrun_unified/common/text.h"
#include "kestrun_unified/platform/https.h"
#include "kestrun_unified/service/client.h"
#include "kestrun_unified/service/endpoints.h"
#include "kestrun_unified/service/validation.h"
#include "unified_launcher/core_contract.h"
#include "unified_launcher/diagnostics.h"

namespace unified_launcher {

namespace {

namespace json = kestrun_unified::json;
namespace platform = kestrun_unified::platform;
namespace service = kestrun_unified::service;

// The body is cut here; a longer document then fails to parse.
constexpr std::size_t SELF_TEST_LIMIT = 65536;
constexpr std::chrono::seconds SELF_TEST_TIMEOUT{20};
constexpr std::string_view SELF_TEST_USER_AGENT = "KestrunLauncher/TLS-check";

constexpr std::string_view NOT_CONFIRMED = "Não foi possível confirmar a conexão segura.";
constexpr std::string_view INVALID_CHECK = "Resposta de verificação inválida.";

// A status that the HTTPS client does not deliver as a response: the client's own error,
// for the developer reading standard error.
class HttpStatusError : public std::runtime_error {
 public:
  HttpStatusError(int status, const std::string& reason)
      : std::runtime_error("HTTP " + std::to_string(status) + ": " + reason) {}
};

std::string location_of(const platform::HttpsResponse& response) {
  for (const auto& [name, value] : response.headers()) {
    if (kestrun_unified::text::to_lower(name) == "location") {
      return std::string(kestrun_unified::text::trim(value));
    }
  }
  return {};
}

// A missing `version` and one that is null, false, 0, an empty text, array or object.
bool is_empty_version(const json::Value* version) {
  if (version == nullptr) {
    return true;
  }
  switch (version->type()) {
    case json::Type::null:
      return true;
    case json::Type::boolean:
      return !version->as_bool();
    case json::Type::integer:
      return version->as_integer() == 0;
    case json::Type::real:
      return version->as_real() == 0.0;
    case json::Type::string:
      return version->as_string().empty();
    case json::Type::array:
      return version->as_array().empty();
    case json::Type::object:
      return version->as_object().empty();
  }
  return true;
}

// GETs `address`, following redirects on the service origin only, and returns at most
// SELF_TEST_LIMIT bytes of the body of a 200 answer from `address` itself.
std::string fetch_document(const std::string& address) {
  const auto transport = platform::make_https_transport(platform::default_https_options());
  platform::HttpsRequest request;
  request.url = address;
  request.headers = {{"Accept", "application/json"},
                     {"User-Agent", std::string(SELF_TEST_USER_AGENT)}};
  request.timeout = SELF_TEST_TIMEOUT;

  std::map<std::string, int> visits;
  for (;;) {
    const auto response = transport->open(request);
    const int status = response->status();
    const std::string location = location_of(*response);
    if (service::is_redirect_status(status) && !location.empty()) {
      const std::string target = service::resolve_reference(request.url, location);
      // Nothing beyond the service origin is ever requested, not even to be refused later.
      try {
        service::_url(json::Value(target));
      } catch (const LauncherError&) {
        throw LauncherError(std::string(NOT_CONFIRMED));
      }
      const auto visited = visits.find(target);
      if (visits.size() >= service::MAX_REDIRECT_TARGETS ||
          (visited != visits.end() && visited->second >= service::MAX_REDIRECT_REPEATS)) {
        throw HttpStatusError(status, "redirect limit reached");
      }
      ++visits[target];
      request.url = target;
      continue;
    }
    if (status < 200 || status > 299) {
      throw HttpStatusError(status, "the service refused the request");
    }
    if (status != 200 || request.url != address) {
      throw LauncherError(std::string(NOT_CONFIRMED));
    }
    std::string body(SELF_TEST_LIMIT, '\0');
    std::size_t size = 0;
    while (size < SELF_TEST_LIMIT) {
      const std::size_t got = response->read(body.data() + size, SELF_TEST_LIMIT - size);
      if (got == 0) {
        break;
      }
      size += got;
    }
    body.resize(size);
    return body;
  }
}

}  // namespace

json::Object tls_self_test(const std::filesystem::path& path) {
  const std::string body = fetch_document(service::SELF_TEST_URL);
  // A parse failure ends the mode with the reader's own error.
  const json::Value document = json::parse(body);
  if (!document.is_object() || is_empty_version(document.as_object().find("version"))) {
    throw LauncherError(std::string(INVALID_CHECK));
  }

  json::Object report{
      {"ok", true},
      {"version", std::string(kestrun_unified::VERSION)},
      {"frozen", kestrun_unified::FROZEN},
      {"tls_verified", true},
      {"real_auth", false},
      {"game_opened", false},
  };
  _write_report(path, report);
  return report;
}

}  // namespace unified_launcher
