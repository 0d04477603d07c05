/*
 * Exercises the service client and its HTTPS transport against a local kit service that records
 * every request and connection and serves answers scripted by method and path, as raw bytes or as
 * timed steps. Most tests call _request_json, which sends a GET or a JSON POST and returns a
 * parsed object, or _open, which hands back a streaming response. The tests read failure_of as the
 * thrown message, or "<no failure>" when the call completes. Tests that need another certificate
 * identity, a proxy or a short time-out build their own listener or client from the fixture. Rows
 * with a recorded Wine deviation end the test as a skip.
 */
#include "kestrun_unified/service/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kestrun_unified/common/config.h"
#include "kestrun_unified/common/text.h"
#include "tests/kestrun_unified/service/service_fixture.h"

namespace kestrun_unified::service {
namespace {

using kestrun_kit::json_response;
using kestrun_kit::KitService;
using kestrun_kit::ListenerIdentity;
using kestrun_kit::raw_response;
using kestrun_kit::RawResponse;
using kestrun_kit::redirect_response;
using kestrun_kit::Reply;
using kestrun_kit::Request;
using kestrun_kit::Response;
using testing::ServiceFixture;
using testing::WineLimits;
namespace steps = kestrun_kit::steps;

// Expected text for any address or redirect target outside the allowed origin. The rows below
// refuse plain HTTP, another host, a non-default port, a user part and a fragment with it.
const std::string ORIGIN_MESSAGE = "O endereço deve usar HTTPS no domínio kestrun.example.";
// Expected text for every status other than 200 that has no sentence of its own, which includes
// other 2xx codes and redirects that are not followed.
const std::string DEFAULT_STATUS_TEXT = "O servidor não concluiu a solicitação.";

// Header names are lower-cased so that assertions ignore the casing the transport chose. A name
// sent twice collapses to one entry.
std::set<std::string> header_names(const Request& request) {
  std::set<std::string> names;
  for (const auto& header : request.headers) {
    names.insert(text::to_lower(header.first));
  }
  return names;
}

// A JSON object of exactly `size` bytes: {"p": "xxx..."}.
std::string json_of_size(std::size_t size) {
  // The prefix takes seven bytes and the suffix two, which makes the fixed nine. For example, size
  // 262144 gives 262135 x's. The size must be at least nine.
  return "{\"p\": \"" + std::string(size - 9, 'x') + "\"}";
}

// Builds a bare request for _open with no headers. ignore_content_length is passed through for the
// tests that read a declared length themselves.
ServiceRequest get(const std::string& address, bool ignore_content_length = false) {
  ServiceRequest request;
  request.url = address;
  request.ignore_content_length = ignore_content_length;
  return request;
}

// Adds nothing to the fixture. Each test uses its service_, client_, url and failure_of.
class ClientTest : public ServiceFixture {};

TEST_F(ClientTest, GetCarriesOnlyTheLaunchersHeaders) {
  service_.answer("GET", "/doc.json", json_response(R"({"a": 1})"));

  // Called with only an address, so there is no payload and no token, and the request is expected
  // to be a GET.
  const json::Object answer = client_._request_json(url("/doc.json"));

  ASSERT_NE(answer.find("a"), nullptr);
  EXPECT_EQ(answer.find("a")->as_integer(), 1);
  const auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/doc.json");
  EXPECT_EQ(requests[0].body, "");
  // Exactly five headers. With neither token nor payload, no Authorization, Content-Type or
  // Content-Length is sent.
  EXPECT_EQ(header_names(requests[0]), (std::set<std::string>{"host", "accept", "user-agent",
                                                              "accept-encoding", "connection"}));
  EXPECT_EQ(requests[0].header("Host"), "kestrun.example");
  // The identity coding only, asked for explicitly: the body is read exactly as received.
  EXPECT_EQ(requests[0].header("Accept-Encoding"), "identity");
  EXPECT_EQ(requests[0].header("Accept"), "application/json");
  EXPECT_EQ(requests[0].header("User-Agent"), "KestrunSuiteLauncher/1.0");
  // The client asks for the connection to be closed after the answer rather than kept for reuse.
  EXPECT_EQ(requests[0].header("Connection"), "close");
}

TEST_F(ClientTest, PayloadAndTokenMakeAnAuthorisedPost) {
  service_.answer("POST", "/login", json_response("{}"));

  // A payload turns the request into a POST, and the third argument becomes a Bearer Authorization
  // header.
  client_._request_json(url("/login"),
                        json::Value(json::Object{{"email", "zé@exemplo.com"}, {"n", 1}}),
                        "abc.DEF-123");

  const auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  // The body puts a space after each colon and comma, keeps the keys in the given order and keeps
  // non-ASCII text as raw UTF-8 rather than escaping it.
  EXPECT_EQ(requests[0].body, "{\"email\": \"zé@exemplo.com\", \"n\": 1}");
  // A POST adds Authorization, Content-Type and Content-Length to the five headers of a GET.
  EXPECT_EQ(header_names(requests[0]),
            (std::set<std::string>{"host", "accept", "user-agent", "authorization", "content-type",
                                   "content-length", "accept-encoding", "connection"}));
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer abc.DEF-123");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
}

TEST_F(ClientTest, EmptyObjectPostsAndNullGets) {
  // "*" answers any method on this path, so the POST and the GET below hit the same answer.
  service_.answer("*", "/doc.json", json_response("{}"));

  // An empty object still counts as a payload, so it makes a POST with the body {}. A default
  // json::Value counts as no payload and makes a GET.
  client_._request_json(url("/doc.json"), json::Value(json::Object{}));
  client_._request_json(url("/doc.json"), json::Value());

  const auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, "{}");
  EXPECT_EQ(requests[1].method, "GET");
  // header yields a false value for a header that was not sent.
  EXPECT_FALSE(requests[1].header("Content-Type"));
}

TEST_F(ClientTest, BodyLimitIsInclusive) {
  struct Row {
    std::size_t body_size;
    std::size_t limit;
    bool accepted;
  };
  // Each row pairs a body size with the limit passed as the fourth argument. The first two rows
  // expect RESPONSE_LIMIT to admit 262144 bytes and refuse 262145, and the last two show the same
  // inclusive edge with a limit of 10.
  for (const Row& row :
       {Row{262144, RESPONSE_LIMIT, true}, Row{262145, RESPONSE_LIMIT, false},
        Row{3 * 1024 * 1024, RESPONSE_LIMIT, false}, Row{10, 10, true}, Row{11, 10, false}}) {
    SCOPED_TRACE(std::to_string(row.body_size) + " bytes, limit " + std::to_string(row.limit));
    service_.answer("GET", "/doc.json", json_response(json_of_size(row.body_size)));
    // {} is no payload (so a GET), and the empty string means no token.
    const std::string failure =
        failure_of([&] { client_._request_json(url("/doc.json"), {}, "", row.limit); });
    EXPECT_EQ(failure, row.accepted ? "<no failure>" : std::string(RESPONSE_TOO_LARGE));
  }
}

TEST_F(ClientTest, EveryStatusButTwoHundredRaisesItsText) {
  struct Row {
    int status;
    std::string text;
  };
  // Only 401, 409, 422 and 429 have sentences of their own. Every other code, including success
  // codes other than 200 and redirect codes sent without a Location, gets the default sentence,
  // and the status is still carried on the error.
  const std::vector<Row> rows = {
      {401, "Sessão inválida ou expirada. Digite sua senha novamente."},
      {409, "Há um conflito com uma sessão ativa. A conta não foi reconectada."},
      {422, "Confira os dados informados."},
      {429, "Muitas solicitações. Aguarde um pouco e tente novamente."},
      {500, DEFAULT_STATUS_TEXT},
      {404, DEFAULT_STATUS_TEXT},
      {204, DEFAULT_STATUS_TEXT},
      {201, DEFAULT_STATUS_TEXT},
      {206, DEFAULT_STATUS_TEXT},
      {300, DEFAULT_STATUS_TEXT},
      {304, DEFAULT_STATUS_TEXT},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.status);
    service_.answer("GET", "/doc.json",
                    json_response(row.status == 204 || row.status == 304 ? "" : "{}", row.status));
    try {
      client_._request_json(url("/doc.json"));
      // Reached only when _request_json returned instead of throwing an APIError.
      ADD_FAILURE() << "no error";
    } catch (const APIError& error) {
      EXPECT_EQ(error.status(), row.status);
      EXPECT_EQ(std::string(error.what()), row.text);
    }
  }
}

