// The kit server through the kit client, checked on the wire by a raw TLS client: what each
// data form writes, the steps of a script, sequences and header conditions, gates, the
// record, further listeners, the proxy, resets, malformed calls; and kestrun-kit as a
// process.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kestrun_unified/platform/https.h"
#include "tests/support/environment.h"
#include "tests/support/kit_access.h"
#include "tests/support/temp_folder.h"
#include "tests/tools/kit/tls_probe.h"
#include "tools/kit_client/kit_client.h"
#include "tools/kit_client/kit_protocol.h"
#include "tools/kit_service/kit_server.h"

// The test's own environment, handed to the spawned kit program by posix_spawn.
extern char** environ;

namespace kestrun_kit {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kit_test::End;
using kit_test::Exchange;
using kit_test::get_request;
using kit_test::Probe;

// Used for Host headers and as the CONNECT authority the proxy is expected to tunnel.
const std::string HOST(kestrun_unified::SERVICE_HOST);

// Waits until `condition` holds or a minute passes; returns whether it holds.
template <typename Condition>
bool eventually(Condition condition) {
  // Polled every 10ms until the condition holds or the minute is up.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Each test gets its own in-process server, a client on its control port and that kit's service
// listener. server_ must stay declared first: the member initializers run in declaration order,
// and kit_ needs server_'s control port.
class KitServerTest : public ::testing::Test {
 protected:
  KitServerTest()
      : server_(std::make_shared<KitServer>()),
        kit_(Kit::connect(server_->control_port(), server_)),
        service_(kit_.service()) {}

  // No proxy authority, so the probe connects straight to the listener's port.
  Probe direct(const KitService& service) const {
    return Probe{service.port(), service.ca_bundle(), std::nullopt};
  }
  // The probe connects to the listener's proxy port and asks it to tunnel to the authority before
  // the TLS exchange.
  Probe through_proxy(const KitService& service, std::string authority = HOST + ":443") const {
    return Probe{service.proxy_port(), service.ca_bundle(), std::move(authority)};
  }
  Exchange get(const std::string& target) const {
    return kit_test::exchange(direct(service_), get_request(target));
  }

  std::shared_ptr<KitServer> server_;
  Kit kit_;
  KitService service_;
};

// The expected bytes show Connection: close added to every non-raw reply, and Content-Length added
// only when automatic length is on and neither Transfer-Encoding nor a body script is given.
TEST_F(KitServerTest, EachReplyFormIsWrittenAsDescribed) {
  Response no_length = body_response("abc", 299);
  no_length.reason = "Quase Bem";
  no_length.automatic_length = false;
  // A given Transfer-Encoding keeps the server from adding Content-Length; the chunked body passes
  // through untouched.
  Response chunked;
  chunked.headers = {{"Transfer-Encoding", "chunked"}};
  chunked.body = "3\r\nabc\r\n0\r\n\r\n";
  // With a body script the body field is not sent, and no length is added.
  Response scripted;
  scripted.headers = {{"X-Part", "1"}};
  scripted.body = "not sent";
  scripted.body_script = Script{steps::write("ab"), steps::write("cd")};
  struct Row {
    const char* name;
    Reply reply;
    std::string bytes;
    End end;
  };
  const std::vector<Row> rows = {
      {"JSON answer", json_response("{\"a\": 1}"),
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 8\r\n"
       "Connection: close\r\n\r\n{\"a\": 1}",
       End::close_notify},
      {"own reason, no automatic length", no_length,
       "HTTP/1.1 299 Quase Bem\r\nConnection: close\r\n\r\nabc", End::close_notify},
      {"Transfer-Encoding given", chunked,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
       "3\r\nabc\r\n0\r\n\r\n",
       End::close_notify},
      {"body script instead of the body", scripted,
       "HTTP/1.1 200 OK\r\nX-Part: 1\r\nConnection: close\r\n\r\nabcd", End::close_notify},
      {"redirect", redirect_response(303, "/b"),
       "HTTP/1.1 303 See Other\r\nLocation: /b\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
       End::close_notify},
      {"raw bytes", raw_response("HTTX 2OO\r\n"), "HTTX 2OO\r\n", End::close_notify},
      {"raw, nothing at all", RawResponse{}, "", End::close_notify},
      // The pause lets the bytes be read before the reset discards what is unread.
      {"raw, then a reset",
       RawResponse{{steps::write("HTTP/1.1 200 OK\r\n"), steps::pause(300ms), steps::reset()}},
       "HTTP/1.1 200 OK\r\n", End::reset},
      {"raw, closed early", RawResponse{{steps::write("ab"), steps::close(), steps::write("cd")}},
       "ab", End::close_notify},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // answers replaces the route each time, so the one route /x carries each row in turn.
    service_.answers("GET", "/x", {row.reply});
    // The same through the proxy's tunnel, a reset included.
    for (const Probe& probe : {direct(service_), through_proxy(service_)}) {
      SCOPED_TRACE(probe.proxy_authority ? "through the proxy" : "directly");
      const Exchange exchange = kit_test::exchange(probe, get_request("/x"));
      EXPECT_EQ(exchange.received, row.bytes);
      EXPECT_EQ(exchange.end, row.end);
    }
  }

  // An unrouted path gets a 404 with an empty JSON object.
  SCOPED_TRACE("no route");
  EXPECT_EQ(get("/nowhere").received,
            "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
            "Connection: close\r\n\r\n{}");
}

// The reset follows a body that falls short of its declared 100 bytes, so the client sees an
// abrupt end rather than a complete reply.
TEST_F(KitServerTest, AnImmediateResetReachesTheClient) {
  service_.route_raw(
      "GET", "/reset",
      RawResponse{
          {steps::write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"a\""), steps::reset()}});
  // No pause between the bytes and the reset: a few rounds, since the race is the point.
  for (int round = 0; round < 3; ++round) {
    for (const Probe& probe : {direct(service_), through_proxy(service_)}) {
      SCOPED_TRACE(probe.proxy_authority ? "through the proxy" : "directly");
      EXPECT_EQ(kit_test::exchange(probe, get_request("/reset")).end, End::reset);
    }
  }
}

TEST_F(KitServerTest, PausesSeparateTheParts) {
  // Three parts with 300ms pauses between them.
  service_.answer("GET", "/slow", slow_response({"aa", "bb", "cc"}, 300ms));

  const Exchange exchange = get("/slow");

  EXPECT_EQ(exchange.end, End::close_notify);
  EXPECT_TRUE(exchange.received.ends_with("Content-Length: 6\r\nConnection: close\r\n\r\naabbcc"))
      << exchange.received;
  // The head and the three parts arrive apart: the last part not before three pauses.
  ASSERT_GE(exchange.arrivals.size(), 4u);
  // 3 × 300ms = 900ms.
  EXPECT_GE(exchange.arrivals.back(), 900ms);
}

// Five requests against three replies: the third answers the fourth and fifth as well.
TEST_F(KitServerTest, SequencesAnswerInTurnAndTheLastRepeats) {
  service_.answers(
      "GET", "/turn",
      {json_response("1"), redirect_response(302, "/elsewhere"), json_response("3", 500)});
  std::vector<std::string> first_lines;
  for (int i = 0; i < 5; ++i) {
    // Only the status line is kept, everything up to the first CRLF.
    const std::string received = get("/turn").received;
    first_lines.push_back(received.substr(0, received.find("\r\n")));
  }
  EXPECT_EQ(first_lines,
            (std::vector<std::string>{
                "HTTP/1.1 200 OK", "HTTP/1.1 302 Found", "HTTP/1.1 500 Internal Server Error",
                "HTTP/1.1 500 Internal Server Error", "HTTP/1.1 500 Internal Server Error"}));

  // Set again, the route starts from its first reply.
  service_.answers("GET", "/turn", {json_response("1", 201), json_response("2", 202)});
  EXPECT_TRUE(get("/turn").received.starts_with("HTTP/1.1 201 "));
  EXPECT_TRUE(get("/turn").received.starts_with("HTTP/1.1 202 "));
}

TEST_F(KitServerTest, HeaderConditionsComeBeforeTheRoutesOwnReply) {
  service_.answer("GET", "/session", json_response("{}", 401));
  service_.answer_when("GET", "/session", {"Authorization", "Bearer a"}, json_response("\"a\""));
  service_.answer_when("GET", "/session", {"Authorization", "Bearer b"}, json_response("\"b\""));
  // Replaced, not added: the same condition again.
  service_.answer_when("GET", "/session", {"Authorization", "Bearer b"}, json_response("\"B\""));
  // The header argument carries its own CRLF and the final CRLF ends the head; only the body after
  // the blank line is returned.
  const auto with = [&](const std::string& header) {
    const std::string request = "GET /session HTTP/1.1\r\nHost: " + HOST + "\r\n" + header + "\r\n";
    const std::string received = kit_test::exchange(direct(service_), request).received;
    return received.substr(received.find("\r\n\r\n") + 4);
  };
  // The header name matches whatever its case, but the value does not: "Bearer A" falls through to
  // the route's own 401 reply with {}.
  EXPECT_EQ(with("authorization: Bearer a\r\n"), "\"a\"");
  EXPECT_EQ(with("Authorization: Bearer b\r\n"), "\"B\"");
  EXPECT_EQ(with("Authorization: Bearer A\r\n"), "{}");
  EXPECT_EQ(with(""), "{}");

  // Methods: an exact one before "*".
  service_.answer("*", "/any", json_response("\"any\""));
  service_.answer("GET", "/any", json_response("\"get\""));
  // Content-Length 0 gives the POST a complete, empty body.
  const auto body_of = [&](const std::string& method) {
    const std::string received =
        kit_test::exchange(direct(service_), method + " /any HTTP/1.1\r\nHost: " + HOST +
                                                 "\r\nContent-Length: 0\r\n\r\n")
            .received;
    return received.substr(received.find("\r\n\r\n") + 4);
  };
  EXPECT_EQ(body_of("GET"), "\"get\"");
  EXPECT_EQ(body_of("POST"), "\"any\"");
}

TEST_F(KitServerTest, TheRecordKeepsEveryRequestAsReceived) {
  service_.answer("*", "/doc", json_response("{}"));
  // 12 bytes: NUL, 0x01 and 0xFF, then {"é": 1} at nine bytes since é takes two in UTF-8.
  const std::string body("\0\x01\xff{\"é\": 1}", 12);
  kit_test::exchange(direct(service_),
                     "POST /doc?q=1&r HTTP/1.1\r\nHost: " + HOST +
                         "\r\nX-Spaces:   kept inside  \r\nx-spaces: second\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\n\r\n" + body);
  get("/unrouted?x");
  // A connection that never finishes its handshake is counted, and records nothing.
  ::close(kit_test::connect_loopback(service_.port(), 1000ms));

  // The record keeps header names in their case and order and duplicates as sent, and trims the
  // spaces around a value ("   kept inside  " becomes "kept inside").
  const std::vector<Request> requests = service_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0], (Request{"POST",
                                  "/doc?q=1&r",
                                  "/doc",
                                  "HTTP/1.1",
                                  {{"Host", HOST},
                                   {"X-Spaces", "kept inside"},
                                   {"x-spaces", "second"},
                                   {"Content-Length", "12"}},
                                  body}));
  EXPECT_EQ(requests[1].target, "/unrouted?x");
  EXPECT_EQ(requests[1].path, "/unrouted");
  // Three connections: the POST, the GET and the one that never finished its handshake. The wait
  // allows the count to lag behind the closed socket.
  EXPECT_TRUE(eventually([&] { return service_.connections() == 3; }));

  // Clearing the record empties the requests but leaves the connection count at 3.
  service_.clear_record();
  EXPECT_TRUE(service_.requests().empty());
  EXPECT_EQ(service_.connections(), 3u);
}

