/*
 * Implements the service client. _open sends a request through the HTTPS transport and follows
 * redirects in a loop: redirect_target resolves each Location with the RFC 3986 helpers (split,
 * remove_dot_segments, compose), and a SameOriginRedirect built per call approves and rebuilds
 * each hop. _request_json builds on _open, adding JSON headers, an optional bearer token, a read
 * bounded at limit + 1 bytes, and strict UTF-8 and JSON checks, and maps every failure to one
 * LauncherError sentence. APIError ties each HTTP status to a fixed message.
 */
#include "kestrun_unified/service/client.h"

#include <algorithm>
#include <utility>

#include "kestrun_unified/common/text.h"
#include "kestrun_unified/service/validation.h"

namespace kestrun_unified::service {

namespace {

// The request headers that a followed redirect drops, with the body.
bool is_content_header(std::string_view name) {
  // Header names are compared without regard to ASCII letter case.
  const std::string lower = text::to_lower(name);
  return lower == "content-type" || lower == "content-length";
}

std::optional<std::string> find_header(const platform::HttpHeaders& headers,
                                       std::string_view name) {
  // The first match wins; later fields of the same name are ignored.
  for (const auto& [key, value] : headers) {
    if (platform::same_header_name(key, name)) {
      return value;
    }
  }
  return std::nullopt;
}

// A URI reference split by the pattern of RFC 3986, appendix B.
struct Reference {
  std::optional<std::string> scheme;
  std::optional<std::string> authority;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

bool is_scheme(std::string_view text) {
  // A scheme must start with an ASCII letter, then use only letters, digits, "+", "-" and ".".
  if (text.empty() || !((text[0] >= 'a' && text[0] <= 'z') || (text[0] >= 'A' && text[0] <= 'Z'))) {
    return false;
  }
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.';
  });
}

Reference split(std::string_view text) {
  Reference reference;
  if (const auto hash = text.find('#'); hash != std::string_view::npos) {
    reference.fragment = std::string(text.substr(hash + 1));
    text = text.substr(0, hash);
  }
  if (const auto question = text.find('?'); question != std::string_view::npos) {
    reference.query = std::string(text.substr(question + 1));
    text = text.substr(0, question);
  }
  if (const auto colon = text.find(':'); colon != std::string_view::npos) {
    const std::string_view candidate = text.substr(0, colon);
    // A colon after a "/" belongs to the path ("a/b:c"), so it is not read as a scheme.
    if (candidate.find('/') == std::string_view::npos && is_scheme(candidate)) {
      reference.scheme = std::string(candidate);
      text = text.substr(colon + 1);
    }
  }
  if (text.substr(0, 2) == "//") {
    text.remove_prefix(2);
    const auto slash = text.find('/');
    // When there is no further "/", the authority runs to the end and the path is empty.
    reference.authority = std::string(text.substr(0, slash));
    text = slash == std::string_view::npos ? std::string_view() : text.substr(slash);
  }
  reference.path = std::string(text);
  return reference;
}

// RFC 3986, section 5.2.4.
std::string remove_dot_segments(std::string_view input) {
  std::string output;
  while (!input.empty()) {
    // Example: "/a/b/../c" first appends "/a" and "/b"; "/../" then removes "/b" from the output
    // and leaves "/c", so the result is "/a/c".
    if (input.substr(0, 3) == "../") {
      input.remove_prefix(3);
    } else if (input.substr(0, 2) == "./") {
      input.remove_prefix(2);
    } else if (input.substr(0, 3) == "/./") {
      input.remove_prefix(2);
    } else if (input == "/.") {
      input = "/";
    } else if (input.substr(0, 4) == "/../" || input == "/..") {
      // The string "/.." has size 3 and is replaced by "/" so that a trailing slash stays.
      input = input.size() == 3 ? std::string_view("/") : input.substr(3);
      const auto last = output.rfind('/');
      // With no "/" left in the output, all of it is cleared.
      output.erase(last == std::string::npos ? 0 : last);
    } else if (input == "." || input == "..") {
      input = {};
    } else {
      // Searching from index 1 takes the leading "/" together with the segment, so each step moves
      // one "/name" to the output.
      const auto next = input.find('/', 1);
      const auto segment = input.substr(0, next);
      output.append(segment);
      input.remove_prefix(segment.size());
    }
  }
  return output;
}

std::string compose(const Reference& reference) {
  std::string result;
  if (reference.scheme) {
    result += *reference.scheme + ":";
  }
  if (reference.authority) {
    result += "//" + *reference.authority;
  }
  result += reference.path;
  if (reference.query) {
    result += "?" + *reference.query;
  }
  if (reference.fragment) {
    result += "#" + *reference.fragment;
  }
  return result;
}

}  // namespace