TEST_F(ClientTest, AnswersThatAreNotAJsonObjectAreInvalid) {
  // Each body is valid JSON that is not an object, is empty, or has content the reader refuses
  // around or inside an object, or is cut short. Every one must give INVALID_RESPONSE rather than
  // a partial object.
  const std::vector<std::string> bodies = {"[]",
                                           "\"texto\"",
                                           "12",
                                           "null",
                                           "",
                                           "{\"a\": \"\xff\"}",
                                           "\xEF\xBB\xBF{}",
                                           "{} {}",
                                           "{\"a\": \"\x01\"}",
                                           "{\"a\": \"\xC3\"}",
                                           "{\"a\": 1"};
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    service_.answer("GET", "/doc.json", json_response(body));
    EXPECT_EQ(failure_of([&] { client_._request_json(url("/doc.json")); }),
              std::string(INVALID_RESPONSE));
  }
}

TEST_F(ClientTest, ReaderLiteralsAndRepeatedKeysAreAccepted) {
  // The reader tolerates leading space and a trailing CRLF, reads NaN as a real, and keeps the
  // last value of a repeated key, so b is 2.
  service_.answer("GET", "/doc.json", json_response(" {\"a\": NaN, \"b\": 1, \"b\": 2}\r\n"));

  const json::Object answer = client_._request_json(url("/doc.json"));

  ASSERT_TRUE(answer.find("a") && answer.find("a")->is_real());
  EXPECT_EQ(answer.find("b")->as_integer(), 2);
}

TEST_F(ClientTest, GetRedirectsAreFollowedAsGetWithTheirHeaders) {
  // Answers set before clear_record stay in effect; each row only re-sets the start path with its
  // own redirect code.
  service_.answer("GET", "/catalog/next.json", json_response(R"({"ok": true})"));
  for (int status : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    service_.clear_record();
    // A relative Location resolves against /catalog/start.json, so next.json?x=1 becomes
    // /catalog/next.json?x=1 with the query kept.
    service_.answer("GET", "/catalog/start.json", redirect_response(status, "next.json?x=1"));

    const json::Object answer = client_._request_json(url("/catalog/start.json"), {}, "tok");

    EXPECT_TRUE(answer.find("ok"));
    const auto requests = service_.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].method, "GET");
    EXPECT_EQ(requests[1].target, "/catalog/next.json?x=1");
    // The followed request still carries the token and the launcher's Accept and User-Agent, not
    // just the bare address.
    EXPECT_EQ(requests[1].header("Authorization"), "Bearer tok");
    EXPECT_EQ(requests[1].header("Accept"), "application/json");
    EXPECT_EQ(requests[1].header("User-Agent"), "KestrunSuiteLauncher/1.0");
  }
}

TEST_F(ClientTest, OpenReportsTheFinalAddress) {
  service_.answer("GET", "/a.json", redirect_response(302, "/b/c.json"));
  service_.answer("GET", "/b/c.json", json_response("{}"));

  // _open follows the 302 itself, and the response reports /b/c.json, not the address it was
  // given.
  const auto response = client_._open(get(url("/a.json")));

  EXPECT_EQ(response->status(), 200);
  EXPECT_EQ(response->url(), url("/b/c.json"));
}