TEST_F(KitServerTest, AGateHoldsTheScriptUntilItIsReleased) {
  Response gated;
  // The explicit length matches "ab" plus "cd", so the client waits for all four bytes.
  gated.headers = {{"Content-Length", "4"}};
  gated.body_script = Script{steps::write("ab"), steps::wait_for("go"), steps::write("cd")};
  service_.answer("GET", "/gated", gated);
  std::atomic<bool> done{false};
  Exchange exchange;
  // get blocks while the gate is shut, so it runs on its own thread.
  std::thread client([&] {
    exchange = get("/gated");
    done = true;
  });
  // reached counts arrivals at a gate; one arrival means the script is parked after "ab".
  ASSERT_TRUE(eventually([&] { return service_.reached("go") == 1; }));
  // 300ms with the client still not done shows the gate really holds.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(done);
  EXPECT_EQ(service_.reached("elsewhere"), 0u);
  service_.release("go");
  client.join();
  EXPECT_TRUE(exchange.received.ends_with("\r\n\r\nabcd"));
  EXPECT_EQ(exchange.end, End::close_notify);

  // Released once, released for good.
  EXPECT_TRUE(get("/gated").received.ends_with("\r\n\r\nabcd"));
  // The second request passed the open gate, and each pass counts.
  EXPECT_EQ(service_.reached("go"), 2u);
}