std::string APIError::text_for(int status) {
  switch (status) {
    case 401:
      return "Sessão inválida ou expirada. Digite sua senha novamente.";
    case 409:
      return "Há um conflito com uma sessão ativa. A conta não foi reconectada.";
    case 422:
      return "Confira os dados informados.";
    case 429:
      return "Muitas solicitações. Aguarde um pouco e tente novamente.";
    default:
      return "O servidor não concluiu a solicitação.";
  }
}

APIError::APIError(int status) : LauncherError(text_for(status)), status_(status) {}

bool is_redirect_status(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string resolve_reference(std::string_view base_text, std::string_view reference_text) {
  const Reference base = split(base_text);
  const Reference reference = split(reference_text);
  Reference target;
  if (reference.scheme) {
    target = reference;
    target.path = remove_dot_segments(reference.path);
  } else {
    target.scheme = base.scheme;
    if (reference.authority) {
      target.authority = reference.authority;
      target.path = remove_dot_segments(reference.path);
      target.query = reference.query;
    } else {
      target.authority = base.authority;
      if (reference.path.empty()) {
        target.path = base.path;
        // An empty reference path keeps the base path, and keeps the base query unless the
        // reference brings its own.
        target.query = reference.query ? reference.query : base.query;
      } else {
        if (reference.path.front() == '/') {
          target.path = remove_dot_segments(reference.path);
        } else if (base.authority && base.path.empty()) {
          target.path = remove_dot_segments("/" + reference.path);
        } else {
          const auto last = base.path.rfind('/');
          const std::string merged =
              (last == std::string::npos ? std::string() : base.path.substr(0, last + 1)) +
              reference.path;
          target.path = remove_dot_segments(merged);
        }
        target.query = reference.query;
      }
    }
    target.fragment = reference.fragment;
  }
  return compose(target);
}

std::optional<std::string> redirect_target(std::string_view request_url,
                                           const platform::HttpHeaders& headers) {
  const std::optional<std::string> location = find_header(headers, "Location");
  if (!location) {
    return std::nullopt;
  }
  const std::string_view trimmed = text::trim(*location);
  if (trimmed.empty()) {
    return std::nullopt;
  }
  // The target is relative to the hop being redirected, not to the first request.
  return resolve_reference(request_url, trimmed);
}

platform::HttpsRequest SameOriginRedirect::redirect_request(const platform::HttpsRequest& request,
                                                            int status, const std::string& target) {
  // The origin rule comes first: a target elsewhere is refused before anything else.
  _url(json::Value(target));

  const bool get = request.method == "GET";
  const bool post = request.method == "POST";
  if (!(get && is_redirect_status(status)) &&
      !(post && (status == 301 || status == 302 || status == 303))) {
    throw APIError(status);
  }

  const auto visited = visits_.find(target);
  // Both limits are checked before counting. Example: with MAX_REDIRECT_REPEATS at 4, the fifth
  // redirect to the same target throws; an eleventh distinct target is refused once ten are
  // recorded.
  if (visits_.size() >= MAX_REDIRECT_TARGETS ||
      (visited != visits_.end() && visited->second >= MAX_REDIRECT_REPEATS)) {
    throw APIError(status);
  }
  ++visits_[target];

  platform::HttpsRequest next;
  // Every hop followed becomes a GET; the body is not copied, and the content headers are dropped
  // below.
  next.method = "GET";
  next.url = target;
  next.timeout = request.timeout;
  next.ignore_content_length = request.ignore_content_length;
  next.body_cap = request.body_cap;
  for (const auto& header : request.headers) {
    if (!is_content_header(header.first)) {
      next.headers.push_back(header);
    }
  }
  return next;
}

ServiceResponse::ServiceResponse(std::unique_ptr<platform::HttpsResponse> response, std::string url)
    : response_(std::move(response)), url_(std::move(url)) {}

std::optional<std::string> ServiceResponse::header(std::string_view name) const {
  return find_header(headers(), name);
}

ServiceClient::ServiceClient()
    : ServiceClient(platform::make_https_transport(platform::default_https_options())) {}

ServiceClient::ServiceClient(std::shared_ptr<const platform::HttpsTransport> transport)
    : transport_(std::move(transport)) {}

std::unique_ptr<ServiceResponse> ServiceClient::_open(const ServiceRequest& request,
                                                      std::chrono::seconds timeout) const {
  _url(json::Value(request.url));

  platform::HttpsRequest hop;
  hop.method = request.method;
  hop.url = request.url;
  hop.headers = request.headers;
  hop.body = request.body;
  hop.timeout = timeout;
  hop.ignore_content_length = request.ignore_content_length;
  hop.body_cap = request.body_cap;

  // One redirect state per _open call, so the limits count one request's chain.
  SameOriginRedirect redirects;
  for (;;) {
    std::unique_ptr<platform::HttpsResponse> response = transport_->open(hop);
    const int status = response->status();
    // A redirect without a usable Location falls through to the status check and ends as APIError.
    if (is_redirect_status(status)) {
      if (const std::optional<std::string> target = redirect_target(hop.url, response->headers())) {
        // The redirect's own response is closed at the end of this iteration, before the
        // next hop connects.
        hop = redirects.redirect_request(hop, status, *target);
        continue;
      }
    }
    if (status < 200 || status > 299) {
      throw APIError(status);
    }
    return std::make_unique<ServiceResponse>(std::move(response), hop.url);
  }
}

json::Object ServiceClient::_request_json(const std::string& url,
                                          const std::optional<json::Value>& payload,
                                          const std::string& token, std::size_t limit) const {
  ServiceRequest request;
  // The value returned by _url becomes the request address.
  request.url = _url(json::Value(url));
  request.headers = {{"Accept", "application/json"}, {"User-Agent", std::string(USER_AGENT)}};
  if (!token.empty()) {
    request.headers.emplace_back("Authorization", "Bearer " + _token(json::Value(token)));
  }
  if (payload && !payload->is_null()) {
    request.method = "POST";
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = json::write_compact(*payload);
  }
  // One byte past the limit tells an answer that is too long; more never reaches this side.
  const std::size_t bound = limit + 1;
  request.body_cap = bound;

  std::string body;
  try {
    const std::unique_ptr<ServiceResponse> response = _open(request);
    // The final address after redirects is checked again before any of the body is trusted.
    _url(json::Value(response->url()));
    // Only 200 is accepted here, although _open lets any 2xx through.
    if (response->status() != 200) {
      throw APIError(response->status());
    }
    // One bounded read of limit + 1 bytes: more than that is never held.
    constexpr std::size_t BLOCK = 64 * 1024;
    while (body.size() < bound) {
      const std::size_t before = body.size();
      const std::size_t want = std::min(BLOCK, bound - before);
      body.resize(before + want);
      const std::size_t got = response->read(body.data() + before, want);
      body.resize(before + got);
      // A read of zero bytes marks the end of the body, which stops the loop before the cap.
      if (got == 0) {
        break;
      }
    }
    if (body.size() > limit) {
      throw LauncherError(std::string(RESPONSE_TOO_LARGE));
    }
  } catch (const LauncherError&) {
    throw;
  } catch (const platform::TransportError&) {
    throw LauncherError(std::string(CONNECTION_FAILED));
  }

  json::Value document;
  // The body must be strict UTF-8 before parsing, so malformed bytes give INVALID_RESPONSE rather
  // than reaching the parser.
  if (!text::is_valid_utf8(body)) {
    throw LauncherError(std::string(INVALID_RESPONSE));
  }
  try {
    document = json::parse(body);
  } catch (const json::ParseError&) {
    throw LauncherError(std::string(INVALID_RESPONSE));
  }
  if (!document.is_object()) {
    throw LauncherError(std::string(INVALID_RESPONSE));
  }
  // Moves the object out of the parsed value, which is discarded.
  return std::move(document.as_object());
}

}  // namespace kestrun_unified::service
