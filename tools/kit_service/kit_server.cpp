/*
 * Runs the kit's side of the control protocol. KitServer holds listeners by id: 0 is the service,
 * which shares the server's own recording proxy, and ids from listen get a proxy of their own. The
 * control acceptor hands each connection to serve_control, which cuts the stream into lines and
 * gives each line to handle, which dispatches on "op". A route call stores replies in a Route and,
 * the first time a method and path are set, registers a handler with the listener's LocalService.
 * That handler picks a reply with Route::next and plays it onto the connection, waiting on the
 * listener's shared Gates. reset and stop detach listeners under mutex_ and stop them outside it.
 */
#include "tools/kit_service/kit_server.h"

#include <openssl/x509.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "kestrun_unified/common/config.h"
#include "tools/kit_client/kit_data.h"
#include "tools/kit_client/kit_protocol.h"
#include "tools/local_service/acceptor.h"
#include "tools/local_service/certificates.h"
#include "tools/local_service/identity_store.h"
#include "tools/local_service/local_service.h"

namespace kestrun_kit {

namespace {

namespace tools = kestrun_tools;
using protocol::Document;
using protocol::ProtocolError;
using protocol::Value;

// How often a script waiting for a gate looks again.
constexpr std::chrono::milliseconds GATE_POLL{10};
// The name given to a generated CA, and the fallback when a certificate's common name cannot be
// read.
constexpr const char* AUTHORITY_NAME = "Kestrun kit CA";
// Bytes serve_control asks recv for in each read.
constexpr std::size_t RECEIVE_BLOCK = 64 * 1024;

// The gates that the test has released, shared by the scripts of one listener.
// The gates that the test has released, and how many scripts have come to each, shared by
// the scripts of one listener.
class Gates {
 public:
  bool released(const std::string& gate) const {
    std::lock_guard lock(mutex_);
    return released_.contains(gate);
  }
  // Releasing is permanent for this Gates object; only a new listener from make_listener starts
  // with none released. Releasing a gate twice has no further effect.
  void release(std::string gate) {
    std::lock_guard lock(mutex_);
    released_.insert(std::move(gate));
  }
  // Counts every arrival, including scripts that have already gone on past a released gate, and
  // scripts waiting on the same gate more than once.
  void arrive(const std::string& gate) {
    std::lock_guard lock(mutex_);
    ++reached_[gate];
  }
  std::size_t reached(const std::string& gate) const {
    std::lock_guard lock(mutex_);
    const auto found = reached_.find(gate);
    return found == reached_.end() ? 0 : found->second;
  }

 private:
  // Mutable so that the const readers can lock it.
  mutable std::mutex mutex_;
  std::set<std::string> released_;
  std::map<std::string, std::size_t> reached_;
};

// Runs a script's steps in order. It ends early when a write or pause reports false; hold and
// reset hand the connection to the sink and end the script; close just ends it. A wait counts the
// arrival first, then polls the gate every GATE_POLL through sink.pause: a gate released 25 ms
// after arrival is seen on about the third poll.
void play(const Script& script, tools::Sink& sink, Gates& gates) {
  for (const Step& step : script) {
    switch (step.kind) {
      case Step::Kind::write:
        if (!sink.write(step.bytes)) {
          return;
        }
        break;
      case Step::Kind::pause:
        if (!sink.pause(step.duration)) {
          return;
        }
        break;
      case Step::Kind::hold:
        sink.hold();
        return;
      case Step::Kind::reset:
        sink.reset();
        return;
      case Step::Kind::close:
        return;
      case Step::Kind::wait:
        gates.arrive(step.gate);
        while (!gates.released(step.gate)) {
          if (!sink.pause(GATE_POLL)) {
            return;
          }
        }
        break;
    }
  }
}

// Raw replies play their steps straight onto the connection. A structured reply is copied into a
// tools::Response and sent with send_response. A body_script becomes a body_writer that captures
// its own copy of the script and the shared gates, so it does not depend on the Reply it came
// from.
void play(const Reply& reply, tools::Sink& sink, const std::shared_ptr<Gates>& gates) {
  if (const auto* raw = std::get_if<RawResponse>(&reply)) {
    play(raw->steps, sink, *gates);
    return;
  }
  const Response& data = std::get<Response>(reply);
  tools::Response response;
  response.status = data.status;
  response.reason = data.reason;
  response.headers = data.headers;
  response.body = data.body;
  response.automatic_length = data.automatic_length;
  if (data.body_script) {
    response.body_writer = [script = *data.body_script, gates](tools::Sink& body) {
      play(script, body, *gates);
    };
  }
  tools::send_response(response, sink);
}

// The replies of one method and path: those with a header condition first, in the order
// they were set, then those without.
struct Route {
  // One condition with its replies in order, and how many requests it has answered.
  struct Case {
    std::optional<HeaderMatch> condition;
    // Shared with the answers in progress: a reply may carry a large body.
    std::vector<std::shared_ptr<const Reply>> replies;
    // Keeps growing past the number of replies; next clamps the index, so with 3 replies the 5th
    // request gets index min(4, 2) = 2, the last reply.
    std::size_t served = 0;
  };