TEST_F(KitServerTest, AResetClosesStallsAndForgetsEverything) {
  service_.answer("GET", "/stall", stalled_response("ab", 10));
  const KitService other = kit_.listen({"other.example", true});
  Probe impatient = direct(service_);
  // A short patience makes the probe give up on the stall and report a timeout.
  impatient.patience = 500ms;
  const Exchange stalled = kit_test::exchange(impatient, get_request("/stall"));
  EXPECT_EQ(stalled.end, End::timeout);
  EXPECT_TRUE(stalled.received.ends_with("\r\n\r\nab"));

  // A stall that a reset ends.
  Exchange ended;
  // A second stall on its own thread; two recorded requests mean it has reached the server.
  std::thread client([&] { ended = get("/stall"); });
  ASSERT_TRUE(eventually([&] { return service_.requests().size() == 2; }));
  const std::uint16_t port = service_.port();
  // Per the test's steps, connecting with the third argument true resets the kit, which must end
  // the stalled exchange.
  Kit fresh = Kit::connect(server_->control_port(), {}, true);
  client.join();
  EXPECT_TRUE(ended.received.ends_with("\r\n\r\nab"));
  EXPECT_NE(ended.end, End::timeout);

  // The same port where it could be had, and nothing of the earlier state.
  EXPECT_EQ(fresh.service().port(), port);
  EXPECT_TRUE(fresh.service().requests().empty());
  EXPECT_EQ(fresh.service().connections(), 0u);
  EXPECT_TRUE(get("/stall").received.starts_with("HTTP/1.1 404 "));
  // The listener made before the reset is gone, and calls on it throw.
  EXPECT_THROW(other.requests(), KitUnreachable);
}

