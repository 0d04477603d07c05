// The local HTTPS service kit: a real TLS server on 127.0.0.1 that plays the service for
// tests, the development service and the benchmark.
//
// - A throwaway certificate authority and a leaf certificate are generated in memory when
//   the service starts (nothing is ever read from or committed to disk but the CA's public
//   certificate, written to ca_bundle() for the client to trust). The leaf names the
//   service host unless the options ask for another host or for an issuer the bundle does
//   not hold.
// - Routes by method and path answer with a scripted Response (status, headers, body,
//   redirects, exact sizes, a slow or stalled body) or hand the raw TLS stream to a raw
//   handler, which writes whatever bytes it likes (malformed heads, odd Content-Length
//   forms, chunked bodies cut short, an early close).
// - Every request that arrives is recorded, with its method, target, headers and body, and
//   every accepted TCP connection is counted, so that tests can assert what a client sent
//   and that it sent nothing at all.
//
// One request per connection: the service answers with "Connection: close" semantics and
// closes the connection after each answer. POSIX sockets; all methods are thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrun_tools {

using Headers = std::vector<std::pair<std::string, std::string>>;

// One request as the service received it.
struct Request {
  std::string method;
  std::string target;  // as sent: path and query (the absolute form is cut to this)
  std::string path;    // the target up to "?"
  std::string version;
  Headers headers;  // names as sent, values without surrounding spaces
  std::string body;

  // The first header of that name (ASCII case-insensitive), if any.
  std::optional<std::string> header(std::string_view name) const;
};

// The connection to the client, for raw handlers and body writers.
class Sink {
 public:
  virtual ~Sink() = default;
  // Writes all of `bytes`. False when the client has gone or the service is stopping.
  virtual bool write(std::string_view bytes) = 0;
  // Waits `duration`. False when the service began to stop meanwhile.
  virtual bool pause(std::chrono::milliseconds duration) = 0;
  // Keeps the connection open, sending nothing, until the service stops: a stall.
  virtual void hold() = 0;
  // Ends the connection at once with a TCP reset and no TLS close_notify.
  virtual void reset() = 0;
};

struct Response {
  int status = 200;
  // Empty: the standard reason phrase of `status`.
  std::string reason;
  // Sent in this order, as given.
  Headers headers;
  std::string body;
  // When set, it writes the body itself after the head and `body` is not sent. The head
  // then carries only the headers above (no automatic Content-Length).
  std::function<void(Sink&)> body_writer;
  // Adds "Content-Length: <body size>" unless `headers` already holds Content-Length or
  // Transfer-Encoding, or a body_writer is set.
  bool automatic_length = true;
};

// Writes `response` as the service does for a scripted route: the status line, the headers,
// the automatic Content-Length where it applies, "Connection: close", then the body (or what
// the body writer writes). For raw handlers that answer in the ordinary way.
void send_response(const Response& response, Sink& sink);

using Handler = std::function<Response(const Request&)>;
// Writes the whole answer, head included, straight onto the TLS stream.
using RawHandler = std::function<void(const Request&, Sink&)>;

// A JSON answer: Content-Type application/json and the body as given.
Response json_response(std::string body, int status = 200);
// A redirect answer with a Location header.
Response redirect_response(int status, std::string location);
// A body sent in `parts`, each after `pause`; Content-Length announces their total.
Response slow_response(std::vector<std::string> parts, std::chrono::milliseconds pause);
// Announces `declared_length` bytes, sends `first_part`, then stalls until the service
// stops.
Response stalled_response(std::string first_part, std::size_t declared_length);

struct Identity;

struct ServiceOptions {
  // The DNS name the leaf certificate is issued for; empty: the service host.
  std::string certificate_host;
  // False: the leaf is signed by a second, throwaway CA that ca_bundle() does not hold.
  bool trusted_issuer = true;
  // The loopback port to listen on; 0: a free port that the system chooses.
  std::uint16_t port = 0;
  // When set, the CA and the leaf are kept in this folder and reused on the next start
  // (identity_store.h); ca_bundle() is then the CA certificate there, and the folder stays
  // when the service ends. `trusted_issuer` does not apply.
  std::optional<std::filesystem::path> identity_folder;
  // When set, the service presents this leaf (made by its owner, certificates.h) and
  // ca_bundle() is `leaf_ca_bundle`; nothing is generated or written, and the options
  // above but `port` do not apply.
  std::shared_ptr<const Identity> leaf = nullptr;
  std::filesystem::path leaf_ca_bundle = {};
};

