/*
 * Runs a one-request-per-connection HTTPS server whose answers tests script through routes. The
 * constructor picks a leaf certificate (stored in a folder, or generated with a CA bundle in a
 * temporary folder), builds the TLS context and then starts the Acceptor, which calls serve for
 * each accepted socket. serve completes the handshake, reads and parses the head and body, records
 * the request, looks up the route and either hands the stream to a raw handler or writes the
 * handler's Response through a TlsSink. Routes and the record are shared between callers and
 * serving threads under mutex_.
 */
#include "tools/local_service/local_service.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include "kestrun_unified/common/config.h"
#include "tools/local_service/acceptor.h"
#include "tools/local_service/certificates.h"
#include "tools/local_service/identity_store.h"

namespace kestrun_tools {

namespace {

// Bounds on what the service reads of a request.
constexpr std::size_t MAX_REQUEST_HEAD = 64 * 1024;
// Content-Length values above this are capped at it, so at most 16 MiB of body is read and
// recorded per request.
constexpr std::size_t MAX_REQUEST_BODY = 16 * 1024 * 1024;

bool same_name(std::string_view a, std::string_view b) {
  // Folds only ASCII A to Z, so "Content-Length" matches "content-length"; strings of different
  // lengths never match.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

bool has_header(const Headers& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& header) { return same_name(header.first, name); });
}

std::string_view trim_spaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  return text;
}

const char* reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 409:
      return "Conflict";
    case 422:
      return "Unprocessable Content";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    // Codes not listed get this generic phrase: 418 goes out as "HTTP/1.1 418 Status".
    default:
      return "Status";
  }
}

// Parses a request head ("METHOD target version", header lines); false when unreadable.
bool parse_head(std::string_view head, Request& request) {
  // Example: "GET /a?b=1 HTTP/1.1" splits at its two spaces into method "GET", target "/a?b=1" and
  // version "HTTP/1.1"; a line without two spaces is unreadable.
  const auto line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  const auto first = line.find(' ');
  const auto second = line.find(' ', first == std::string_view::npos ? first : first + 1);
  if (first == std::string_view::npos || second == std::string_view::npos) {
    return false;
  }
  request.method = std::string(line.substr(0, first));
  std::string_view target = line.substr(first + 1, second - first - 1);
  // The absolute form ("https://host:443/path"), which servers must accept and which Wine's
  // WinHTTP sends even inside a proxy tunnel, is recorded in the origin form.
  if (const auto scheme_end = target.find("://");
      scheme_end != std::string_view::npos && target.find('/') > scheme_end) {
    const auto path_start = target.find('/', scheme_end + 3);
    target =
        path_start == std::string_view::npos ? std::string_view("/") : target.substr(path_start);
  }
  request.target = std::string(target);
  request.version = std::string(line.substr(second + 1));
  request.path = request.target.substr(0, request.target.find('?'));
  // The caller cuts the head after the last header's "\r\n", so each header line ends with one and
  // the loop stops when rest runs out; an empty line also ends it.
  std::string_view rest = line_end == std::string_view::npos ? "" : head.substr(line_end + 2);
  while (!rest.empty()) {
    const auto end = rest.find("\r\n");
    std::string_view header = rest.substr(0, end);
    rest = end == std::string_view::npos ? "" : rest.substr(end + 2);
    if (header.empty()) {
      break;
    }
    const auto colon = header.find(':');
    if (colon == std::string_view::npos) {
      return false;
    }
    request.headers.emplace_back(std::string(header.substr(0, colon)),
                                 std::string(trim_spaces(header.substr(colon + 1))));
  }
  return true;
}

}  // namespace

std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (same_name(key, name)) {
      return value;
    }
  }
  return std::nullopt;
}

Response json_response(std::string body, int status) {
  Response response;
  response.status = status;
  response.headers = {{"Content-Type", "application/json"}};
  response.body = std::move(body);
  return response;
}

Response redirect_response(int status, std::string location) {
  Response response;
  response.status = status;
  response.headers = {{"Location", std::move(location)}};
  return response;
}

// Content-Length is the sum of the parts, so {"ab", "cde"} announces 5; the writer pauses before
// every part, the first included, and stops at the first pause or write that fails.
Response slow_response(std::vector<std::string> parts, std::chrono::milliseconds pause) {
  std::size_t total = 0;
  for (const auto& part : parts) {
    total += part.size();
  }
  Response response;
  response.headers = {{"Content-Length", std::to_string(total)}};
  response.body_writer = [parts = std::move(parts), pause](Sink& sink) {
    for (const auto& part : parts) {
      if (!sink.pause(pause) || !sink.write(part)) {
        return;
      }
    }
  };
  return response;
}

Response stalled_response(std::string first_part, std::size_t declared_length) {
  Response response;
  response.headers = {{"Content-Length", std::to_string(declared_length)}};
  // Content-Length announces declared_length whatever first_part holds; the writer holds the
  // connection only after first_part was written.
  response.body_writer = [first_part = std::move(first_part)](Sink& sink) {
    if (sink.write(first_part)) {
      sink.hold();
    }
  };
  return response;
}