TEST_F(KitServerTest, FurtherListenersPresentOtherIdentities) {
  struct Row {
    const char* name;
    ListenerIdentity identity;
    End end;
  };
  // An empty host name stands for the service host, going by the row names; only the service host
  // with a trusted CA passes verification.
  const std::vector<Row> rows = {
      {"another host, trusted CA", {"other.example", true}, End::unverified},
      {"the service host, untrusted CA", {"", false}, End::unverified},
      {"the service host, trusted CA", {"", true}, End::close_notify},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    KitService listener = kit_.listen(row.identity);
    EXPECT_NE(listener.port(), service_.port());
    listener.answer("GET", "/doc", json_response("{}"));
    for (const Probe& probe : {direct(listener), through_proxy(listener)}) {
      SCOPED_TRACE(probe.proxy_authority ? "through its proxy" : "directly");
      const Exchange exchange = kit_test::exchange(probe, get_request("/doc"));
      EXPECT_EQ(exchange.end, row.end);
      EXPECT_EQ(exchange.received.starts_with("HTTP/1.1 200 "), row.end == End::close_notify);
    }
    // Both probes count as connections even when verification fails, but only verified ones reach
    // the record.
    EXPECT_EQ(listener.connections(), 2u);
    EXPECT_EQ(listener.requests().size(), row.end == End::close_notify ? 2u : 0u);
    // Only the proxied probe talks to the listener's proxy, so one CONNECT line is recorded.
    EXPECT_EQ(listener.proxy_requests(),
              std::vector<std::string>{"CONNECT " + HOST + ":443 HTTP/1.1"});
  }
  // None of it reached the service listener.
  EXPECT_EQ(service_.connections(), 0u);
}

