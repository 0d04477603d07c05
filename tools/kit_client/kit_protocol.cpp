/*
 * Encodes the kit's data forms as JSON values and decodes them back, checking every member on the
 * way in. Each control message is one JSON object on one line: to_line writes it with a trailing
 * newline, and the two parse functions read a line and insist on a single object. Byte strings
 * such as written steps and bodies travel as Base64 text, so any bytes, not only valid UTF-8, fit
 * in a JSON string. Decoders read members through small typed getters and reject unknown keys.
 * Every failure is a ProtocolError whose message starts with "kit protocol: ".
 */
#include "tools/kit_client/kit_protocol.h"

#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstring>

namespace kestrun_kit::protocol {

namespace {

// The 64 Base64 digits in order, indexed by a 6-bit value; decode_byte is the inverse mapping.
constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The longest pause a script may ask for: a day, far beyond any test.
constexpr std::int64_t MAX_PAUSE_MS = 24LL * 60 * 60 * 1000;

// Never returns, so a decoder may end with a call to it and needs no return statement after it.
[[noreturn]] void fail(const std::string& what) {
  throw ProtocolError("kit protocol: " + what);
}

// A Base64 member decoded straight from the parsed text.
std::string bytes_member(const Value& object, const char* name) {
  const Value& value = member(object, name);
  if (!value.IsString()) {
    fail(std::string("member ") + name + " is no string");
  }
  return base64_decode(std::string_view(value.GetString(), value.GetStringLength()));
}

// Each step becomes an object with exactly one member, named after its kind. Durations go as
// integer milliseconds and written bytes as Base64.
Value encode_step(const Step& step, Allocator& allocator) {
  Value object(rapidjson::kObjectType);
  switch (step.kind) {
    case Step::Kind::write:
      object.AddMember("write", string_value(base64_encode(step.bytes), allocator), allocator);
      break;
    case Step::Kind::pause:
      object.AddMember("pause", Value(static_cast<std::int64_t>(step.duration.count())), allocator);
      break;
    case Step::Kind::hold:
      object.AddMember("hold", true, allocator);
      break;
    case Step::Kind::reset:
      object.AddMember("reset", true, allocator);
      break;
    case Step::Kind::close:
      object.AddMember("close", true, allocator);
      break;
    case Step::Kind::wait:
      object.AddMember("wait", string_value(step.gate, allocator), allocator);
      break;
  }
  return object;
}

Step decode_step(const Value& value) {
  // Mirrors encode_step: exactly one member, whose name selects the kind. Hold, reset and close
  // must carry true, so {"hold": false} fails, as do {}, two members or an unknown name.
  if (!value.IsObject() || value.MemberCount() != 1) {
    fail("a step is an object with one member");
  }
  const std::string name = value.MemberBegin()->name.GetString();
  if (name == "write") {
    return steps::write(bytes_member(value, "write"));
  }
  if (name == "pause") {
    const std::int64_t ms = integer_member(value, "pause");
    // Pauses below zero or beyond MAX_PAUSE_MS are refused before they reach a script.
    if (ms < 0 || ms > MAX_PAUSE_MS) {
      fail("pause out of range");
    }
    return steps::pause(std::chrono::milliseconds(ms));
  }
  if (name == "hold" || name == "reset" || name == "close") {
    if (!bool_member(value, name.c_str())) {
      fail("step " + name + " must be true");
    }
    return name == "hold" ? steps::hold() : name == "reset" ? steps::reset() : steps::close();
  }
  if (name == "wait") {
    return steps::wait_for(string_member(value, "wait"));
  }
  fail("unknown step " + name);
}

Value encode_script(const Script& script, Allocator& allocator) {
  Value array(rapidjson::kArrayType);
  for (const Step& step : script) {
    array.PushBack(encode_step(step, allocator), allocator);
  }
  return array;
}

Script decode_script(const Value& value) {
  if (!value.IsArray()) {
    fail("a script is an array of steps");
  }
  Script script;
  for (const Value& step : value.GetArray()) {
    script.push_back(decode_step(step));
  }
  return script;
}

// Headers go as an array of [name, value] pairs rather than as a JSON object, which keeps their
// order and any repeated names.
Value encode_headers(const Headers& headers, Allocator& allocator) {
  Value array(rapidjson::kArrayType);
  for (const auto& [name, content] : headers) {
    Value pair(rapidjson::kArrayType);
    pair.PushBack(string_value(name, allocator), allocator);
    pair.PushBack(string_value(content, allocator), allocator);
    array.PushBack(pair, allocator);
  }
  return array;
}

Headers decode_headers(const Value& value) {
  if (!value.IsArray()) {
    fail("headers are an array of pairs");
  }
  Headers headers;
  for (const Value& pair : value.GetArray()) {
    // Every pair must be exactly two strings; each is copied with its stored length.
    if (!pair.IsArray() || pair.Size() != 2 || !pair[0].IsString() || !pair[1].IsString()) {
      fail("a header is a pair of strings");
    }
    headers.emplace_back(std::string(pair[0].GetString(), pair[0].GetStringLength()),
                         std::string(pair[1].GetString(), pair[1].GetStringLength()));
  }
  return headers;
}

int decode_byte(char c) {
  if (c >= 'A' && c <= 'Z') {
    return c - 'A';
  }
  if (c >= 'a' && c <= 'z') {
    return c - 'a' + 26;
  }
  if (c >= '0' && c <= '9') {
    return c - '0' + 52;
  }
  if (c == '+') {
    return 62;
  }
  if (c == '/') {
    return 63;
  }
  return -1;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  // The output is sized up front and filled with '=', so padding needs no extra step. For 4 bytes:
  // (4 + 2) / 3 * 4 = 8 characters, four from the full group and two from the leftover byte,
  // leaving "==" at the end.
  std::string text((bytes.size() + 2) / 3 * 4, '=');
  char* out = text.data();
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  // Each full group of three bytes is packed into 24 bits and cut into four 6-bit indices, highest
  // first.
  for (; i + 3 <= bytes.size(); i += 3, out += 4) {
    const std::uint32_t group =
        std::uint32_t(in[i]) << 16 | std::uint32_t(in[i + 1]) << 8 | in[i + 2];
    out[0] = ALPHABET[group >> 18];
    out[1] = ALPHABET[(group >> 12) & 63];
    out[2] = ALPHABET[(group >> 6) & 63];
    out[3] = ALPHABET[group & 63];
  }
  // One leftover byte yields two digits and two leftover bytes yield three; the remaining
  // positions keep their '='.
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t group = std::uint32_t(in[i]) << 16;
    if (rest == 2) {
      group |= std::uint32_t(in[i + 1]) << 8;
    }
    out[0] = ALPHABET[group >> 18];
    out[1] = ALPHABET[(group >> 12) & 63];
    if (rest == 2) {
      out[2] = ALPHABET[(group >> 6) & 63];
    }
  }
  return text;
}

// Text must come in groups of four, and padding is read from the last two characters only. "TQ=="
// has padding 2 and gives 4 / 4 * 3 - 2 = 1 byte; empty text gives empty bytes.
std::string base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) {
    fail("Base64 text of a length that is no multiple of four");
  }
  const std::size_t padding =
      text.empty() ? 0 : (text.back() == '=' ? (text[text.size() - 2] == '=' ? 2 : 1) : 0);
  std::string bytes(text.size() / 4 * 3 - padding, '\0');
  char* out = bytes.data();
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    const std::size_t pad = last ? padding : 0;
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      // In the last group the padded positions count as zero digits without being examined; an '='
      // anywhere else is outside the alphabet and fails.
      const int digit = k >= 4 - pad ? 0 : decode_byte(text[i + k]);
      if (digit < 0) {
        fail("a character outside the Base64 alphabet");
      }
      group = group << 6 | std::uint32_t(digit);
    }
    *out++ = char(group >> 16);
    if (pad < 2) {
      *out++ = char((group >> 8) & 0xff);
    }
    if (pad < 1) {
      *out++ = char(group & 0xff);
    }
  }
  return bytes;
}