TEST_F(ClientTest, PostRedirectedBy301To303IsRepeatedAsGetWithoutBody) {
  service_.answer("GET", "/after.json", json_response("{}"));
  // After a POST, 301, 302 and 303 turn the follow-up into a GET. That GET drops the body,
  // Content-Type and Content-Length and keeps Authorization.
  for (int status : {301, 302, 303}) {
    SCOPED_TRACE(status);
    service_.clear_record();
    // Here the Location is absolute, unlike the relative targets in the GET test above.
    service_.answer("POST", "/login", redirect_response(status, url("/after.json")));

    client_._request_json(url("/login"), json::Value(json::Object{{"k", "v"}}), "tok");

    const auto requests = service_.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[1].method, "GET");
    EXPECT_EQ(requests[1].target, "/after.json");
    EXPECT_EQ(requests[1].body, "");
    EXPECT_EQ(header_names(requests[1]),
              (std::set<std::string>{"host", "accept", "user-agent", "authorization",
                                     "accept-encoding", "connection"}));
  }
}

TEST_F(ClientTest, PostRedirectedBy307Or308EndsWithThatStatus) {
  service_.answer("*", "/after.json", json_response("{}"));
  // Following a 307 or 308 would mean repeating the POST with its body. The redirect status itself
  // becomes the APIError with the default text, after a single request.
  for (int status : {307, 308}) {
    SCOPED_TRACE(status);
    service_.clear_record();
    service_.answer("POST", "/login", redirect_response(status, "/after.json"));
    try {
      client_._request_json(url("/login"), json::Value(json::Object{}));
      ADD_FAILURE() << "followed";
    } catch (const APIError& error) {
      EXPECT_EQ(error.status(), status);
      EXPECT_EQ(std::string(error.what()), DEFAULT_STATUS_TEXT);
    }
    EXPECT_EQ(service_.requests().size(), 1u);
  }
}

TEST_F(ClientTest, RedirectWithoutTargetIsAFinalStatus) {
  // An empty target still gives a Location header, while a bare Response has none. The trace label
  // relies on that difference.
  Response empty_location = redirect_response(302, "");
  Response no_location;
  no_location.status = 302;
  for (const Response& response : {empty_location, no_location}) {
    SCOPED_TRACE(response.headers.empty() ? "no Location" : "empty Location");
    service_.clear_record();
    service_.answer("GET", "/doc.json", response);
    try {
      client_._request_json(url("/doc.json"));
      ADD_FAILURE() << "no error";
    } catch (const APIError& error) {
      EXPECT_EQ(error.status(), 302);
    }
    // No second request is made: a redirect without a usable target is taken as the final status.
    EXPECT_EQ(service_.requests().size(), 1u);
  }
}

// /hop0 redirects to /hop1, and so on; /hop<length> answers.
void chain(KitService& service, int length, int last_status) {
  for (int i = 0; i < length; ++i) {
    service.answer("GET", "/hop" + std::to_string(i) + ".json",
                   redirect_response(i + 1 == length ? last_status : 302,
                                     "/hop" + std::to_string(i + 1) + ".json"));
  }
  service.answer("GET", "/hop" + std::to_string(length) + ".json", json_response("{}"));
}

TEST_F(ClientTest, TenDifferentTargetsAreFollowed) {
  // Ten redirects over distinct targets plus the final answer make eleven requests, so ten
  // redirects are within the limit.
  chain(service_, 10, 302);

  client_._request_json(url("/hop0.json"));

  EXPECT_EQ(service_.requests().size(), 11u);
}

TEST_F(ClientTest, AnEleventhTargetEndsTheRequestWithItsRedirectCode) {
  // With eleven redirects the eleventh is not followed. The 307 from /hop10.json is reported as
  // the final status, and /hop11.json is never requested.
  chain(service_, 11, 307);
  try {
    client_._request_json(url("/hop0.json"));
    ADD_FAILURE() << "followed";
  } catch (const APIError& error) {
    EXPECT_EQ(error.status(), 307);
  }
  const auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 11u);
  EXPECT_EQ(requests.back().target, "/hop10.json");
}

TEST_F(ClientTest, OneTargetIsFollowedFourTimes) {
  // Redirects to itself `redirects` times, then answers.
  for (int redirects : {4, 5}) {
    SCOPED_TRACE(redirects);
    service_.clear_record();
    // The replies are served in turn on the same path. With 4 redirects the fifth request gets the
    // JSON. With 5, the fifth request gets a 303 that is not followed and ends with the default
    // text. Either way five requests are made, so one target is followed at most four times in a
    // row.
    std::vector<Reply> replies(redirects, redirect_response(303, "/loop.json"));
    replies.push_back(json_response("{}"));
    service_.answers("GET", "/loop.json", replies);
    const std::string failure = failure_of([&] { client_._request_json(url("/loop.json")); });
    if (redirects == 4) {
      EXPECT_EQ(failure, "<no failure>");
    } else {
      EXPECT_EQ(failure, DEFAULT_STATUS_TEXT);
    }
    EXPECT_EQ(service_.requests().size(), 5u);
  }
}

TEST_F(ClientTest, RedirectOffTheOriginIsRefusedBeforeItIsRequested) {
  struct Row {
    std::string location;
    std::string message;
  };
  // The first target is this very service under another name: had it been followed, the
  // service would have counted a second connection.
  const std::vector<Row> rows = {
      {"https://127.0.0.1:" + std::to_string(service_.port()) + "/x.json", ORIGIN_MESSAGE},
      {"http://kestrun.example/x.json", ORIGIN_MESSAGE},
      {"https://kestrun.example:8443/x.json", ORIGIN_MESSAGE},
      {"//other.example/x.json", ORIGIN_MESSAGE},
      {"https://user@kestrun.example/x.json", ORIGIN_MESSAGE},
      {"/x.json#part", ORIGIN_MESSAGE},
      {"/x y.json", "Endereço de atualização inválido."},
  };
  // The rows refuse the same service named by its IP address, plain HTTP, port 8443, a
  // scheme-relative other host, a user part and a fragment with ORIGIN_MESSAGE. A space in the
  // path is instead an invalid address.
  service_.answer("*", "/x.json", json_response("{}"));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.location);
    // Each target is tried after a GET and after a POST. The POST uses 307, whose APIError would
    // otherwise hide which rule fired.
    for (const bool post : {false, true}) {
      service_.clear_record();
      // Read before the exchange, so the check counts only the connections this row opens.
      const std::size_t connections = service_.connections();
      // 307 after a POST would end in an APIError; the origin rule comes first.
      service_.answer("*", "/doc.json", redirect_response(post ? 307 : 302, row.location));
      const std::string failure = failure_of([&] {
        client_._request_json(url("/doc.json"),
                              post ? std::optional(json::Value(json::Object{})) : std::nullopt);
      });
      EXPECT_EQ(failure, row.message);
      EXPECT_EQ(service_.requests().size(), 1u);
      // Exactly one new connection, for the first request, shows the refused target was never
      // dialled.
      EXPECT_EQ(service_.connections(), connections + 1);
    }
  }
}