TEST_F(KitServerTest, TheProxyTunnelsTheServiceHostAlone) {
  service_.answer("GET", "/doc", json_response("{}"));
  struct Row {
    std::string authority;
    std::string status;
  };
  // The uppercase spelling is accepted; a port other than 443, another host, or the loopback
  // address with the service port all get 403.
  const std::vector<Row> rows = {
      {HOST + ":443", "HTTP/1.1 200 Connection established"},
      {"KESTRUN.EXAMPLE:443", "HTTP/1.1 200 Connection established"},
      {HOST + ":8443", "HTTP/1.1 403 Forbidden"},
      {"other.example:443", "HTTP/1.1 403 Forbidden"},
      {"127.0.0.1:" + std::to_string(service_.port()), "HTTP/1.1 403 Forbidden"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.authority);
    const Exchange exchange =
        kit_test::exchange(through_proxy(service_, row.authority), get_request("/doc"));
    EXPECT_EQ(exchange.proxy_status, row.status);
    EXPECT_EQ(exchange.received.starts_with("HTTP/1.1 200 "), row.status.ends_with("established"));
  }
  // A long head, as a client that repeats its request's headers to the proxy sends.
  Probe long_head = through_proxy(service_);
  // A header of over 20000 bytes in the CONNECT head must still be read whole and the tunnel
  // opened.
  long_head.proxy_headers = "Authorization: Bearer " + std::string(20000, 't') + "\r\n";
  EXPECT_TRUE(
      kit_test::exchange(long_head, get_request("/doc")).received.starts_with("HTTP/1.1 200 "));
  // Three recorded requests: the two accepted rows and the long head.
  EXPECT_EQ(service_.requests().size(), 3u);

  // A plain connection sending an absolute-form GET instead of CONNECT is answered with 405.
  const int plain = kit_test::connect_loopback(service_.proxy_port(), 5000ms);
  const std::string request = "GET http://" + HOST + "/doc HTTP/1.1\r\nHost: " + HOST + "\r\n\r\n";
  ::send(plain, request.data(), request.size(), MSG_NOSIGNAL);
  // Zeroed and read to at most 63 bytes, so the answer stays NUL-terminated for the string
  // conversion.
  char answer[64] = {};
  ASSERT_GT(::recv(plain, answer, sizeof answer - 1, 0), 0);
  ::close(plain);
  EXPECT_TRUE(std::string(answer).starts_with("HTTP/1.1 405 ")) << answer;
  // Five rows, the long head and the plain GET: every proxy request is recorded, refused or not.
  EXPECT_EQ(service_.proxy_requests().size(), rows.size() + 2);
  EXPECT_EQ(service_.proxy_requests().back(), "GET http://" + HOST + "/doc HTTP/1.1");
  // proxy_heads keeps each full head as received, where proxy_requests keeps only its first line.
  EXPECT_EQ(service_.proxy_heads().front(),
            "CONNECT " + HOST + ":443 HTTP/1.1\r\nHost: " + HOST + ":443\r\n\r\n");
  EXPECT_EQ(service_.proxy_heads().back(), request);

  // A stopped listener is refused, directly and through the proxy.
  service_.stop();
  EXPECT_EQ(get("/doc").end, End::refused);
  EXPECT_EQ(kit_test::exchange(through_proxy(service_), get_request("/doc")).proxy_status,
            "HTTP/1.1 502 Bad Gateway");
}