Value string_value(std::string_view text, Allocator& allocator) {
  Value value;
  // SetString with an allocator copies the text into the document, so the source may go away after
  // this call.
  value.SetString(text.data(), static_cast<rapidjson::SizeType>(text.size()), allocator);
  return value;
}

// A RawResponse becomes an object with only "raw". A Response always writes every field, with the
// body as Base64, and writes "body_script" only when it is set, so decode_reply can tell an unset
// script from an empty one.
Value encode_reply(const Reply& reply, Allocator& allocator) {
  Value object(rapidjson::kObjectType);
  if (const auto* raw = std::get_if<RawResponse>(&reply)) {
    object.AddMember("raw", encode_script(raw->steps, allocator), allocator);
    return object;
  }
  const Response& response = std::get<Response>(reply);
  object.AddMember("status", response.status, allocator);
  object.AddMember("reason", string_value(response.reason, allocator), allocator);
  object.AddMember("headers", encode_headers(response.headers, allocator), allocator);
  object.AddMember("body", string_value(base64_encode(response.body), allocator), allocator);
  object.AddMember("automatic_length", response.automatic_length, allocator);
  if (response.body_script) {
    object.AddMember("body_script", encode_script(*response.body_script, allocator), allocator);
  }
  return object;
}

Reply decode_reply(const Value& value) {
  // A "raw" member selects RawResponse, and it must then be the only member.
  if (value.IsObject() && value.HasMember("raw")) {
    only_members(value, {"raw"});
    return RawResponse{decode_script(member(value, "raw"))};
  }
  only_members(value, {"status", "reason", "headers", "body", "automatic_length", "body_script"});
  Response response;
  const std::int64_t status = integer_member(value, "status");
  // Statuses 99 and 1000, for example, are refused. Every member but body_script is required.
  if (status < 100 || status > 999) {
    fail("a status of three digits");
  }
  response.status = static_cast<int>(status);
  response.reason = string_member(value, "reason");
  response.headers = decode_headers(member(value, "headers"));
  response.body = bytes_member(value, "body");
  response.automatic_length = bool_member(value, "automatic_length");
  if (value.HasMember("body_script")) {
    response.body_script = decode_script(member(value, "body_script"));
  }
  return response;
}