struct LocalService::Tls {
  SSL_CTX* context = nullptr;
  ~Tls() { SSL_CTX_free(context); }
};

namespace {

// A Sink over one accepted connection, writing through SSL and pausing, holding or resetting
// through the Acceptor; gone_ latches after the first failed write or a reset, and serve reads
// gone and was_reset to decide how to close.
class TlsSink final : public Sink {
 public:
  TlsSink(SSL* ssl, int fd, Acceptor& acceptor) : ssl_(ssl), fd_(fd), acceptor_(acceptor) {}

  bool write(std::string_view bytes) override {
    if (gone_ || acceptor_.stopping()) {
      return false;
    }
    while (!bytes.empty()) {
      // SSL_write takes an int length, so bytes go out in chunks of at most 1 MiB (1 << 20): a 3
      // MiB body takes three calls, and the loop advances by what each call reports written.
      const int chunk = static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20));
      const int written = SSL_write(ssl_, bytes.data(), chunk);
      if (written <= 0) {
        gone_ = true;
        return false;
      }
      bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
  }
  bool pause(std::chrono::milliseconds duration) override {
    return !gone_ && acceptor_.pause(duration);
  }
  void hold() override {
    if (!gone_) {
      acceptor_.hold();
    }
  }
  void reset() override {
    if (!gone_) {
      gone_ = true;
      was_reset_ = true;
      // After a reset the Acceptor has handled fd, so finish in serve skips both close_notify and
      // close_connection.
      acceptor_.reset_connection(fd_);
    }
  }

  bool gone() const { return gone_; }
  bool was_reset() const { return was_reset_; }

 private:
  SSL* ssl_;
  int fd_;
  Acceptor& acceptor_;
  bool gone_ = false;
  bool was_reset_ = false;
};

}  // namespace

LocalService::LocalService(ServiceOptions options) : tls_(std::make_unique<Tls>()) {
  const std::string host = options.certificate_host.empty()
                               ? std::string(kestrun_unified::SERVICE_HOST)
                               : options.certificate_host;
  Identity leaf;
  if (options.identity_folder) {
    StoredIdentities stored = load_or_create_identities(*options.identity_folder, host);
    leaf = std::move(stored.leaf);
    ca_bundle_ = stored.ca_bundle;
  } else {
    const Identity authority = make_authority("Kestrun local test CA");
    // Both CAs carry the same name, so a leaf issued by rogue differs only in its signature; the
    // bundle written below holds authority's certificate in both cases.
    const Identity rogue = make_authority("Kestrun local test CA");  // same name, other key
    leaf = make_leaf(options.trusted_issuer ? authority : rogue, host);

    std::string pattern =
        (std::filesystem::temp_directory_path() / "kestrun-local-service-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place, so pattern then names the created folder,
    // which the destructor removes through folder_.
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("local service: no temporary folder");
    }
    folder_ = pattern;
    ca_bundle_ = folder_ / "ca.pem";
    std::ofstream out(ca_bundle_, std::ios::binary);
    out << to_pem(*authority.certificate);
    if (!out.flush()) {
      throw std::runtime_error("local service: CA bundle not written");
    }
  }

  // TLS 1.2 is the lowest version accepted; any failure while building the context throws before
  // the Acceptor exists.
  tls_->context = SSL_CTX_new(TLS_server_method());
  if (tls_->context == nullptr ||
      SSL_CTX_set_min_proto_version(tls_->context, TLS1_2_VERSION) != 1 ||
      SSL_CTX_use_certificate(tls_->context, leaf.certificate.get()) != 1 ||
      SSL_CTX_use_PrivateKey(tls_->context, leaf.key.get()) != 1) {
    throw std::runtime_error("local service: TLS context");
  }
  // The Acceptor comes last because serve, which it calls, uses the finished tls_->context.
  acceptor_ = std::make_unique<Acceptor>([this](int fd) { serve(fd); }, options.port);
}