TEST_F(KitServerTest, TheProxyAnswersAsToldUntilTheReset) {
  service_.answer("GET", "/doc", json_response("{}"));
  // The proxy sends these bytes instead of tunnelling.
  service_.proxy_answers(
      "HTTP/1.1 407 Proxy Authentication Required\r\n"
      "Proxy-Authenticate: Basic realm=\"kit\"\r\nContent-Length: 0\r\n\r\n");

  const Exchange refused = kit_test::exchange(through_proxy(service_), get_request("/doc"));
  EXPECT_EQ(refused.proxy_status, "HTTP/1.1 407 Proxy Authentication Required");
  // Nothing reached the listener behind the proxy.
  EXPECT_EQ(service_.connections(), 0u);
  EXPECT_EQ(service_.proxy_requests(),
            std::vector<std::string>{"CONNECT " + HOST + ":443 HTTP/1.1"});

  // The reset drops the canned answer and the route, so the fresh service needs its route again.
  Kit fresh = Kit::connect(server_->control_port(), {}, true);
  fresh.service().answer("GET", "/doc", json_response("{}"));
  const Exchange tunnelled =
      kit_test::exchange(through_proxy(fresh.service()), get_request("/doc"));
  EXPECT_EQ(tunnelled.proxy_status, "HTTP/1.1 200 Connection established");
  EXPECT_TRUE(tunnelled.received.starts_with("HTTP/1.1 200 ")) << tunnelled.received;
}

// A listener's proxy told to hold is a plain server that never answers: it records the
// request and keeps the connection open, sending nothing, until the kit's reset closes it.
TEST_F(KitServerTest, AListenersProxyHoldsEveryRequestUnansweredUntilTheReset) {
  KitService other = kit_.listen({});
  other.proxy_holds();
  const int fd = kit_test::connect_loopback(other.proxy_port(), 1000ms);
  ASSERT_GE(fd, 0);
  const std::string request = "GET /proxy.pac HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  EXPECT_TRUE(eventually([&] { return !other.proxy_requests().empty(); }));
  EXPECT_EQ(other.proxy_requests(), std::vector<std::string>{"GET /proxy.pac HTTP/1.1"});
  // poll returning 0 after 300ms means nothing to read: neither data nor end of stream.
  pollfd waiting{fd, POLLIN, 0};
  EXPECT_EQ(::poll(&waiting, 1, 300), 0) << "the proxy answered or closed";

  // The reset done by this connection closes the held connection.
  Kit fresh = Kit::connect(server_->control_port(), {}, true);
  char byte = 0;
  EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);  // closed with the listener
  ::close(fd);
}

// The way a Windows test goes, taken by the POSIX transport: no connect-to seam, only the
// kit's proxy in https_proxy and the kit's CA.
TEST_F(KitServerTest, TheProductTransportReachesTheServiceThroughTheProxy) {
  service_.answer("GET", "/doc.json", json_response("{\"a\": 1}"));
  kestrun_testing::reach(service_);
  // The changed environment points the transport at the kit's proxy while it is in scope.
  const kestrun_testing::EnvironmentChange proxy({{"https_proxy", service_.proxy_url()}});
  kestrun_unified::platform::HttpsOptions options;
  options.ca_bundle = service_.ca_bundle();
  const auto transport = kestrun_unified::platform::make_https_transport(options);

  kestrun_unified::platform::HttpsRequest request;
  request.url = KitService::url("/doc.json");
  const auto response = transport->open(request);
  std::string body;
  char buffer[64];
  // read returns 0 at the end of the body.
  while (const std::size_t got = response->read(buffer, sizeof buffer)) {
    body.append(buffer, got);
  }

  EXPECT_EQ(response->status(), 200);
  EXPECT_EQ(body, "{\"a\": 1}");
  // The one recorded CONNECT shows the transport went through the proxy.
  EXPECT_EQ(service_.proxy_requests(),
            std::vector<std::string>{"CONNECT " + HOST + ":443 HTTP/1.1"});
  ASSERT_EQ(service_.requests().size(), 1u);
  EXPECT_EQ(service_.requests()[0].header("Host"), HOST);
}

