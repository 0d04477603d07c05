/*
 * Carries a test's calls to a kit server as one-line JSON documents over a single control socket
 * and turns the answers back into values. Each call builds its document with call_of and sends it
 * through a Connection shared by the Kit and every KitService made from it. The answer's members
 * are then read inside translated, so a malformed answer surfaces as KitUnreachable, just as a
 * refusal does. Calls about one listener carry its id as "listener"; kit-wide calls ("info",
 * "reset", "listen", "stop") carry none. Kit::connect comes first: it checks the kit's service
 * host and builds the service listener, id 0, from its answer.
 */
#include "tools/kit_client/kit_client.h"

#include <mutex>
#include <utility>

#include "kestrun_unified/common/config.h"
#include "tools/kit_client/kit_protocol.h"

namespace kestrun_kit {

namespace {

// How long a call may wait for the kit's answer. Generous: a route may carry a package of
// many megabytes into a kit running under a sanitizer.
constexpr std::chrono::seconds PATIENCE{120};

using protocol::Document;
using protocol::Value;

}  // namespace

// The control connection, shared by every handle of one kit.
class Connection {
 public:
  Connection(std::uint16_t port, std::shared_ptr<void> host)
      : host_(std::move(host)), socket_(port, PATIENCE) {}

  // Sends one call and returns the kit's answer, checked for "ok".
  Document call(Document& request) {
    // The request is written to text before the lock is taken, so only the socket traffic is
    // serialised.
    const std::string line = protocol::to_line(request);
    // Send and receive share one lock, so concurrent callers cannot interleave lines and each
    // caller reads the answer to its own request.
    std::lock_guard lock(mutex_);
    socket_.send(line);
    Document answer;
    try {
      // A line that is not one JSON object becomes KitUnreachable carrying the parse message.
      answer = protocol::parse_line(socket_.receive_line(protocol::MAX_LINE));
    } catch (const protocol::ProtocolError& error) {
      throw KitUnreachable(error.what());
    }
    const auto ok = answer.FindMember("ok");
    // An answer whose "ok" is missing or is not a boolean counts as unreachable, not as a refusal.
    if (ok == answer.MemberEnd() || !ok->value.IsBool()) {
      throw KitUnreachable("kit: an answer without \"ok\"");
    }
    if (!ok->value.GetBool()) {
      // A false "ok" names the refused op and the kit's "error" text, or "no reason given" when
      // there is no string "error".
      const auto error = answer.FindMember("error");
      throw KitUnreachable("kit refused " + op_of(request) + ": " +
                           (error != answer.MemberEnd() && error->value.IsString()
                                ? error->value.GetString()
                                : "no reason given"));
    }
    return answer;
  }

 private:
  // Gives the op name for the refusal message, or "?" when the request holds no string "op".
  static std::string op_of(const Document& request) {
    const auto op = request.FindMember("op");
    return op != request.MemberEnd() && op->value.IsString() ? op->value.GetString() : "?";
  }