TEST_F(ClientTest, TokenAndAddressAreCheckedBeforeAnyConnection) {
  struct Row {
    std::string url;
    std::string token;
    std::string message;
  };
  const std::string session = "Sessão inválida. Entre novamente.";
  // Every row must fail before connecting, so the count stays zero across all of them. Tokens fail
  // on a space, a disallowed byte or 8193 characters. An off-origin address reports the origin
  // sentence even with a bad token, so the address is checked first. An empty address is invalid.
  const std::vector<Row> rows = {
      {url("/doc.json"), "a b", session},
      {url("/doc.json"), "tok\x7f", session},
      {url("/doc.json"), std::string(8193, 't'), session},
      {"https://other.example/doc.json", "", ORIGIN_MESSAGE},
      {"http://kestrun.example/doc.json", "", ORIGIN_MESSAGE},
      {"https://other.example/doc.json", "a b", ORIGIN_MESSAGE},
      {"", "", "Endereço de atualização inválido."},
  };
  service_.answer("GET", "/doc.json", json_response("{}"));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url + " / " + row.token);
    EXPECT_EQ(failure_of([&] { client_._request_json(row.url, {}, row.token); }), row.message);
  }
  EXPECT_EQ(service_.connections(), 0u);
  // 8192 characters is the longest token accepted, which makes the length rule inclusive.
  EXPECT_EQ(
      failure_of([&] { client_._request_json(url("/doc.json"), {}, std::string(8192, 't')); }),
      "<no failure>");
}

TEST_F(ClientTest, StallEndsWithTheConnectionSentenceWithinTheTimeOut) {
  // A client with a 300 ms time-out, still aimed at service_.
  const ServiceClient impatient = client_with_timeout(std::chrono::milliseconds(300));
  // /body.json stalls after part of its body, and /head.json takes the request and never sends a
  // head, so both kinds of stall are covered.
  service_.answer("GET", "/body.json", kestrun_kit::stalled_response("{\"a\": ", 100));
  service_.route_raw("GET", "/head.json", RawResponse{{steps::hold()}});
  for (const char* path : {"/body.json", "/head.json"}) {
    SCOPED_TRACE(path);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(failure_of([&] { impatient._request_json(url(path)); }),
              std::string(CONNECTION_FAILED));
    // Far below the 20 s of normal operation: the injected time-out was the one applied.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  }
}

TEST_F(ClientTest, TimeOutBoundsEachWaitNotTheWholeBody) {
  // A time-out of 1.5 s is longer than every 400 ms gap but shorter than the whole transfer.
  const ServiceClient client = client_with_timeout(std::chrono::milliseconds(1500));
  // Six parts 400 ms apart: 2.4 s in all, longer than the time-out, never idle that long.
  service_.answer("GET", "/doc.json",
                  kestrun_kit::slow_response({"{\"a\"", ": ", "\"b", "c", "\"", "}"},
                                             std::chrono::milliseconds(400)));

  const json::Object answer = client._request_json(url("/doc.json"));

  ASSERT_TRUE(answer.find("a"));
  // The six parts join into an object whose a is "bc".
  EXPECT_EQ(answer.find("a")->as_string(), "bc");
}

TEST_F(ClientTest, ReadReturnsWhatHasArrived) {
  // Three parts of 300, 300 and 400 bytes arrive 300 ms apart. A read into a 1 MiB buffer must
  // return each part as it arrives rather than wait to fill the buffer.
  service_.answer("GET", "/slow.bin",
                  kestrun_kit::slow_response(
                      {std::string(300, 'a'), std::string(300, 'b'), std::string(400, 'c')},
                      std::chrono::milliseconds(300)));
  constexpr std::size_t BLOCK = 1024 * 1024;
  std::vector<char> buffer(BLOCK);

  const auto slow = client_._open(get(url("/slow.bin")));
  std::vector<std::size_t> sizes;
  // A read returning 0 marks the end of the body and ends the loop.
  while (const std::size_t got = slow->read(buffer.data(), BLOCK)) {
    sizes.push_back(got);
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{300, 300, 400}));

  Response large;
  // 8 MiB plus 5 bytes sent without pauses. The total checks that no byte is lost or repeated
  // across reads.
  large.body = std::string(8 * BLOCK + 5, 'z');
  service_.answer("GET", "/fast.bin", large);
  // A capacity beyond the transport's own buffer makes the transfer pause and resume.
  for (const std::size_t capacity : {BLOCK, 8 * BLOCK}) {
    SCOPED_TRACE(capacity);
    std::vector<char> space(capacity);
    const auto fast = client_._open(get(url("/fast.bin")));
    std::size_t total = 0;
    std::size_t largest = 0;
    while (const std::size_t got = fast->read(space.data(), capacity)) {
      total += got;
      largest = std::max(largest, got);
    }
    EXPECT_EQ(total, 8 * BLOCK + 5);
    // libcurl's transport buffers several TLS records: blocks far larger than one record of
    // 16 KiB. WinHTTP's transport hands out what WinHTTP reports available, which may be a
    // single record (under Wine exactly one), since waiting for more would break the rule
    // above; there a read of a fast body is still 8 KiB or more, never cut smaller.
    if (kestrun_testing::transport_is_winhttp()) {
      EXPECT_GE(largest, 8u * 1024);
    } else {
      EXPECT_GT(largest, 64u * 1024);
    }
    // Whatever the transport, no read exceeds the space it was given.
    EXPECT_LE(largest, capacity);
  }
}