// A raw control socket, so the malformed lines are sent exactly as written.
TEST_F(KitServerTest, MalformedCallsAreRefusedAndTheConnectionStaysUsable) {
  LineSocket control(server_->control_port(), 10s);
  const std::vector<std::pair<const char*, std::string>> rows = {
      {"not JSON", "hello"},
      {"no op", "{}"},
      {"unknown op", R"({"op": "dance"})"},
      {"unknown member", R"({"op": "info", "x": 1})"},
      {"no such listener", R"({"op": "requests", "listener": 7})"},
      {"listener as text", R"({"op": "requests", "listener": "0"})"},
      {"no replies",
       R"({"op": "route", "listener": 0, "method": "GET", "path": "/", "replies": []})"},
      {"a bad step",
       R"({"op": "route", "listener": 0, "method": "GET", "path": "/", "replies": [{"raw": [{"pause": "1"}]}]})"},
  };
  // Each bad line gets an answer with ok false and a non-empty error on the same connection.
  for (const auto& [name, line] : rows) {
    SCOPED_TRACE(name);
    control.send(line + "\n");
    const protocol::Document answer =
        protocol::parse_line(control.receive_line(protocol::MAX_LINE));
    EXPECT_FALSE(protocol::bool_member(answer, "ok"));
    EXPECT_FALSE(protocol::string_member(answer, "error").empty());
  }
  // A valid call after all the refusals shows the connection still works.
  control.send("{\"op\": \"info\"}\n");
  const protocol::Document info = protocol::parse_line(control.receive_line(protocol::MAX_LINE));
  EXPECT_TRUE(protocol::bool_member(info, "ok"));
  EXPECT_EQ(protocol::string_member(info, "service_host"), HOST);
  EXPECT_EQ(protocol::integer_member(info, "service_port"), service_.port());
  // The refused route changed nothing.
  EXPECT_TRUE(get("/").received.starts_with("HTTP/1.1 404 "));
}

TEST_F(KitServerTest, ALargeBodyCrossesTheProtocolWhole) {
  // 24 MiB and three bytes.
  std::string archive(24 * 1024 * 1024 + 3, '\0');
  for (std::size_t i = 0; i < archive.size(); ++i) {
    // Varied bytes, so a shifted, lost or repeated block would not match.
    archive[i] = static_cast<char>((i * 7919) ^ (i >> 11));
  }
  service_.answer("GET", "/big.zip", body_response(archive));
  const Exchange exchange = get("/big.zip");
  ASSERT_EQ(exchange.end, End::close_notify);
  // Offset just past the blank line that ends the head.
  const std::size_t head_end = exchange.received.find("\r\n\r\n") + 4;
  EXPECT_EQ(exchange.received.size() - head_end, archive.size());
  EXPECT_TRUE(exchange.received.compare(head_end, std::string::npos, archive) == 0);
}

// kestrun-kit as a process: started with a ready file and an identity folder, driven through
// KESTRUN_KIT's form of address, ended in each of its ways.
class KitProgram : public ::testing::Test {
 protected:
  // ready holds the key=value lines of the program's ready file.
  struct Running {
    pid_t pid = -1;
    int input = -1;  // the write end of its standard input
    std::map<std::string, std::string> ready;
  };