LocalService::~LocalService() {
  // stop() runs before the temporary folder is removed; with an identity folder, folder_ stays
  // empty and nothing is removed.
  stop();
  if (!folder_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
}

std::uint16_t LocalService::port() const {
  return acceptor_->port();
}

std::string LocalService::connect_to() const {
  return "127.0.0.1:" + std::to_string(port());
}

// Static and without a port: clients dial connect_to() while asking for this host name, which the
// leaf names by default.
std::string LocalService::url(std::string_view path_and_query) {
  return "https://" + std::string(kestrun_unified::SERVICE_HOST) + std::string(path_and_query);
}

void LocalService::route(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(mutex_);
  routes_[{std::move(method), std::move(path)}] = Route{std::move(handler), nullptr};
}

void LocalService::route_raw(std::string method, std::string path, RawHandler handler) {
  std::lock_guard lock(mutex_);
  routes_[{std::move(method), std::move(path)}] = Route{nullptr, std::move(handler)};
}

void LocalService::answer(std::string method, std::string path, Response response) {
  route(std::move(method), std::move(path),
        [response = std::move(response)](const Request&) { return response; });
}

std::vector<Request> LocalService::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t LocalService::connections() const {
  return acceptor_->connections();
}

void LocalService::clear_record() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

void LocalService::stop() {
  if (acceptor_) {
    acceptor_->stop();
  }
}

std::optional<LocalService::Route> LocalService::find_route(const std::string& method,
                                                            const std::string& path) const {
  std::lock_guard lock(mutex_);
  // An exact method wins over "*", so route("*", "/a") answers only methods without their own "/a"
  // route. The Route is returned by value, so the handler runs after mutex_ is released and may
  // itself call route or requests.
  for (const auto& key : {std::pair{method, path}, std::pair{std::string("*"), path}}) {
    if (auto found = routes_.find(key); found != routes_.end()) {
      return found->second;
    }
  }
  return std::nullopt;
}

void LocalService::serve(int fd) {
  SSL* ssl = SSL_new(tls_->context);
  TlsSink sink(ssl, fd, *acceptor_);
  // finish sends close_notify only while the connection still works, and closes fd only when reset
  // has not already ended it; the SSL object is freed and the error queue cleared in every case.
  auto finish = [&] {
    if (!sink.was_reset()) {
      if (!sink.gone()) {
        SSL_shutdown(ssl);
      }
      acceptor_->close_connection(fd);
    }
    SSL_free(ssl);
    ERR_clear_error();
  };
  if (ssl == nullptr) {
    acceptor_->close_connection(fd);
    return;
  }
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) != 1) {
    // A failed handshake ends with a TCP reset and no answer.
    sink.reset();
    finish();
    return;
  }

  // The head, up to the blank line, then a Content-Length body.
  std::string data;
  std::size_t head_end = std::string::npos;
  char buffer[16 * 1024];
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    // The size check runs before each read, so a head can grow to 64 KiB plus one 16 KiB buffer
    // before the connection is closed without an answer.
    if (data.size() > MAX_REQUEST_HEAD) {
      finish();
      return;
    }
    const int got = SSL_read(ssl, buffer, sizeof buffer);
    if (got <= 0) {
      finish();
      return;
    }
    data.append(buffer, static_cast<std::size_t>(got));
  }
  Request request;
  if (!parse_head(std::string_view(data).substr(0, head_end + 2), request)) {
    finish();
    return;
  }
  std::size_t body_length = 0;
  // Digits are read up to the first non-digit: "123" gives 1, 12, 123 and "12abc" gives 12.
  // Reading stops once the value passes 16 MiB, and the min caps it at MAX_REQUEST_BODY.
  if (auto length = request.header("Content-Length")) {
    for (char c : *length) {
      if (c < '0' || c > '9' || body_length > MAX_REQUEST_BODY) {
        break;
      }
      body_length = body_length * 10 + static_cast<std::size_t>(c - '0');
    }
    body_length = std::min(body_length, MAX_REQUEST_BODY);
  }
  // Bytes read along with the head start the body. The resize drops anything past body_length, and
  // a client that closes early leaves the body shorter.
  request.body = data.substr(head_end + 4);
  while (request.body.size() < body_length) {
    const int got = SSL_read(ssl, buffer, sizeof buffer);
    if (got <= 0) {
      break;
    }
    request.body.append(buffer, static_cast<std::size_t>(got));
  }
  request.body.resize(std::min(request.body.size(), body_length));
  {
    // Recording comes before routing, so unrouted requests and requests whose handler throws also
    // show up in requests().
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
  }

  const std::optional<Route> route = find_route(request.method, request.path);
  if (route && route->raw) {
    route->raw(request, sink);
    finish();
    return;
  }
  Response response;
  try {
    // A handler exception goes no further: the client gets 500 with "{}".
    response = route ? route->handler(request) : json_response("{}", 404);
  } catch (const std::exception& error) {
    response = json_response("{}", 500);
  }
  std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " +
                     (response.reason.empty() ? reason_phrase(response.status) : response.reason) +
                     "\r\n";
  for (const auto& [name, value] : response.headers) {
    head += name + ": " + value + "\r\n";
  }
  // Example: body "abc" with no length header gets "Content-Length: 3"; with a body_writer nothing
  // is added.
  if (response.automatic_length && !response.body_writer &&
      !has_header(response.headers, "Content-Length") &&
      !has_header(response.headers, "Transfer-Encoding")) {
    head += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  }
  head += "Connection: close\r\n\r\n";
  // The body follows only if the head was written; a failed write leaves the sink gone, so finish
  // skips close_notify.
  if (sink.write(head)) {
    if (response.body_writer) {
      response.body_writer(sink);
    } else {
      sink.write(response.body);
    }
  }
  finish();
}

}  // namespace kestrun_tools
