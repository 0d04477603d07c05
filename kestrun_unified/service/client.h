// The service client: the launcher's only way to the network.
//
// `_open` sends one request to the service origin over the platform's HTTPS transport and
// follows redirects itself, passing every target through `_url` before anything else is
// decided (`SameOriginRedirect`). `_request_json` sends one JSON request and returns the
// answer as a JSON object, with a bound on the answer's size and one fixed sentence for
// each way in which the exchange can fail.
//
// Nothing survives between requests: every request and every redirect hop opens a
// connection of its own, closed with its response. A ServiceClient keeps no state besides
// its transport, so one client may serve several background threads at once; the UI thread
// never calls it.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kestrun_unified/common/json.h"
#include "kestrun_unified/platform/https.h"
#include "unified_launcher/core_contract.h"

namespace kestrun_unified::service {

using unified_launcher::LauncherError;

// The largest JSON answer that `_request_json` accepts by default, in bytes (256 KiB).
inline constexpr std::size_t RESPONSE_LIMIT = 262144;
// Connecting, and each wait for data, per request of a redirect chain.
inline constexpr std::chrono::seconds DEFAULT_TIMEOUT{20};
// Redirects: at most this many different targets per request, each at most this often.
inline constexpr std::size_t MAX_REDIRECT_TARGETS = 10;
inline constexpr int MAX_REDIRECT_REPEATS = 4;
inline constexpr std::string_view USER_AGENT = "KestrunSuiteLauncher/1.0";

inline constexpr std::string_view RESPONSE_TOO_LARGE =
    "Resposta do servidor excede o limite permitido.";
inline constexpr std::string_view CONNECTION_FAILED =
    "Não foi possível conectar ao servidor. Tente novamente.";
inline constexpr std::string_view INVALID_RESPONSE = "Resposta inválida do servidor.";

// An HTTP status that ended a request. Its text is fixed by the status: 401, 409, 422 and
// 429 have their own sentences, every other status "O servidor não concluiu a solicitação.".
class APIError : public LauncherError {
 public:
  explicit APIError(int status);
  int status() const noexcept { return status_; }

  static std::string text_for(int status);

 private:
  int status_;
};

// The redirect rules of `_open`, one decision per redirect answer. Follows the standard
// rules of an HTTPS client (a GET is followed for 301, 302, 303, 307 and 308; a POST only
// for 301, 302 and 303, as a GET without body and Content-Type; at most
// MAX_REDIRECT_TARGETS different targets and MAX_REDIRECT_REPEATS visits of one target),
// with the origin rule first: every target passes `_url` before anything else is decided.
class SameOriginRedirect {
 public:
  // The request to send next, or throws: the LauncherError of `_url` when the target
  // leaves the service origin, APIError(status) when the rules refuse to follow.
  // `target` is already absolute.
  platform::HttpsRequest redirect_request(const platform::HttpsRequest& request, int status,
                                          const std::string& target);

 private:
  std::map<std::string, int> visits_;
};

// True for 301, 302, 303, 307 and 308.
bool is_redirect_status(int status);

// Resolves a Location value against the address of the redirected request (RFC 3986
// reference resolution, dot segments removed). The result is not validated.
std::string resolve_reference(std::string_view base, std::string_view reference);

// The target of a redirect answer with these header fields: its first Location field (the
// name matched without regard to ASCII letter case), trimmed, resolved against
// `request_url`, the address of the redirected request. nullopt when there is no Location
// or it is empty: the answer then counts as a final status. The target is not validated.
std::optional<std::string> redirect_target(std::string_view request_url,
                                           const platform::HttpHeaders& headers);

// One request for `_open`.
struct ServiceRequest {
  // "GET" or "POST".
  std::string method = "GET";
  // An address on the service origin.
  std::string url;
  // Sent in this order, as given; the transport adds only Host, Content-Length,
  // "Accept-Encoding: identity" and "Connection: close" (no Accept, no User-Agent of its
  // own).
  platform::HttpHeaders headers;
  std::optional<std::string> body;
  // Read the body until the peer closes, whatever Content-Length says; the header itself
  // is still in headers(), for the caller to judge (the archive download does).
  bool ignore_content_length = false;
  // At most this many body bytes are ever handed out, and the transport holds little more
  // (platform::HttpsRequest::body_cap); kept for every hop of a redirect chain.
  std::optional<std::size_t> body_cap;
};

// The open response of the last hop: status 200 to 299.
class ServiceResponse {
 public:
  ServiceResponse(std::unique_ptr<platform::HttpsResponse> response, std::string url);

  int status() const { return response_->status(); }
  // The address of the request that got this response, after all redirects. Not yet
  // validated: callers apply `_url` to it.
  const std::string& url() const { return url_; }
  // The raw header fields, as the transport reports them (platform/https.h).
  const platform::HttpHeaders& headers() const { return response_->headers(); }
  // The first header of that name (ASCII case-insensitive), if any.
  std::optional<std::string> header(std::string_view name) const;
  // Up to `capacity` bytes of what has arrived, waiting at most the time-out when nothing
  // has; 0 at the end of the body. Throws platform::TransportError or
  // platform::MalformedResponse.
  std::size_t read(char* buffer, std::size_t capacity) { return response_->read(buffer, capacity); }

 private:
  std::unique_ptr<platform::HttpsResponse> response_;
  std::string url_;
};

class ServiceClient {
 public:
  // The client of normal operation: the platform's transport with default_https_options().
  ServiceClient();
  explicit ServiceClient(std::shared_ptr<const platform::HttpsTransport> transport);

  // Sends `request` and follows its redirects under SameOriginRedirect. The time-out
  // bounds connecting and each wait for data, anew for every hop (the archive download
  // passes 30 s). Returns the open response of the last hop, closed when destroyed.
  //
  // Throws, and closes every response first:
  // - LauncherError from `_url`: the request address, a redirect target;
  // - APIError(status): a final status outside 200 to 299, a redirect without Location
  //   (a final status), a redirect the rules do not follow (POST with 307 or 308, the two
  //   limits);
  // - platform::TransportError: connecting or transferring failed (the caller maps it to
  //   its own sentence);
  // - platform::MalformedResponse: the answer is not HTTP.
  // The response is returned unvalidated otherwise: callers check url() and status().
  std::unique_ptr<ServiceResponse> _open(const ServiceRequest& request,
                                         std::chrono::seconds timeout = DEFAULT_TIMEOUT) const;

  // One JSON request: a GET, or a POST of `payload` (when given and not null) as compact
  // JSON; Authorization "Bearer <token>" when `token` is not empty. Returns the answer, a
  // JSON object of at most `limit` bytes; the body is read with a cap of `limit` + 1 bytes
  // (ServiceRequest::body_cap), so no more of it is ever held.
  //
  // Throws LauncherError with the sentence of the first failure: `_url` on `url` and
  // `_token` on `token` (before anything is sent), the `_url` errors of redirect targets
  // and of the final address, APIError for a status other than 200, RESPONSE_TOO_LARGE,
  // CONNECTION_FAILED for any transport failure, INVALID_RESPONSE for a body that is not
  // strict UTF-8 JSON or whose top level is not an object. A malformed HTTP answer passes
  // as platform::MalformedResponse, which is no LauncherError.
  json::Object _request_json(const std::string& url,
                             const std::optional<json::Value>& payload = std::nullopt,
                             const std::string& token = "",
                             std::size_t limit = RESPONSE_LIMIT) const;

 private:
  std::shared_ptr<const platform::HttpsTransport> transport_;
};

}  // namespace kestrun_unified::service