  // The old ready file is removed first, so the wait below sees this run's file. The child's
  // standard input is the read end of a pipe and its output goes to /dev/null. The child closes
  // its copy of the write end so that closing ours gives it end of input, and the parent closes
  // the read end it does not use. Each ready line is split at its first '='; a line without '='
  // would map to itself.
  Running start() {
    fs::remove(ready_file());
    int input[2];
    EXPECT_EQ(::pipe(input), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_addclose(&actions, input[1]);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {KESTRUN_KIT_PATH, "--identity-folder", identity().string(),
                                     "--ready-file", ready_file().string()};
    std::vector<char*> argv;
    for (std::string& arg : args) {
      argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    Running running;
    EXPECT_EQ(::posix_spawn(&running.pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    running.input = input[1];
    EXPECT_TRUE(eventually([&] { return fs::exists(ready_file()); }));
    std::ifstream in(ready_file());
    for (std::string line; std::getline(in, line);) {
      running.ready[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
    }
    return running;
  }

  // The exit status, or -1 when it still runs after a minute.
  static int wait_for(Running& running) {
    int status = 0;
    const bool ended =
        eventually([&] { return ::waitpid(running.pid, &status, WNOHANG) == running.pid; });
    if (running.input >= 0) {
      ::close(running.input);
    }
    if (!ended) {
      ::kill(running.pid, SIGKILL);
      ::waitpid(running.pid, &status, 0);
      return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  fs::path identity() const { return folder_ / "identity"; }
  fs::path ready_file() const { return folder_ / "kit.ready"; }

  // Holds the identity folder and the ready file, each under a path of its own.
  kestrun_testing::TempFolder folder_{"kestrun-kit-program"};
};

TEST_F(KitProgram, ServesThroughItsControlPortAndKeepsItsCa) {
  // The CA can be had, and trusted, before the first start.
  const std::string command = std::string(KESTRUN_KIT_PATH) + " --identity-folder '" +
                              identity().string() + "' --identity-only";
  FILE* output = ::popen(command.c_str(), "r");
  ASSERT_NE(output, nullptr);
  char printed[4096] = {};
  const std::size_t got = std::fread(printed, 1, sizeof printed - 1, output);
  EXPECT_EQ(::pclose(output), 0);
  EXPECT_EQ(std::string(printed, got), (identity() / "ca.pem").string() + "\n");
  std::ifstream before_start(identity() / "ca.pem", std::ios::binary);
  const std::string prepared{std::istreambuf_iterator<char>(before_start), {}};
  EXPECT_TRUE(prepared.starts_with("-----BEGIN CERTIFICATE-----"));

  Running first = start();
  ASSERT_TRUE(first.ready.contains("control"));
  // The control entry is in the loopback address form that parse_address accepts.
  const auto port = Kit::parse_address(first.ready["control"]);
  ASSERT_TRUE(port);
  std::string ca;
  {
    Kit kit = Kit::connect(*port, {}, true);
    EXPECT_EQ(std::to_string(kit.service().port()), first.ready["service_port"]);
    EXPECT_EQ(std::to_string(kit.service().proxy_port()), first.ready["proxy_port"]);
    EXPECT_EQ(kit.service().ca_bundle(), identity() / "ca.pem");
    EXPECT_EQ(first.ready["ca_bundle"], (identity() / "ca.pem").string());
    kit.service().answer("GET", "/doc", json_response("{}"));
    const Exchange exchange = kit_test::exchange(
        Probe{kit.service().proxy_port(), kit.service().ca_bundle(), HOST + ":443"},
        get_request("/doc"));
    EXPECT_TRUE(exchange.received.starts_with("HTTP/1.1 200 "));
    std::ifstream in(identity() / "ca.pem", std::ios::binary);
    ca.assign(std::istreambuf_iterator<char>(in), {});
    EXPECT_EQ(ca, prepared);
    // Ending the kit through the control port must give exit code 0 and remove the ready file.
    kit.stop_kit();
  }
  EXPECT_EQ(wait_for(first), 0);
  EXPECT_FALSE(fs::exists(ready_file()));

  // The next start presents the same CA: a client that trusts it once keeps trusting it.
  Running second = start();
  std::ifstream in(identity() / "ca.pem", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), ca);
  ::kill(second.pid, SIGTERM);
  EXPECT_EQ(wait_for(second), 0);
}

TEST_F(KitProgram, EndsWhenItsInputCloses) {
  Running running = start();
  ::close(running.input);
  // Set to -1 so wait_for does not close the descriptor a second time.
  running.input = -1;
  EXPECT_EQ(wait_for(running), 0);
  EXPECT_FALSE(fs::exists(ready_file()));
}

}  // namespace
}  // namespace kestrun_kit