TEST_F(ClientTest, ACappedReadHandsOutNoMoreThanItsCap) {
  // /held.bin never ends, so a read that waited beyond its cap there would run into this 2 s
  // time-out and fail.
  const ServiceClient client = client_with_timeout(std::chrono::milliseconds(2000));
  Response large;
  large.body = std::string(8 * 1024 * 1024, 'z');
  service_.answer("GET", "/large.bin", large);
  // More might follow after the held bytes; a capped read never waits for it.
  service_.route_raw("GET", "/held.bin",
                     RawResponse{{steps::write("HTTP/1.1 200 OK\r\n\r\nabcdefgh"), steps::hold()}});
  service_.answer("GET", "/moved.bin", redirect_response(302, "/large.bin"));
  struct Row {
    const char* path;
    std::size_t cap;
  };
  // The rows put a small and a large cap on the 8 MiB body and a cap of 5 on eight held bytes. A
  // cap of 70000 is reached through a redirect, so the cap applies to the followed request too.
  for (const Row& row : {Row{"/large.bin", 1000}, Row{"/large.bin", 262145}, Row{"/held.bin", 5},
                         Row{"/moved.bin", 70000}}) {
    SCOPED_TRACE(std::string(row.path) + ", cap " + std::to_string(row.cap));
    ServiceRequest request = get(url(row.path));
    request.body_cap = row.cap;
    const auto response = client._open(request);
    std::vector<char> buffer(4 * 1024 * 1024);
    std::size_t total = 0;
    while (const std::size_t got = response->read(buffer.data(), buffer.size())) {
      total += got;
      ASSERT_LE(total, row.cap);
    }
    // The cap is reached exactly, and the next read reports the end even though the peer has more
    // to send.
    EXPECT_EQ(total, row.cap);
    EXPECT_EQ(response->read(buffer.data(), buffer.size()), 0u);
  }
}

TEST_F(ClientTest, ACappedReadHoldsLittleBeyondItsCap) {
  // A fast peer sending far more than the cap: the transport keeps what the cap can still
  // use and at most one small receive block more, however the reads are sized.
  Response large;
  large.body = std::string(8 * 1024 * 1024, 'z');
  service_.answer("GET", "/large.bin", large);
  // Uses the transport directly, without the client, because only the transport response exposes
  // held_bytes. The time-out is a scaled 5 s.
  const auto transport = platform::make_https_transport(
      kestrun_testing::reach(service_, scale(std::chrono::milliseconds(5000))));
  struct Row {
    std::size_t cap;
    std::size_t read_size;
  };
  // Each cap is read with buffers both far smaller and far larger than it, so the bound must hold
  // however the reads are sized.
  for (const Row& row : {Row{1000, 4096}, Row{20000, 100}, Row{20000, 1 << 20}, Row{262145, 7000},
                         Row{262145, 1 << 22}}) {
    SCOPED_TRACE("cap " + std::to_string(row.cap) + ", reads of " + std::to_string(row.read_size));
    platform::HttpsRequest request;
    request.url = url("/large.bin");
    request.body_cap = row.cap;
    const auto response = transport->open(request);
    std::vector<char> buffer(row.read_size);
    std::size_t total = 0;
    // The most held beyond what was still to be handed out, from the head on.
    std::size_t most_beyond = response->held_bytes() - std::min(response->held_bytes(), row.cap);
    while (const std::size_t got = response->read(buffer.data(), buffer.size())) {
      total += got;
      ASSERT_LE(total, row.cap);
      const std::size_t held = response->held_bytes();
      // row.cap - total is what may still be handed out, and anything held beyond that counts. For
      // example, with a cap of 1000 and 800 already read, 200 remain, so holding 4296 bytes counts
      // 4096 beyond.
      most_beyond = std::max(most_beyond, held - std::min(held, row.cap - total));
    }
    EXPECT_EQ(total, row.cap);
    EXPECT_LE(most_beyond, platform::CAPPED_RECEIVE_BLOCK);
  }
}

TEST_F(ClientTest, OpenAddsNoHeaderOfItsOwn) {
  service_.answer("GET", "/a.zip", Response{});
  // The second argument sets ignore_content_length. The only header the caller gives is
  // User-Agent.
  ServiceRequest request = get(url("/a.zip"), true);
  request.headers = {{"User-Agent", "KestrunSuiteLauncher/1.0"}};

  client_._open(request, std::chrono::seconds(30));

  const auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 1u);
  // Besides the given User-Agent, only host, accept-encoding and connection are sent, from the
  // transport. _open adds no Accept or Authorization as _request_json does.
  EXPECT_EQ(header_names(requests[0]),
            (std::set<std::string>{"host", "user-agent", "accept-encoding", "connection"}));
  EXPECT_EQ(requests[0].header("Accept-Encoding"), "identity");
}

TEST_F(ClientTest, OpenAnswersOtherSuccessStatusesAndRaisesForErrors) {
  service_.answer("GET", "/empty.bin", json_response("", 204));
  service_.answer("GET", "/gone.bin", json_response("{}", 404));

  // _open hands back a 204 as a response, while the 404 below throws an APIError carrying the
  // status.
  EXPECT_EQ(client_._open(get(url("/empty.bin")))->status(), 204);
  try {
    client_._open(get(url("/gone.bin")));
    ADD_FAILURE() << "no error";
  } catch (const APIError& error) {
    EXPECT_EQ(error.status(), 404);
  }
}

