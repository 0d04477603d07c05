// The HTTPS transport: one request, one connection, one hop.
//
// A transport sends one HTTPS request and hands back the response as soon as its head has
// arrived; the body is then pulled by the caller in blocks of its own size. The transport
// never follows a redirect (the service client decides about every target itself), never
// reuses a connection, and keeps no cookie, cache or TLS session: each open() builds a
// fresh client that dies with its response.
//
// Security settings that no caller can change: HTTPS only, TLS 1.2 or newer, certificate
// chain and host name verified (against the system's trusted roots unless the options name
// a bundle), only the identity coding asked for ("Accept-Encoding: identity") and no content
// coding decoded, HTTP/1.1 with "Connection: close".
// The user's proxy configuration is honoured (on POSIX the variables https_proxy,
// HTTPS_PROXY, all_proxy, ALL_PROXY, no_proxy and NO_PROXY; on Windows those first, then the
// Internet settings: a configuration script or automatic detection, asked for at most the
// request's time-out, else the manual proxy list; each proxy of a list is tried in turn
// when the one before cannot be connected to, a direct connection where the list says so).
//
// Time-outs: `HttpsRequest::timeout` bounds establishing the connection (TCP, proxy tunnel
// and TLS handshake) and then each single wait for data: the wait for the response head,
// and each read() that finds nothing buffered. It never bounds the whole exchange, so a
// long body keeps flowing as long as data keeps arriving.
//
// Errors are deliberately not runtime errors: their texts are the transport's own and must
// never reach the user; the service client maps them to its fixed sentences.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrun_build_config.h"
#include "kestrun_unified/platform/proxy_list.h"

namespace kestrun_unified::platform {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// Whether two header field names are the same name: equal apart from ASCII letter case.
bool same_header_name(std::string_view a, std::string_view b);

// A failure to connect or to transfer: name resolution, refused or reset connection, proxy
// refusal, TLS handshake, certificate or host-name verification, a time-out, a body cut
// short of its declared length (or of its last chunk), any socket error.
class TransportError : public std::exception {
 public:
  explicit TransportError(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// The peer answered, but not in HTTP: an unreadable status line or status code, an
// over-long header line, a broken chunk header. Reported only where the platform's HTTP
// stack tells such an answer apart from a transfer failure; elsewhere the same answer is a
// TransportError (which answers map where on WinHTTP: the top of https_win.cpp).
class MalformedResponse : public std::exception {
 public:
  explicit MalformedResponse(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

struct HttpsRequest {
  // "GET" or "POST".
  std::string method = "GET";
  // An absolute https address. The caller has validated it.
  std::string url;
  // Sent in this order, as given. The transport adds only Host, Content-Length (with a
  // body), "Accept-Encoding: identity" and "Connection: close", and suppresses every header
  // of its own otherwise (no default Accept, no Expect, no User-Agent).
  HttpHeaders headers;
  // The request body, sent as is; absent: no body.
  std::optional<std::string> body;
  // Connecting, and each wait for data (see above).
  std::chrono::milliseconds timeout{20000};
  // When true the body is read until the peer closes the connection, whatever a
  // Content-Length header says (the header is still reported in headers()). A body that
  // stops early then simply ends, and the caller judges its length itself. A chunked body
  // is still decoded. WinHTTP still ends the body at a Content-Length that it reads as a
  // number (Wine's WinHTTP reads an empty value as 0); the caller's own test of the header
  // refuses such heads.
  bool ignore_content_length = false;
  // When set, read() hands out at most this many body bytes in all: once they are out, it
  // returns 0 as at the end of the body, whatever the peer still sends. The transport then
  // receives in blocks of at most CAPPED_RECEIVE_BLOCK and holds at most that much beyond
  // the bytes still to be handed out, so a peer can never make it hold more.
  std::optional<std::size_t> body_cap;
};

// The receive block of a capped read (HttpsRequest::body_cap), 16 KiB.
inline constexpr std::size_t CAPPED_RECEIVE_BLOCK = 16384;

class HttpsResponse {
 public:
  virtual ~HttpsResponse() = default;

  // The final status code of this hop (an interim 1xx answer is skipped).
  virtual int status() const = 0;

  // The response's header fields in the order received, names as sent by the peer. Each
  // value has its leading spaces and tabs removed and nothing else; a folded continuation
  // line is appended to the value before it. Repeated fields stay separate entries.
  virtual const HttpHeaders& headers() const = 0;

  // Copies up to `capacity` (at least 1) body bytes into `buffer` and returns how many. It
  // returns everything that has already arrived, up to `capacity`, without waiting for
  // more; when nothing has arrived it waits for data, at most the request's time-out. 0
  // means the body has ended (for a capped read also: the cap has been handed out). Throws
  // TransportError or MalformedResponse; bytes that arrived before a failure are returned first,
  // the failure is thrown by the next call.
  virtual std::size_t read(char* buffer, std::size_t capacity) = 0;

  // Body bytes that the transport has received and holds for this response without having
  // handed them out yet, as far as it can see them: on libcurl its own buffer and the block
  // that libcurl keeps while the transfer is paused; on WinHTTP what the stack has announced
  // as available and read() has not yet taken. For a capped read never more than the bytes
  // still to be handed out plus CAPPED_RECEIVE_BLOCK.
  virtual std::size_t held_bytes() const = 0;
};

class HttpsTransport {
 public:
  virtual ~HttpsTransport() = default;

  // Connects, sends the request and waits for the head of the response. Returns the
  // response whatever its status (a redirect is returned, not followed). Throws
  // TransportError or MalformedResponse. Any thread; a transport may serve several threads
  // at once, every response belongs to the thread that reads it.
  virtual std::unique_ptr<HttpsResponse> open(const HttpsRequest& request) const = 0;
};

// Test seams. A release build never fills them (see default_https_options); tests build
// their own transports with them.
struct HttpsOptions {
  // "HOST:PORT": every connection to port 443 of the service host goes to this address
  // instead. The certificate is still verified for the service host and the Host header
  // still names it. Such a connection never goes through a proxy.
  std::optional<std::string> connect_to;
  // A PEM file whose certificates replace the system's trusted roots.
  std::optional<std::filesystem::path> ca_bundle;
  // Multiplies every request's time-out (connecting and each wait) by this factor, so that
  // a stall is reported in a fraction of a second while the callers' time-outs keep their
  // proportions (the download's 30 s stays longer than a JSON request's 20 s). A scaled
  // time-out is at least 1 ms.
  std::optional<double> timeout_scale;
#if KESTRUN_DEV_SEAMS
  // Windows, development builds only: these Internet settings in place of the current
  // user's, so that a test can name a configuration script or a proxy list of its own.
  std::optional<SystemProxySettings> system_proxy_settings;
#endif
};

// The time-out of `request` under `options`: the request's own, multiplied by
// `timeout_scale` when set, and never below 1 ms. Both transports use it.
std::chrono::milliseconds effective_timeout(const HttpsRequest& request,
                                            const HttpsOptions& options);

// The options of normal operation: empty. In a development build (DEV_SEAMS) the
// environment variables KESTRUN_DEV_CONNECT_TO and KESTRUN_DEV_CA_BUNDLE fill
// `connect_to` and `ca_bundle` when set and not empty; a release build contains no code
// that reads them.
HttpsOptions default_https_options();

// The platform's transport (libcurl on POSIX, WinHTTP on Windows).
std::shared_ptr<const HttpsTransport> make_https_transport(HttpsOptions options);

}  // namespace kestrun_unified::platform