class Acceptor;

class LocalService {
 public:
  explicit LocalService(ServiceOptions options = {});
  ~LocalService();

  LocalService(const LocalService&) = delete;
  LocalService& operator=(const LocalService&) = delete;

  std::uint16_t port() const;
  // "127.0.0.1:<port>", the form of the connect-to seam.
  std::string connect_to() const;
  // A PEM file with the certificate of the CA that issued the leaf (when trusted).
  const std::filesystem::path& ca_bundle() const { return ca_bundle_; }
  // "https://<service host>" followed by `path_and_query`.
  static std::string url(std::string_view path_and_query);

  // Routes: exact method ("*" for any) and exact path (without the query). A later route
  // for the same method and path replaces the earlier one. Unrouted requests get 404.
  void route(std::string method, std::string path, Handler handler);
  void route_raw(std::string method, std::string path, RawHandler handler);
  // A fixed answer for every request to that route.
  void answer(std::string method, std::string path, Response response);

  // Every request received so far, in order of arrival.
  std::vector<Request> requests() const;
  // The number of TCP connections accepted so far, a failed TLS handshake included.
  std::size_t connections() const;
  void clear_record();

  // Stops accepting, wakes stalled answers, closes every connection and joins the
  // threads. Called by the destructor; idempotent.
  void stop();

 private:
  struct Route {
    Handler handler;
    RawHandler raw;
  };
  struct Tls;

  void serve(int fd);
  std::optional<Route> find_route(const std::string& method, const std::string& path) const;

  std::filesystem::path folder_;
  std::filesystem::path ca_bundle_;
  std::unique_ptr<Tls> tls_;
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, Route> routes_;
  std::vector<Request> requests_;
  std::unique_ptr<Acceptor> acceptor_;
};

// A tiny HTTP proxy on 127.0.0.1 that records the first line of every request it gets
// (for HTTPS: "CONNECT host:port HTTP/1.1"). Without a tunnel port it then closes the
// connection; with one it answers 200 and relays the stream to 127.0.0.1:<tunnel port>,
// whatever host the client asked for.
//
// With a tunnel target instead, the target decides for each CONNECT by the authority asked
// for ("host:port" as sent): a loopback port to relay to, or nothing, which the proxy
// answers with 403; a port that refuses the connection gets 502. Any other request gets 405.
class RecordingProxy {
 public:
  using TunnelTarget = std::function<std::optional<std::uint16_t>(std::string_view authority)>;

  explicit RecordingProxy(std::optional<std::uint16_t> tunnel_port = std::nullopt);
  explicit RecordingProxy(TunnelTarget target);
  ~RecordingProxy();

  RecordingProxy(const RecordingProxy&) = delete;
  RecordingProxy& operator=(const RecordingProxy&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>", the form of the https_proxy variable.
  std::string url() const;
  std::vector<std::string> request_lines() const;
  // The whole head of every request, up to and with its blank line (or as much as arrived).
  std::vector<std::string> request_heads() const;
  void clear_record();
  // From now on every request is answered with `head` and closed, nothing tunnelled
  // (nullopt: tunnel again). The requests are still recorded.
  void set_answer(std::optional<std::string> head);
  // From now on every request is recorded and its connection held open, nothing answered,
  // until the client closes it or the proxy stops: a server that never answers. Ended by
  // set_answer.
  void hold_requests();
  void stop();

 private:
  void serve(int fd);

  std::optional<std::uint16_t> tunnel_port_;
  TunnelTarget target_;
  mutable std::mutex mutex_;
  std::vector<std::string> heads_;
  std::optional<std::string> answer_;
  bool hold_ = false;
  std::unique_ptr<Acceptor> acceptor_;
};

}  // namespace kestrun_tools