TEST_F(ClientTest, TransferFailuresGiveTheConnectionSentence) {
  struct Row {
    std::string name;
    std::string bytes;
  };
  // Each raw reply ends early: with no bytes at all, inside a head line, or with a body shorter
  // than its Content-Length. Every one surfaces as CONNECTION_FAILED rather than a parse error.
  const std::vector<Row> rows = {
      {"closed before the head", ""},
      {"closed inside the head", "HTTP/1.1 200 OK\r\nContent-Le"},
      {"body shorter than its length", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"a\": 1}"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    service_.route_raw("GET", "/doc.json", raw_response(row.bytes));
    EXPECT_EQ(failure_of([&] { client_._request_json(url("/doc.json")); }),
              std::string(CONNECTION_FAILED));
  }

  SCOPED_TRACE("reset in the middle of the body");
  // Part of the body is written, then the connection is reset while 100 bytes are still declared.
  service_.route_raw(
      "GET", "/doc.json",
      RawResponse{
          {steps::write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"a\""), steps::reset()}});
  EXPECT_EQ(failure_of([&] { client_._request_json(url("/doc.json")); }),
            std::string(CONNECTION_FAILED));
}

// A chunked body cut short is a transfer failure as well. Wine's WinHTTP decodes the chunks
// and ends the body silently where the connection ends, which nothing outside it can tell.
TEST_F(ClientTest, ChunkedBodiesCutShortGiveTheConnectionSentence) {
  struct Row {
    std::string name;
    std::string bytes;
  };
  // The first reply ends after one complete 8-byte chunk with no closing zero-size chunk. The
  // second declares a chunk of hex 10 bytes and sends only four.
  const std::vector<Row> rows = {
      {"chunked body cut short",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n8\r\n{\"a\": 1}\r\n"},
      {"chunk cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n{\"a\""},
  };
  // Where excuse returns true, the row is passed over and its note is later reported through
  // GTEST_SKIP instead of a pass.
  WineLimits wine;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    service_.route_raw("GET", "/doc.json", raw_response(row.bytes));
    const std::string failure = failure_of([&] { client_._request_json(url("/doc.json")); });
    if (failure != CONNECTION_FAILED &&
        wine.excuse(row.name,
                    "Wine's WinHTTP ends a chunked body at the close without "
                    "reporting the missing chunks")) {
      continue;
    }
    EXPECT_EQ(failure, std::string(CONNECTION_FAILED));
  }
  if (!wine.notes().empty()) {
    GTEST_SKIP() << wine.notes();
  }
}

TEST_F(ClientTest, RefusedConnectionGivesTheConnectionSentence) {
  // With the service stopped nothing is listening, so the failure comes from the connect itself.
  service_.stop();
  EXPECT_EQ(failure_of([&] { client_._request_json(url("/doc.json")); }),
            std::string(CONNECTION_FAILED));
}

