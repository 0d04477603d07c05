// What the kit serves, as data: the answers of a route (a scripted HTTP answer, or raw bytes
// written straight onto the TLS stream), the steps of a body script, and a request as the
// kit received it. The kit server plays these forms; tests build them with the helpers
// below and hand them over through the kit client, so that the same test sources run
// against the kit in this process or in another one.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kestrun_kit {

using Headers = std::vector<std::pair<std::string, std::string>>;

// One step of a body script or a raw answer, played in order on the connection.
struct Step {
  enum class Kind {
    write,  // writes `bytes`
    pause,  // waits `duration`
    hold,   // sends nothing more until the kit resets or stops: a stall
    reset,  // ends the connection at once with a TCP reset, no TLS close_notify
    close,  // ends the connection early with TLS close_notify; later steps are not played
    wait,   // waits until the test releases the gate named `gate` (KitService::release)
  };
  Kind kind = Kind::write;
  std::string bytes;
  std::chrono::milliseconds duration{0};
  std::string gate;

  friend bool operator==(const Step&, const Step&) = default;
};

using Script = std::vector<Step>;

// The steps by name: steps::write("..."), steps::pause(250ms), ...
namespace steps {
Step write(std::string bytes);
Step pause(std::chrono::milliseconds duration);
Step hold();
Step reset();
Step close();
Step wait_for(std::string gate);
}  // namespace steps

// An HTTP answer: "HTTP/1.1 <status> <reason>", the headers in the order given, and either
// `body` or, when `body_script` is set, whatever the script writes after the head.
struct Response {
  int status = 200;
  // Empty: the standard reason phrase of `status`.
  std::string reason;
  Headers headers;
  std::string body;
  // When set, the body is what these steps write; `body` is not sent and no
  // Content-Length is added.
  std::optional<Script> body_script;
  // Adds "Content-Length: <body size>" unless `headers` already holds Content-Length or
  // Transfer-Encoding, or a body script is set.
  bool automatic_length = true;

  friend bool operator==(const Response&, const Response&) = default;
};

// The whole answer, head included, written by its steps straight onto the TLS stream after
// the request has been read. No steps: the connection is closed without a byte.
struct RawResponse {
  Script steps;

  friend bool operator==(const RawResponse&, const RawResponse&) = default;
};

using Reply = std::variant<Response, RawResponse>;

// A JSON answer: Content-Type application/json and the body as given.
Response json_response(std::string body, int status = 200);
// An answer of `body` with no header but the automatic Content-Length.
Response body_response(std::string body, int status = 200);
// A redirect answer with a Location header.
Response redirect_response(int status, std::string location);
// A body sent in `parts`, each after `pause`; Content-Length announces their total.
Response slow_response(std::vector<std::string> parts, std::chrono::milliseconds pause);
// Announces `declared_length` bytes, sends `first_part`, then stalls.
Response stalled_response(std::string first_part, std::size_t declared_length);
// `bytes` as the whole answer, then the connection is closed.
RawResponse raw_response(std::string bytes);

// A route answers only requests that carry this header (name compared without regard to
// ASCII letter case, value exactly).
struct HeaderMatch {
  std::string name;
  std::string value;

  friend bool operator==(const HeaderMatch&, const HeaderMatch&) = default;
};

// One request as the kit received it.
struct Request {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // the target up to "?"
  std::string version;
  Headers headers;  // names as sent, values without surrounding spaces
  std::string body;

  // The first header of that name (ASCII case-insensitive), if any.
  std::optional<std::string> header(std::string_view name) const;

  friend bool operator==(const Request&, const Request&) = default;
};

// ASCII case-insensitive equality, the rule for header names.
bool same_header_name(std::string_view a, std::string_view b);

}  // namespace kestrun_kit