Value encode_request(const Request& request, Allocator& allocator) {
  Value object(rapidjson::kObjectType);
  object.AddMember("method", string_value(request.method, allocator), allocator);
  object.AddMember("target", string_value(request.target, allocator), allocator);
  object.AddMember("path", string_value(request.path, allocator), allocator);
  object.AddMember("version", string_value(request.version, allocator), allocator);
  object.AddMember("headers", encode_headers(request.headers, allocator), allocator);
  // The body goes as Base64 so that any bytes survive; the other fields go as plain strings.
  object.AddMember("body", string_value(base64_encode(request.body), allocator), allocator);
  return object;
}

Request decode_request(const Value& value) {
  only_members(value, {"method", "target", "path", "version", "headers", "body"});
  Request request;
  request.method = string_member(value, "method");
  request.target = string_member(value, "target");
  request.path = string_member(value, "path");
  request.version = string_member(value, "version");
  request.headers = decode_headers(member(value, "headers"));
  request.body = bytes_member(value, "body");
  return request;
}

Value encode_match(const HeaderMatch& match, Allocator& allocator) {
  Value object(rapidjson::kObjectType);
  object.AddMember("name", string_value(match.name, allocator), allocator);
  object.AddMember("value", string_value(match.value, allocator), allocator);
  return object;
}

HeaderMatch decode_match(const Value& value) {
  only_members(value, {"name", "value"});
  return HeaderMatch{string_member(value, "name"), string_member(value, "value")};
}

std::string to_line(const Value& value) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  // The compact Writer escapes control characters inside strings, so the appended '\n' is the only
  // line break in the line.
  if (!value.Accept(writer)) {
    fail("a value that cannot be written");
  }
  std::string line(buffer.GetString(), buffer.GetSize());
  line += '\n';
  return line;
}

namespace {

// Takes the document by value and hands it back moved. A parse error's message comes from
// rapidjson's English table, and any top-level value other than an object fails.
Document checked(Document document) {
  if (document.HasParseError()) {
    fail(std::string("not JSON: ") + rapidjson::GetParseError_En(document.GetParseError()));
  }
  if (!document.IsObject()) {
    fail("a line is one JSON object");
  }
  return document;
}

}  // namespace

Document parse_line(const std::string& line) {
  // Parse reads a NUL-terminated string, so a NUL inside the line would end the text early; such
  // lines are refused outright.
  if (line.find('\0') != std::string::npos) {
    fail("a NUL byte in a line");
  }
  Document document;
  document.Parse(line.c_str());
  return checked(std::move(document));
}

Document parse_line_in_place(std::string& line) {
  if (line.find('\0') != std::string::npos) {
    fail("a NUL byte in a line");
  }
  // Parsing in place also overwrites the contents of `line`, so the caller must neither reuse it
  // nor let it die before the document.
  Document document;
  // The strings of the document point into `line`: a large body is parsed without a copy.
  document.ParseInsitu(line.data());
  return checked(std::move(document));
}

// The shared lookup: the value must be an object holding `name`, and the error names the missing
// member.
const Value& member(const Value& object, const char* name) {
  if (!object.IsObject()) {
    fail(std::string("an object expected around ") + name);
  }
  const auto found = object.FindMember(name);
  if (found == object.MemberEnd()) {
    fail(std::string("member ") + name + " missing");
  }
  return found->value;
}

std::string string_member(const Value& object, const char* name) {
  const Value& value = member(object, name);
  if (!value.IsString()) {
    fail(std::string("member ") + name + " is no string");
  }
  return std::string(value.GetString(), value.GetStringLength());
}

std::int64_t integer_member(const Value& object, const char* name) {
  const Value& value = member(object, name);
  // IsInt64 refuses fractions such as 1.5 and integers beyond the int64 range; callers check their
  // own narrower ranges.
  if (!value.IsInt64()) {
    fail(std::string("member ") + name + " is no integer");
  }
  return value.GetInt64();
}

bool bool_member(const Value& object, const char* name) {
  const Value& value = member(object, name);
  if (!value.IsBool()) {
    fail(std::string("member ") + name + " is no boolean");
  }
  return value.GetBool();
}

// Checks only that no other member appears; whether the listed members are present is left to the
// getters, so {} passes here and fails later. Each member name is compared against every listed
// name.
void only_members(const Value& object, std::initializer_list<const char*> names) {
  if (!object.IsObject()) {
    fail("an object expected");
  }
  for (const auto& entry : object.GetObject()) {
    bool known = false;
    for (const char* name : names) {
      known = known || std::strcmp(entry.name.GetString(), name) == 0;
    }
    if (!known) {
      fail(std::string("unknown member ") + entry.name.GetString());
    }
  }
}

}  // namespace kestrun_kit::protocol
