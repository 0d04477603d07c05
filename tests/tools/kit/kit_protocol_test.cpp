// The kit's control protocol on its own: the byte encoding, every data form through a round
// trip, and the strictness of the decoder.
#include "tools/kit_client/kit_protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/kit_client/kit_client.h"

namespace kestrun_kit {
namespace {

using namespace std::chrono_literals;

// Three passes: fixed encodings, round trips over many lengths and byte values, and texts the
// decoder must throw on.
TEST(KitProtocol, Base64CarriesEveryByte) {
  std::string all;
  // Every byte value from 0 to 255 in order, NUL and the high bytes included, so prefixes of it
  // exercise each byte the encoder can meet.
  for (int i = 0; i < 256; ++i) {
    all += static_cast<char>(i);
  }
  // One input byte gives two characters and "==", two bytes give three characters and "=", three
  // give four with no padding. The NUL-and-0xFF pair needs its explicit length of 2, since the
  // literal alone would stop at the NUL.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\0\xff", 2), "AP8="},
  };
  for (const auto& [bytes, text] : rows) {
    SCOPED_TRACE(text);
    EXPECT_EQ(protocol::base64_encode(bytes), text);
    EXPECT_EQ(protocol::base64_decode(text), bytes);
  }
  // Lengths 0, 37, 74 and so on up to 222; appending length % 3 more bytes moves the tail, e.g. 37
  // becomes 38 bytes (one '=') and 74 becomes 76 bytes (two '='), so every padding case is
  // crossed.
  for (std::size_t length = 0; length <= all.size(); length += 37) {
    SCOPED_TRACE(length);
    const std::string bytes = all.substr(0, length) + all.substr(0, length % 3);
    EXPECT_EQ(protocol::base64_decode(protocol::base64_encode(bytes)), bytes);
  }
  // Short or missing padding, too much padding, a character outside the alphabet, data after
  // padding, leading padding and an inner space must all be refused.
  for (const char* refused : {"Zg=", "Zg", "Z===", "Zm9v!A==", "Zg==Zg==", "=Zg=", "Zm 9v"}) {
    SCOPED_TRACE(refused);
    EXPECT_THROW(protocol::base64_decode(refused), protocol::ProtocolError);
  }
}

// Each reply goes through encode_reply, to_line, parse_line and decode_reply, and must compare
// equal to what went in.
TEST(KitProtocol, EveryReplyFormSurvivesTheRoundTrip) {
  // Non-default status, reason and length handling, a binary part, and a script extended with a
  // gate whose name is not ASCII and a hold step.
  Response scripted = slow_response({"ab", std::string("\0\x80\xff", 3)}, 250ms);
  scripted.status = 299;
  scripted.reason = "Quase";
  scripted.automatic_length = false;
  scripted.body_script->push_back(steps::wait_for("portão"));
  scripted.body_script->push_back(steps::hold());
  // Non-ASCII JSON, a target with a space, a body with a byte-order mark and NUL, and raw scripts
  // including steps after a close and an empty script.
  const std::vector<Reply> replies = {
      json_response("{\"não\": 1}", 422),
      redirect_response(307, "/x y?z"),
      body_response(std::string("\xEF\xBB\xBF\x00", 4)),
      scripted,
      raw_response("HTTP/1.1 200 OK\r\n\r\n"),
      RawResponse{{steps::write("a"), steps::pause(5ms), steps::reset()}},
      RawResponse{{steps::close(), steps::write("never")}},
      RawResponse{},
  };
  for (std::size_t i = 0; i < replies.size(); ++i) {
    SCOPED_TRACE(i);
    protocol::Document document;
    const protocol::Value encoded = protocol::encode_reply(replies[i], document.GetAllocator());
    const std::string line = protocol::to_line(encoded);
    // The first newline must be the last character, so no value may put a raw newline inside the
    // line.
    ASSERT_EQ(line.find('\n'), line.size() - 1);
    // parse_line takes the line without its terminating newline.
    const protocol::Document parsed = protocol::parse_line(line.substr(0, line.size() - 1));
    EXPECT_EQ(protocol::decode_reply(parsed), replies[i]);
  }

  // Two headers whose names differ only in case, a non-ASCII value and a body with NUL and 0xFF
  // bytes must all survive.
  Request request{"POST",
                  "/a?b=c",
                  "/a",
                  "HTTP/1.1",
                  {{"X-Dup", "1"}, {"x-dup", "é"}},
                  std::string("\0body\xff", 6)};
  protocol::Document document;
  const std::string line =
      protocol::to_line(protocol::encode_request(request, document.GetAllocator()));
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  EXPECT_EQ(protocol::decode_request(protocol::parse_line(line.substr(0, line.size() - 1))),
            request);
  // Lookup ignores case and takes the first match: "X-DUP" finds "X-Dup" with "1", not the later
  // "x-dup".
  EXPECT_EQ(request.header("X-DUP"), "1");
  EXPECT_EQ(request.header("X-Other"), std::nullopt);
}

// Each row is valid JSON that parse_line accepts; only decode_reply may refuse it.
TEST(KitProtocol, DecodingIsStrict) {
  const std::vector<std::pair<const char*, std::string>> rows = {
      {"unknown member",
       R"({"status": 200, "reason": "", "headers": [], "body": "", "automatic_length": true, "extra": 1})"},
      {"missing member", R"({"status": 200, "reason": "", "headers": [], "body": ""})"},
      {"status as text",
       R"({"status": "200", "reason": "", "headers": [], "body": "", "automatic_length": true})"},
      {"status of two digits",
       R"({"status": 99, "reason": "", "headers": [], "body": "", "automatic_length": true})"},
      {"header of one string",
       R"({"status": 200, "reason": "", "headers": [["a"]], "body": "", "automatic_length": true})"},
      {"body not Base64",
       R"({"status": 200, "reason": "", "headers": [], "body": "é", "automatic_length": true})"},
      {"raw beside other members", R"({"raw": [], "status": 200})"},
      {"step of two members", R"({"raw": [{"write": "", "pause": 1}]})"},
      {"unknown step", R"({"raw": [{"jump": 1}]})"},
      {"negative pause", R"({"raw": [{"pause": -1}]})"},
      {"hold false", R"({"raw": [{"hold": false}]})"},
      {"script not an array", R"({"raw": {"write": ""}})"},
  };
  for (const auto& [name, text] : rows) {
    SCOPED_TRACE(name);
    const protocol::Document parsed = protocol::parse_line(text);
    EXPECT_THROW(protocol::decode_reply(parsed), protocol::ProtocolError);
  }
  // parse_line itself refuses a top level that is not an object, truncated JSON, and a NUL after
  // the object.
  EXPECT_THROW(protocol::parse_line("[1]"), protocol::ProtocolError);
  EXPECT_THROW(protocol::parse_line("{\"a\": "), protocol::ProtocolError);
  EXPECT_THROW(protocol::parse_line(std::string("{}\0", 3)), protocol::ProtocolError);
}

TEST(KitAddress, OnlyTheLoopbackFormNamesAKit) {
  EXPECT_EQ(Kit::parse_address("127.0.0.1:5000"), 5000);
  EXPECT_EQ(Kit::parse_address("127.0.0.1:65535"), 65535);
  for (const char* refused :
       {"", "127.0.0.1:", "127.0.0.1:0", "127.0.0.1:65536", "127.0.0.1:050", "localhost:5000",
        "10.0.0.1:5000", "127.0.0.1:5000 ", "127.0.0.1:-1"}) {
    SCOPED_TRACE(refused);
    EXPECT_EQ(Kit::parse_address(refused), std::nullopt);
  }
}

}  // namespace
}  // namespace kestrun_kit