  // Declared first: the in-process server outlives the socket that talks to it.
  std::shared_ptr<void> host_;
  std::mutex mutex_;
  LineSocket socket_;
};

namespace {

// Builds the bare call {"op": op}. A negative listener, the default, leaves "listener" out, which
// is how kit-wide calls are sent. The op goes in as a StringRef and is not copied, so it must
// outlive the document; every caller here passes a string literal.
Document call_of(const char* op, int listener = -1) {
  Document document(rapidjson::kObjectType);
  auto& allocator = document.GetAllocator();
  document.AddMember("op", Value(rapidjson::StringRef(op)), allocator);
  if (listener >= 0) {
    document.AddMember("listener", listener, allocator);
  }
  return document;
}

// Runs the decoding of an answer and rethrows ProtocolError as KitUnreachable, so callers of the
// kit client see a single exception type; the result type is the lambda's.
template <typename Call>
auto translated(Call&& call) {
  try {
    return call();
  } catch (const protocol::ProtocolError& error) {
    throw KitUnreachable(error.what());
  }
}

// Reads an integer member that must be a TCP port. Zero, negatives and, for example, 70000 fail as
// ProtocolError, which the enclosing translated turns into KitUnreachable.
std::uint16_t port_member(const Value& object, const char* name) {
  const std::int64_t port = protocol::integer_member(object, name);
  if (port < 1 || port > 65535) {
    throw protocol::ProtocolError(std::string("kit protocol: ") + name + " is no port");
  }
  return static_cast<std::uint16_t>(port);
}

}  // namespace

KitService::KitService(std::shared_ptr<Connection> connection, int id, std::uint16_t port,
                       std::uint16_t proxy_port, std::filesystem::path ca_bundle)
    : connection_(std::move(connection)),
      id_(id),
      port_(port),
      proxy_port_(proxy_port),
      ca_bundle_(std::move(ca_bundle)) {}

std::string KitService::connect_to() const {
  return "127.0.0.1:" + std::to_string(port_);
}

std::string KitService::proxy_url() const {
  return "http://127.0.0.1:" + std::to_string(proxy_port_);
}

// Static: every URL names the build's SERVICE_HOST, never a listener's address, so one URL fits
// every listener.
std::string KitService::url(std::string_view path_and_query) {
  return "https://" + std::string(kestrun_unified::SERVICE_HOST) + std::string(path_and_query);
}

// Sends one "route" call holding method, path, the optional header condition as "when" and the
// replies in order as "replies". The public route methods differ only in what they pass here. Of
// the answer only "ok" is checked.
void KitService::set_route(std::string method, std::string path,
                           std::optional<HeaderMatch> condition, std::vector<Reply> replies) {
  Document call = call_of("route", id_);
  auto& allocator = call.GetAllocator();
  call.AddMember("method", protocol::string_value(method, allocator), allocator);
  call.AddMember("path", protocol::string_value(path, allocator), allocator);
  if (condition) {
    call.AddMember("when", protocol::encode_match(*condition, allocator), allocator);
  }
  Value list(rapidjson::kArrayType);
  for (const Reply& reply : replies) {
    list.PushBack(protocol::encode_reply(reply, allocator), allocator);
  }
  call.AddMember("replies", list, allocator);
  connection_->call(call);
}

void KitService::answer(std::string method, std::string path, Response response) {
  // A single Response or RawResponse becomes a one-element Reply vector.
  set_route(std::move(method), std::move(path), std::nullopt, {std::move(response)});
}

void KitService::route_raw(std::string method, std::string path, RawResponse response) {
  set_route(std::move(method), std::move(path), std::nullopt, {std::move(response)});
}

void KitService::answers(std::string method, std::string path, std::vector<Reply> replies) {
  set_route(std::move(method), std::move(path), std::nullopt, std::move(replies));
}

void KitService::answer_when(std::string method, std::string path, HeaderMatch condition,
                             Reply reply) {
  set_route(std::move(method), std::move(path), std::move(condition), {std::move(reply)});
}

// The answer's "requests" must be an array. Each item is decoded with decode_request, and one bad
// item fails the whole call.
std::vector<Request> KitService::requests() const {
  Document call = call_of("requests", id_);
  const Document answer = connection_->call(call);
  return translated([&] {
    const Value& list = protocol::member(answer, "requests");
    if (!list.IsArray()) {
      throw protocol::ProtocolError("kit protocol: requests is no array");
    }
    std::vector<Request> requests;
    for (const Value& request : list.GetArray()) {
      requests.push_back(protocol::decode_request(request));
    }
    return requests;
  });
}

std::size_t KitService::connections() const {
  Document call = call_of("connections", id_);
  const Document answer = connection_->call(call);
  return translated(
      [&] { return static_cast<std::size_t>(protocol::integer_member(answer, "connections")); });
}

void KitService::clear_record() {
  Document call = call_of("clear_record", id_);
  connection_->call(call);
}

void KitService::release(std::string gate) {
  Document call = call_of("release", id_);
  call.AddMember("gate", protocol::string_value(gate, call.GetAllocator()), call.GetAllocator());
  connection_->call(call);
}

// Uses op "gate"; the count comes back under "reached".
std::size_t KitService::reached(std::string gate) const {
  Document call = call_of("gate", id_);
  call.AddMember("gate", protocol::string_value(gate, call.GetAllocator()), call.GetAllocator());
  const Document answer = connection_->call(call);
  return translated(
      [&] { return static_cast<std::size_t>(protocol::integer_member(answer, "reached")); });
}

namespace {

// Copies an array of strings out of an answer, keeping each string's stored length. A non-array,
// or any item that is not a string, fails the whole list.
std::vector<std::string> string_list(const Value& answer, const char* name) {
  const Value& list = protocol::member(answer, name);
  if (!list.IsArray()) {
    throw protocol::ProtocolError(std::string("kit protocol: ") + name + " is no array");
  }
  std::vector<std::string> strings;
  for (const Value& item : list.GetArray()) {
    if (!item.IsString()) {
      throw protocol::ProtocolError(std::string("kit protocol: an item of ") + name +
                                    " is no string");
    }
    strings.emplace_back(item.GetString(), item.GetStringLength());
  }
  return strings;
}

}  // namespace

// Both this method and proxy_heads send op "proxy_requests"; the one answer carries "lines" and
// "heads", and each method keeps one of them.
std::vector<std::string> KitService::proxy_requests() const {
  Document call = call_of("proxy_requests", id_);
  const Document answer = connection_->call(call);
  return translated([&] { return string_list(answer, "lines"); });
}

std::vector<std::string> KitService::proxy_heads() const {
  Document call = call_of("proxy_requests", id_);
  const Document answer = connection_->call(call);
  return translated([&] { return string_list(answer, "heads"); });
}

void KitService::proxy_answers(std::string head) {
  Document call = call_of("proxy_answer", id_);
  call.AddMember("head", protocol::string_value(head, call.GetAllocator()), call.GetAllocator());
  connection_->call(call);
}

void KitService::proxy_holds() {
  Document call = call_of("proxy_hold", id_);
  connection_->call(call);
}

// "stop_listener" with this handle's id ends only this listener, unlike Kit::stop_kit, which sends
// the kit-wide "stop".
void KitService::stop() {
  Document call = call_of("stop_listener", id_);
  connection_->call(call);
}

Kit::Kit(std::shared_ptr<Connection> connection, KitService service)
    : connection_(std::move(connection)), service_(std::move(service)) {}

// The connection exists before any check, so the first call ("reset" or "info") already runs on
// it. The host handle moves into it and lives as long as any Kit or KitService holding that
// connection. A kit that serves another service host is refused with both names in the message.
Kit Kit::connect(std::uint16_t control_port, std::shared_ptr<void> host, bool reset) {
  auto connection = std::make_shared<Connection>(control_port, std::move(host));
  Document call = call_of(reset ? "reset" : "info");
  const Document answer = connection->call(call);
  return translated([&] {
    const std::string host_name = protocol::string_member(answer, "service_host");
    if (host_name != kestrun_unified::SERVICE_HOST) {
      throw KitUnreachable("kit: the kit serves " + host_name + ", this build's service host is " +
                           std::string(kestrun_unified::SERVICE_HOST));
    }
    KitService service(connection, 0, port_member(answer, "service_port"),
                       port_member(answer, "proxy_port"),
                       std::filesystem::path(protocol::string_member(answer, "ca_bundle")));
    return Kit(connection, std::move(service));
  });
}

std::optional<std::uint16_t> Kit::parse_address(std::string_view text) {
  constexpr std::string_view PREFIX = "127.0.0.1:";
  if (!text.starts_with(PREFIX)) {
    return std::nullopt;
  }
  const std::string_view digits = text.substr(PREFIX.size());
  if (digits.empty() || digits.size() > 5 || digits.front() == '0') {
    return std::nullopt;
  }
  unsigned long port = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    port = port * 10 + static_cast<unsigned long>(c - '0');
  }
  if (port > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(port);
}

// Sent without a listener id. The answer's "listener" id, port and proxy port make the new handle,
// which shares this kit's connection and reuses the service listener's CA bundle path.
KitService Kit::listen(const ListenerIdentity& identity) {
  Document call = call_of("listen");
  auto& allocator = call.GetAllocator();
  call.AddMember("host", protocol::string_value(identity.host, allocator), allocator);
  call.AddMember("trusted", identity.trusted, allocator);
  const Document answer = connection_->call(call);
  return translated([&] {
    const std::int64_t id = protocol::integer_member(answer, "listener");
    return KitService(connection_, static_cast<int>(id), port_member(answer, "port"),
                      port_member(answer, "proxy_port"), service_.ca_bundle());
  });
}

void Kit::stop_kit() {
  Document call = call_of("stop");
  connection_->call(call);
}

}  // namespace kestrun_kit