TEST_F(ClientTest, MalformedAnswersAreNoLauncherError) {
  struct Row {
    std::string name;
    std::string bytes;
    // WinHTTP's own parser may refuse the answer with the code that also stands for a
    // connection closed before any answer (a TransportError, https_win.cpp): there either
    // kind is right.
    bool either_on_winhttp = false;
  };
  // Only the negative Content-Length row requires MALFORMED on every transport. The other three
  // also accept CONNECTION_FAILED under WinHTTP.
  const std::vector<Row> rows = {
      {"no status line", "HELLO\r\n\r\n{}", true},
      {"unreadable status code", "HTTP/1.1 2x0 OK\r\nContent-Length: 2\r\n\r\n{}", true},
      {"header line without colon", "HTTP/1.1 200 OK\r\nBroken\r\nContent-Length: 2\r\n\r\n{}",
       true},
      {"negative Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: -2\r\n\r\n{}"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    service_.route_raw("GET", "/doc.json", raw_response(row.bytes));
    // MALFORMED is always accepted; the connection sentence is added only for rows flagged for
    // WinHTTP when that transport is in use.
    std::vector<std::string> accepted = {MALFORMED};
    if (row.either_on_winhttp && kestrun_testing::transport_is_winhttp()) {
      accepted.push_back(std::string(CONNECTION_FAILED));
    }
    EXPECT_THAT(failure_of([&] { client_._request_json(url("/doc.json")); }),
                ::testing::AnyOfArray(accepted));
  }
}

// A head line of 200,000 bytes is malformed as well. Wine's WinHTTP cuts such a line short
// and drops the rest of it unseen, so under Wine the answer reads as whole.
TEST_F(ClientTest, AnOverLongHeaderLineIsMalformed) {
  // A single header line of 200000 bytes.
  service_.route_raw(
      "GET", "/doc.json",
      raw_response("HTTP/1.1 200 OK\r\nX-Long: " + std::string(200000, 'a') + "\r\n\r\n{}"));

  WineLimits wine;
  const std::string failure = failure_of([&] { client_._request_json(url("/doc.json")); });
  if (failure != MALFORMED &&
      wine.excuse("over-long header line",
                  "Wine's WinHTTP cuts a long head line short and drops the rest of it unseen")) {
    GTEST_SKIP() << wine.notes();
  }
  EXPECT_EQ(failure, MALFORMED);
}

TEST_F(ClientTest, InterimAnswerIsSkipped) {
  // A 100 Continue head comes before the real answer on the same connection. The client is
  // expected to skip it and parse the 200 that follows.
  service_.route_raw("GET", "/doc.json",
                     raw_response("HTTP/1.1 100 Continue\r\n\r\n"
                                  "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\n{\"a\": 1}"));

  WineLimits wine;
  json::Object answer;
  const std::string failure = failure_of([&] { answer = client_._request_json(url("/doc.json")); });
  if (failure != "<no failure>" &&
      wine.excuse("100 Continue",
                  "Wine's WinHTTP reads the blank line that ends an interim "
                  "answer as the next status line and refuses the answer")) {
    GTEST_SKIP() << wine.notes();
  }
  EXPECT_EQ(failure, "<no failure>");
  EXPECT_TRUE(answer.find("a"));
}

TEST_F(ClientTest, OpenCanLeaveTheDeclaredLengthToTheCaller) {
  struct Row {
    std::string name;
    std::string length_headers;
    std::vector<std::string> reported;
  };
  // With ignore_content_length, the Content-Length values are reported exactly as sent, whether
  // signed, repeated, larger than the body or absent. The body is read until the connection ends,
  // giving all eleven bytes of hello world.
  const std::vector<Row> rows = {
      {"sign", "Content-Length: +5\r\n", {"+5"}},
      {"two values", "Content-Length: 5\r\nContent-Length: 6\r\n", {"5", "6"}},
      {"longer than the body", "Content-Length: 500\r\n", {"500"}},
      {"none", "", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    service_.route_raw(
        "GET", "/a.zip",
        raw_response("HTTP/1.1 200 OK\r\n" + row.length_headers + "\r\nhello world"));
    const auto response = client_._open(get(url("/a.zip"), true));
    std::vector<std::string> reported;
    for (const auto& [name, value] : response->headers()) {
      if (text::to_lower(name) == "content-length") {
        reported.push_back(value);
      }
    }
    EXPECT_EQ(reported, row.reported);
    std::string body;
    char buffer[4];
    // A 4-byte buffer forces many reads, so a length wrongly applied on the way would cut the body
    // short.
    while (const std::size_t got = response->read(buffer, sizeof buffer)) {
      body.append(buffer, got);
    }
    EXPECT_EQ(body, "hello world");
  }
}

// An empty Content-Length as well. Wine's WinHTTP reads it as 0 and ends the body there.
TEST_F(ClientTest, AnEmptyDeclaredLengthIsLeftToTheCaller) {
  service_.route_raw("GET", "/a.zip",
                     raw_response("HTTP/1.1 200 OK\r\nContent-Length: \r\n\r\nhello world"));

  const auto response = client_._open(get(url("/a.zip"), true));
  std::vector<std::string> reported;
  for (const auto& [name, value] : response->headers()) {
    if (text::to_lower(name) == "content-length") {
      reported.push_back(value);
    }
  }
  // The empty value is still reported as one header, not dropped.
  EXPECT_EQ(reported, std::vector<std::string>{""});
  std::string body;
  char buffer[4];
  while (const std::size_t got = response->read(buffer, sizeof buffer)) {
    body.append(buffer, got);
  }
  WineLimits wine;
  if (body != "hello world" && wine.excuse("empty Content-Length",
                                           "Wine's WinHTTP reads an empty Content-Length as 0 and "
                                           "ends the body before its first byte")) {
    GTEST_SKIP() << wine.notes();
  }
  EXPECT_EQ(body, "hello world");
}

// The service's host name on a certificate from a CA that nobody trusts.
class UntrustedServiceTest : public ServiceFixture {
 protected:
  // Only the listener identity differs from ClientTest; every test of this class meets that one
  // certificate.
  UntrustedServiceTest() : ServiceFixture(ListenerIdentity{"", false}) {}
};

// The kit's trusted CA, but a certificate for another host.
class OtherHostServiceTest : public ServiceFixture {
 protected:
  OtherHostServiceTest() : ServiceFixture(ListenerIdentity{"other.example", true}) {}
};

TEST_F(UntrustedServiceTest, CertificateOfAnUnknownIssuerIsRefused) {
  service_.answer("GET", "/doc.json", json_response("{}"));

  EXPECT_EQ(failure_of([&] { client_._request_json(url("/doc.json")); }),
            std::string(CONNECTION_FAILED));
  // The handshake opens one connection, but since verification fails, no request is ever recorded.
  EXPECT_EQ(service_.connections(), 1u);
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(OtherHostServiceTest, CertificateForAnotherHostIsRefused) {
  service_.answer("GET", "/doc.json", json_response("{}"));

  EXPECT_EQ(failure_of([&] { client_._request_json(url("/doc.json")); }),
            std::string(CONNECTION_FAILED));
  EXPECT_EQ(service_.connections(), 1u);
  EXPECT_TRUE(service_.requests().empty());
}

// Through a proxy, which sees the CONNECT head in clear and everything after it only inside
// the TLS channel: a certificate that fails verification ends the exchange before the
// request line, a header or the body is sent, so neither the proxy nor the listener ever
// sees any of them.
// Through a proxy, which sees the CONNECT head in clear and everything after it only inside
// the TLS channel: a certificate that fails verification ends the exchange before the
// request line or the body is sent, so neither the proxy nor the listener ever sees them.
TEST_F(ClientTest, NothingOfTheRequestLeavesBeforeChainAndHostAreVerified) {
  struct Row {
    const char* name;
    ListenerIdentity identity;
  };
  const std::vector<Row> rows = {
      {"unknown issuer", {"", false}},
      {"another host", {"other.example", true}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets its own listener with the refused identity, reached through the kit's proxy.
    KitService listener = kit_.listen(row.identity);
    listener.answer("POST", "/login", json_response("{}"));
    const ServiceClient client(platform::make_https_transport(
        kestrun_testing::reach_through_proxy(listener, scale(TIMEOUT))));

    EXPECT_EQ(failure_of([&] {
                // The query, body and token each carry a marker that can be searched for in what
                // the proxy saw.
                client._request_json(KitService::url("/login?who=query-secret"),
                                     json::Value(json::Object{{"password", "body-secret"}}),
                                     "token-secret");
              }),
              std::string(CONNECTION_FAILED));

    EXPECT_EQ(listener.connections(), 1u);
    EXPECT_TRUE(listener.requests().empty());
    const std::vector<std::string> heads = listener.proxy_heads();
    ASSERT_EQ(heads.size(), 1u);
    const std::string host(SERVICE_HOST);
    // The CONNECT head names the service host and port 443 and nothing of the request path.
    EXPECT_TRUE(heads[0].starts_with("CONNECT " + host + ":443 HTTP/1.1\r\n")) << heads[0];
    for (const char* secret : {"/login", "query-secret", "body-secret"}) {
      EXPECT_EQ(heads[0].find(secret), std::string::npos) << secret << " in " << heads[0];
    }
  }
}

// Nor does any header of the request reach the proxy, which is told the host alone: not
// when the certificate is refused, not when the request then goes through the tunnel.
// Wine's WinHTTP writes every request header onto the CONNECT it sends the proxy in clear.
TEST_F(ClientTest, NoRequestHeaderIsToldToTheProxy) {
  struct Row {
    const char* name;
    std::optional<ListenerIdentity> identity;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"a verified service", std::nullopt, "<no failure>"},
      {"an unknown issuer", ListenerIdentity{"", false}, std::string(CONNECTION_FAILED)},
  };
  WineLimits wine;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // For the verified row the fixture's own service_ is used; the other row gets a listener with
    // the refused identity.
    KitService listener = row.identity ? kit_.listen(*row.identity) : service_;
    listener.answer("POST", "/login", json_response("{}"));
    const ServiceClient client(platform::make_https_transport(
        kestrun_testing::reach_through_proxy(listener, scale(TIMEOUT))));

    EXPECT_EQ(failure_of([&] {
                client._request_json(KitService::url("/login"),
                                     json::Value(json::Object{{"password", "body-secret"}}),
                                     "token-secret");
              }),
              row.expected);

    const std::vector<std::string> heads = listener.proxy_heads();
    ASSERT_EQ(heads.size(), 1u);
    const std::string head = text::to_lower(heads[0]);
    // Any trace of the token, or an Authorization or Content-Type header, in the lower-cased
    // CONNECT head counts as telling the proxy.
    const bool told = head.find("token-secret") != std::string::npos ||
                      head.find("authorization:") != std::string::npos ||
                      head.find("content-type:") != std::string::npos;
    if (told && wine.excuse(row.name,
                            "Wine's WinHTTP copies every request header onto the "
                            "CONNECT it sends the proxy")) {
      continue;
    }
    EXPECT_FALSE(told) << heads[0];
  }
  if (!wine.notes().empty()) {
    GTEST_SKIP() << wine.notes();
  }
}

TEST_F(ClientTest, AProxyAskingForCredentialsIsAConnectionFailure) {
  service_.answer("GET", "/doc.json", json_response("{}"));
  // The proxy answers the CONNECT with 407 and a Basic challenge instead of opening the tunnel.
  service_.proxy_answers(
      "HTTP/1.1 407 Proxy Authentication Required\r\n"
      "Proxy-Authenticate: Basic realm=\"kestrun\"\r\nContent-Length: 0\r\n\r\n");
  const ServiceClient client(platform::make_https_transport(
      kestrun_testing::reach_through_proxy(service_, scale(TIMEOUT))));

  EXPECT_EQ(failure_of([&] { client._request_json(url("/doc.json")); }),
            std::string(CONNECTION_FAILED));

  // Asked once, never again with credentials; nothing reached the service.
  const std::vector<std::string> heads = service_.proxy_heads();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_TRUE(heads[0].starts_with("CONNECT " + std::string(SERVICE_HOST) + ":443 HTTP/1.1\r\n"))
      << heads[0];
  EXPECT_EQ(text::to_lower(heads[0]).find("proxy-authorization"), std::string::npos) << heads[0];
  // The proxy never opened a tunnel, so the service saw no connection at all.
  EXPECT_EQ(service_.connections(), 0u);
}

TEST(RedirectTarget, TheFirstLocationTrimmedAndResolved) {
  const std::string base = "https://kestrun.example/a/b.json";
  struct Row {
    std::string label;
    platform::HttpHeaders headers;
    std::optional<std::string> target;
  };
  // Only a header named exactly Location, in any case, counts, and the first one decides. An empty
  // first value therefore yields no target even when another follows. A relative value is resolved
  // against base, and an absolute one is returned without any origin check.
  const std::vector<Row> rows = {
      {"relative", {{"Location", "c.json"}}, "https://kestrun.example/a/c.json"},
      {"name in any case, value trimmed",
       {{"LOCATION", " \t/d.json\u00A0 "}},
       "https://kestrun.example/d.json"},
      {"the first of two", {{"location", "/1"}, {"Location", "/2"}}, "https://kestrun.example/1"},
      {"absolute, unvalidated", {{"Location", "http://other.example/x"}}, "http://other.example/x"},
      {"none", {{"Content-Location", "/x"}, {"Locations", "/y"}}, std::nullopt},
      {"empty", {{"Location", ""}, {"Location", "/later"}}, std::nullopt},
      {"blank", {{"Location", " \t "}}, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(redirect_target(base, row.headers), row.target);
  }
}

TEST(ResolveReference, FollowsTheStandardResolution) {
  const std::string base = "https://kestrun.example/a/b/c.json?q=1";
  struct Row {
    std::string reference;
    std::string target;
  };
  // base ends in c.json?q=1, so a bare path resolves against /a/b/. A query replaces only the
  // query, and a fragment keeps it. Dot segments are removed and cannot climb above the root. A
  // scheme-relative reference keeps the base scheme, and an absolute reference keeps its case and
  // gains no trailing slash.
  const std::vector<Row> rows = {
      {"/x", "https://kestrun.example/x"},
      {"d.json", "https://kestrun.example/a/b/d.json"},
      {"./e/./f", "https://kestrun.example/a/b/e/f"},
      {"../d", "https://kestrun.example/a/d"},
      {"../../../d", "https://kestrun.example/d"},
      {"?z=2", "https://kestrun.example/a/b/c.json?z=2"},
      {"#f", "https://kestrun.example/a/b/c.json?q=1#f"},
      {"//other.example/p?x", "https://other.example/p?x"},
      {"http://kestrun.example/y/../z", "http://kestrun.example/z"},
      {"HTTPS://KESTRUN.EXAMPLE", "HTTPS://KESTRUN.EXAMPLE"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.reference);
    EXPECT_EQ(resolve_reference(base, row.reference), row.target);
  }
}

}  // namespace
}  // namespace kestrun_unified::service