  std::mutex mutex;
  std::vector<Case> cases;

  // A case with an equal condition, including two absent ones, is replaced whole, and its served
  // count starts again at 0. A new conditional case goes just before the unconditional one, which
  // is after every earlier conditional case. A new unconditional case goes at the end. At most one
  // unconditional case exists, and it stays last.
  void set(std::optional<HeaderMatch> condition,
           std::vector<std::shared_ptr<const Reply>> replies) {
    std::lock_guard lock(mutex);
    auto same = std::find_if(cases.begin(), cases.end(),
                             [&](const Case& c) { return c.condition == condition; });
    if (same != cases.end()) {
      *same = Case{std::move(condition), std::move(replies)};
      return;
    }
    Case added{std::move(condition), std::move(replies)};
    // Conditional cases stay ahead of the unconditional one.
    auto unconditional =
        std::find_if(cases.begin(), cases.end(), [](const Case& c) { return !c.condition; });
    cases.insert(added.condition ? unconditional : cases.end(), std::move(added));
  }

  // The first case whose header matches wins, and a case with no condition matches every request.
  // Returns nullptr when no case matches, for example when only conditional cases exist and the
  // header differs. replies.size() - 1 relies on handle refusing an empty replies list.
  std::shared_ptr<const Reply> next(const tools::Request& request) {
    std::lock_guard lock(mutex);
    for (Case& c : cases) {
      if (c.condition && request.header(c.condition->name) != c.condition->value) {
        continue;
      }
      const auto& reply = c.replies[std::min(c.served, c.replies.size() - 1)];
      ++c.served;
      return reply;
    }
    return nullptr;
  }
};

// Copies a served request into the protocol's data type for encoding.
Request to_data(const tools::Request& request) {
  return Request{request.method,  request.target,  request.path,
                 request.version, request.headers, request.body};
}

// Adds "ok" after the results the caller put in.
std::string answer_line(Document& answer) {
  answer.AddMember("ok", true, answer.GetAllocator());
  return protocol::to_line(answer);
}

std::string refusal_line(const std::string& error) {
  Document answer(rapidjson::kObjectType);
  auto& allocator = answer.GetAllocator();
  answer.AddMember("ok", false, allocator);
  answer.AddMember("error", protocol::string_value(error, allocator), allocator);
  return protocol::to_line(answer);
}

// Reads the subject's common name into a 256-byte buffer. A result of 0 or below, meaning no name
// or an error, yields AUTHORITY_NAME.
std::string common_name(const X509& certificate) {
  char name[256] = {};
  const int length = X509_NAME_get_text_by_NID(X509_get_subject_name(&certificate), NID_commonName,
                                               name, sizeof name);
  return length > 0 ? std::string(name, static_cast<std::size_t>(length)) : AUTHORITY_NAME;
}

// Only a CONNECT to the service host on port 443 is tunnelled. The comparison goes through
// same_header_name, and every other authority gets no tunnel.
bool is_service_authority(std::string_view authority) {
  const std::string expected = std::string(kestrun_unified::SERVICE_HOST) + ":443";
  return same_header_name(authority, expected);
}

}  // namespace

// One listener's state. A new Listener starts with no routes and fresh Gates, so reset leaves none
// of the earlier ones behind.
struct KitServer::Listener {
  std::shared_ptr<const tools::Identity> leaf;
  std::shared_ptr<Gates> gates = std::make_shared<Gates>();
  std::mutex routes_mutex;
  // Keyed by method and path. A Route stays registered with the service once added, and later
  // route calls only change its cases.
  std::map<std::pair<std::string, std::string>, std::shared_ptr<Route>> routes;
  std::unique_ptr<tools::LocalService> service;
  // Extra listeners only; the service listener's proxy is the server's own.
  std::unique_ptr<tools::RecordingProxy> proxy;
};

// With an identity folder, the CA and leaf are loaded or created there. Without one, a fresh CA
// and leaf live in memory, and the CA's PEM is written to a mkdtemp folder that the destructor
// removes. Listener 0 then takes any free port, and the shared proxy and the control acceptor
// start last.
KitServer::KitServer(KitServerOptions options) {
  const std::string host(kestrun_unified::SERVICE_HOST);
  if (options.identity_folder) {
    tools::StoredIdentities stored =
        tools::load_or_create_identities(*options.identity_folder, host);
    authority_ = std::make_shared<tools::Identity>(std::move(stored.authority));
    service_leaf_ = std::make_shared<tools::Identity>(std::move(stored.leaf));
    ca_bundle_ = std::filesystem::absolute(stored.ca_bundle);
  } else {
    auto authority = std::make_shared<tools::Identity>(tools::make_authority(AUTHORITY_NAME));
    service_leaf_ = std::make_shared<tools::Identity>(tools::make_leaf(*authority, host));
    authority_ = std::move(authority);
    // mkdtemp replaces the trailing XXXXXX in place, which is why the string's own buffer is
    // passed.
    std::string pattern = (std::filesystem::temp_directory_path() / "kestrun-kit-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("kit: no temporary folder");
    }
    temporary_folder_ = pattern;
    ca_bundle_ = temporary_folder_ / "ca.pem";
    std::ofstream out(ca_bundle_, std::ios::binary);
    out << tools::to_pem(*authority_->certificate);
    // A failed write shows up at flush, so a missing or partial bundle throws here.
    if (!out.flush()) {
      throw std::runtime_error("kit: CA bundle not written");
    }
  }
  // Listener 0 gets no proxy of its own: proxy_ below serves it.
  listeners_[0] = make_listener(service_leaf_, 0, false);
  proxy_ = std::make_unique<tools::RecordingProxy>(
      [this](std::string_view authority) -> std::optional<std::uint16_t> {
        // The port is looked up on each tunnel, so it follows listener 0 across reset. While reset
        // has no listener 0, the lookup finds nothing and no tunnel is made.
        return is_service_authority(authority) ? tunnel_port(0) : std::nullopt;
      });
  // The acceptor calls serve_control with each accepted connection's descriptor.
  control_ = std::make_unique<tools::Acceptor>([this](int fd) { serve_control(fd); });
}

KitServer::~KitServer() {
  stop();
  if (!temporary_folder_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(temporary_folder_, ignored);
  }
}

std::uint16_t KitServer::control_port() const {
  return control_->port();
}

std::uint16_t KitServer::service_port() const {
  return listener(0)->service->port();
}

std::uint16_t KitServer::proxy_port() const {
  return proxy_->port();
}

// True once a stop call has set the flag; false when the timeout passes first. The predicate also
// guards against spurious wakeups.
bool KitServer::wait_for_stop_request(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return stop_requested_changed_.wait_for(lock, timeout, [this] { return stop_requested_; });
}

// The control acceptor stops first, so no new calls arrive. The listeners are swapped out under
// the lock and stopped outside it. Afterwards the map is empty, so listener() and service_port()
// throw.
void KitServer::stop() {
  if (control_) {
    control_->stop();
  }
  if (proxy_) {
    proxy_->stop();
  }
  std::map<int, std::shared_ptr<Listener>> listeners;
  {
    std::lock_guard lock(mutex_);
    listeners.swap(listeners_);
  }
  for (auto& [id, listener] : listeners) {
    if (listener->proxy) {
      listener->proxy->stop();
    }
    listener->service->stop();
  }
}

// Port 0 asks for any free port. For a nonzero port, a runtime_error from LocalService means
// another free port is tried instead. A listener with a proxy tunnels the service authority to
// this listener's port, captured once here.
std::shared_ptr<KitServer::Listener> KitServer::make_listener(
    std::shared_ptr<const tools::Identity> leaf, std::uint16_t port, bool with_proxy) {
  auto listener = std::make_shared<Listener>();
  listener->leaf = leaf;
  tools::ServiceOptions options;
  options.leaf = std::move(leaf);
  options.leaf_ca_bundle = ca_bundle_;
  options.port = port;
  try {
    listener->service = std::make_unique<tools::LocalService>(options);
  } catch (const std::runtime_error&) {
    if (port == 0) {
      throw;
    }
    // The old port was taken meanwhile: any free one does.
    options.port = 0;
    listener->service = std::make_unique<tools::LocalService>(options);
  }
  if (with_proxy) {
    const std::uint16_t target = listener->service->port();
    listener->proxy = std::make_unique<tools::RecordingProxy>(
        [target](std::string_view authority) -> std::optional<std::uint16_t> {
          return is_service_authority(authority) ? std::optional(target) : std::nullopt;
        });
  }
  return listener;
}

// The ProtocolError becomes a refusal line in handle, naming the id.
std::shared_ptr<KitServer::Listener> KitServer::listener(std::int64_t id) const {
  std::lock_guard lock(mutex_);
  const auto found = listeners_.find(static_cast<int>(id));
  if (id < 0 || id > INT32_MAX || found == listeners_.end()) {
    throw ProtocolError("kit: no listener " + std::to_string(id));
  }
  return found->second;
}

// Empty when the listener is absent, as during reset or after stop.
std::optional<std::uint16_t> KitServer::tunnel_port(int id) const {
  std::lock_guard lock(mutex_);
  const auto found = listeners_.find(id);
  if (found == listeners_.end()) {
    return std::nullopt;
  }
  return found->second->service->port();
}

// Takes every listener out under the lock and remembers listener 0's port. It stops them outside
// the lock, then installs a new listener 0 with no routes and fresh gates, and empties the shared
// proxy's record and answer. next_id_ is not reset, so ids of extra listeners are not reused.
// Until the new listener 0 is installed, calls naming it are refused with "no listener".
void KitServer::reset() {
  std::map<int, std::shared_ptr<Listener>> old;
  {
    std::lock_guard lock(mutex_);
    old.swap(listeners_);
  }
  const std::uint16_t port = old.contains(0) ? old[0]->service->port() : 0;
  // Stopping wakes every stalled or waiting answer of the earlier state and closes its
  // connections; the new service listener then takes the same port again where it can.
  for (auto& [id, listener] : old) {
    if (listener->proxy) {
      listener->proxy->stop();
    }
    listener->service->stop();
  }
  old.clear();
  auto fresh = make_listener(service_leaf_, port, false);
  proxy_->clear_record();
  proxy_->set_answer(std::nullopt);
  std::lock_guard lock(mutex_);
  listeners_[0] = std::move(fresh);
}

// Answers each call line in the order received, one answer line per call, until the peer closes, a
// read fails, an answer cannot be sent, or a call exceeds MAX_LINE. When the newline is the last
// buffered byte, the whole buffer is swapped into the line, so a large route call is not copied.
// searched goes back to 0 after a line because the bytes after the first newline were never
// scanned.
void KitServer::serve_control(int fd) {
  std::string buffer;
  std::size_t searched = 0;
  for (;;) {
    const std::size_t end = buffer.find('\n', searched);
    if (end != std::string::npos) {
      std::string line;
      if (end + 1 == buffer.size()) {
        line.swap(buffer);
        line.pop_back();
      } else {
        line = buffer.substr(0, end);
        buffer.erase(0, end + 1);
      }
      const std::string answer = handle(line);
      searched = 0;
      if (!tools::send_all(fd, answer.data(), answer.size())) {
        break;
      }
      continue;
    }
    searched = buffer.size();
    if (buffer.size() > protocol::MAX_LINE) {
      const std::string answer = refusal_line("kit: a call longer than the protocol allows");
      tools::send_all(fd, answer.data(), answer.size());
      break;
    }
    const std::size_t old_size = buffer.size();
    buffer.resize(old_size + RECEIVE_BLOCK);
    const ssize_t got = ::recv(fd, buffer.data() + old_size, RECEIVE_BLOCK, 0);
    if (got <= 0) {
      break;
    }
    buffer.resize(old_size + static_cast<std::size_t>(got));
  }
  control_->close_connection(fd);
}

// Parses in place, so line is changed. Any exception, whether a protocol error, an unknown
// listener, or a failure to create a listener or identity, becomes an "ok": false line, so one bad
// call does not end the connection.
std::string KitServer::handle(std::string& line) {
  try {
    Document call = protocol::parse_line_in_place(line);
    const std::string op = protocol::string_member(call, "op");
    Document answer(rapidjson::kObjectType);
    auto& allocator = answer.GetAllocator();

    // reset runs before the ports are read, so the answer gives the new state's service port.
    if (op == "info" || op == "reset") {
      protocol::only_members(call, {"op"});
      if (op == "reset") {
        reset();
      }
      answer.AddMember("service_host",
                       protocol::string_value(kestrun_unified::SERVICE_HOST, allocator), allocator);
      answer.AddMember("service_port", service_port(), allocator);
      answer.AddMember("proxy_port", proxy_port(), allocator);
      answer.AddMember("ca_bundle", protocol::string_value(ca_bundle_.string(), allocator),
                       allocator);
    } else if (op == "route") {
      // The whole call is checked and every reply decoded before the route is touched, so a
      // malformed call leaves the route as it was.
      protocol::only_members(call, {"op", "listener", "method", "path", "when", "replies"});
      const auto target = listener(protocol::integer_member(call, "listener"));
      std::string method = protocol::string_member(call, "method");
      std::string path = protocol::string_member(call, "path");
      std::optional<HeaderMatch> condition;
      if (call.HasMember("when")) {
        condition = protocol::decode_match(call["when"]);
      }
      const Value& list = protocol::member(call, "replies");
      if (!list.IsArray() || list.Empty()) {
        throw ProtocolError("kit protocol: replies is a non-empty array");
      }
      std::vector<std::shared_ptr<const Reply>> replies;
      for (const Value& reply : list.GetArray()) {
        replies.push_back(std::make_shared<const Reply>(protocol::decode_reply(reply)));
      }
      std::shared_ptr<Route> route;
      bool added = false;
      {
        std::lock_guard lock(target->routes_mutex);
        // Only the first route call for a method and path registers a handler with the service;
        // later calls only replace or add cases in the shared Route.
        auto& slot = target->routes[{method, path}];
        if (!slot) {
          slot = std::make_shared<Route>();
          added = true;
        }
        route = slot;
      }
      route->set(std::move(condition), std::move(replies));
      if (added) {
        std::shared_ptr<Gates> gates = target->gates;
        target->service->route_raw(
            std::move(method), std::move(path),
            [route, gates](const tools::Request& request, tools::Sink& sink) {
              const std::shared_ptr<const Reply> reply = route->next(request);
              if (reply) {
                play(*reply, sink, gates);
              } else {
                tools::send_response(tools::json_response("{}", 404), sink);
              }
            });
      }
    } else if (op == "requests") {
      protocol::only_members(call, {"op", "listener"});
      const auto target = listener(protocol::integer_member(call, "listener"));
      Value list(rapidjson::kArrayType);
      for (const tools::Request& request : target->service->requests()) {
        list.PushBack(protocol::encode_request(to_data(request), allocator), allocator);
      }
      answer.AddMember("requests", list, allocator);
    } else if (op == "connections") {
      protocol::only_members(call, {"op", "listener"});
      const auto target = listener(protocol::integer_member(call, "listener"));
      answer.AddMember("connections", static_cast<std::uint64_t>(target->service->connections()),
                       allocator);
    } else if (op == "clear_record") {
      protocol::only_members(call, {"op", "listener"});
      listener(protocol::integer_member(call, "listener"))->service->clear_record();
    } else if (op == "release") {
      protocol::only_members(call, {"op", "listener", "gate"});
      listener(protocol::integer_member(call, "listener"))
          ->gates->release(protocol::string_member(call, "gate"));
    } else if (op == "gate") {
      protocol::only_members(call, {"op", "listener", "gate"});
      const auto target = listener(protocol::integer_member(call, "listener"));
      const std::string gate = protocol::string_member(call, "gate");
      answer.AddMember("released", target->gates->released(gate), allocator);
      answer.AddMember("reached", static_cast<std::uint64_t>(target->gates->reached(gate)),
                       allocator);
    } else if (op == "proxy_requests") {
      protocol::only_members(call, {"op", "listener"});
      const auto target = listener(protocol::integer_member(call, "listener"));
      // An extra listener uses its own proxy; listener 0 uses the server's shared proxy.
      const tools::RecordingProxy& proxy = target->proxy ? *target->proxy : *proxy_;
      Value lines(rapidjson::kArrayType);
      Value heads(rapidjson::kArrayType);
      for (const std::string& head : proxy.request_heads()) {
        // The first line is the head up to the first CRLF; a head without one is taken whole.
        lines.PushBack(protocol::string_value(head.substr(0, head.find("\r\n")), allocator),
                       allocator);
        heads.PushBack(protocol::string_value(head, allocator), allocator);
      }
      answer.AddMember("lines", lines, allocator);
      answer.AddMember("heads", heads, allocator);
    } else if (op == "proxy_answer") {
      protocol::only_members(call, {"op", "listener", "head"});
      const auto target = listener(protocol::integer_member(call, "listener"));
      tools::RecordingProxy& proxy = target->proxy ? *target->proxy : *proxy_;
      proxy.set_answer(protocol::string_member(call, "head"));
    } else if (op == "proxy_hold") {
      protocol::only_members(call, {"op", "listener"});
      const auto target = listener(protocol::integer_member(call, "listener"));
      (target->proxy ? *target->proxy : *proxy_).hold_requests();
    } else if (op == "listen") {
      // An empty host means the service host. A trusted leaf is signed by the kit's CA. An
      // untrusted leaf is signed by a new CA that has the same common name.
      protocol::only_members(call, {"op", "host", "trusted"});
      std::string host = protocol::string_member(call, "host");
      if (host.empty()) {
        host = std::string(kestrun_unified::SERVICE_HOST);
      }
      std::shared_ptr<const tools::Identity> leaf;
      if (protocol::bool_member(call, "trusted")) {
        leaf = std::make_shared<tools::Identity>(tools::make_leaf(*authority_, host));
      } else {
        // Same name as the kit's CA, another key: only the signature tells them apart.
        const tools::Identity rogue = tools::make_authority(common_name(*authority_->certificate));
        leaf = std::make_shared<tools::Identity>(tools::make_leaf(rogue, host));
      }
      // The listener gets an id only after both of its ports exist. Ids come from next_id_ under
      // mutex_, so concurrent listen calls get distinct ids.
      auto added = make_listener(std::move(leaf), 0, true);
      answer.AddMember("port", added->service->port(), allocator);
      answer.AddMember("proxy_port", added->proxy->port(), allocator);
      std::lock_guard lock(mutex_);
      const int id = next_id_++;
      listeners_[id] = std::move(added);
      answer.AddMember("listener", id, allocator);
    } else if (op == "stop_listener") {
      protocol::only_members(call, {"op", "listener"});
      // The entry stays in the map, so the id still resolves for the other calls until reset.
      listener(protocol::integer_member(call, "listener"))->service->stop();
    } else if (op == "stop") {
      // Only sets the flag and wakes wait_for_stop_request; ending the process is left to whoever
      // waits.
      protocol::only_members(call, {"op"});
      {
        std::lock_guard lock(mutex_);
        stop_requested_ = true;
      }
      stop_requested_changed_.notify_all();
    } else {
      throw ProtocolError("kit protocol: unknown op " + op);
    }
    return answer_line(answer);
  } catch (const std::exception& error) {
    return refusal_line(error.what());
  }
}

}  // namespace kestrun_kit
