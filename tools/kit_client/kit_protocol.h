// The kit's control protocol: one JSON object per line over a TCP connection to
// 127.0.0.1, each call answered by one line. Shared by the kit client and the kit server.
//
// A call names its operation in "op" and, where it acts on one listener, the listener in
// "listener" (0: the service; others: those that "listen" made). Every answer carries
// "ok": true with the results, or "ok": false with "error".
//
//   info                                  → service_host, service_port, proxy_port, ca_bundle
//   reset                                 → as info; routes, records, gates and extra
//                                           listeners are gone, and every connection of the
//                                           earlier state is closed
//   route listener method path [when] replies
//                                         → the n-th matching request gets the n-th reply,
//                                           the last repeats
//   requests listener                     → requests: the record, in order of arrival
//   connections listener                  → connections: TCP connections accepted
//   clear_record listener                 → forgets the record (not the connection count)
//   release listener gate                 → lets every script waiting for the gate go on
//   gate listener gate                    → released, reached: scripts that came to it
//   proxy_requests listener               → lines, heads: the first line and the whole head
//                                           of every request the listener's proxy got
//   proxy_answer listener head            → the listener's proxy answers every request with
//                                           the bytes of head (a JSON string) and closes,
//                                           tunnelling nothing, until the next reset
//   proxy_hold listener                   → the listener's proxy holds every request's
//                                           connection open, answering nothing, until the
//                                           next reset
//   listen host trusted                   → listener, port, proxy_port
//   stop_listener listener                → the listener no longer accepts connections
//   stop                                  → asks the kit process to end
//
// Byte strings (bodies, written bytes) travel as standard Base64; other strings as JSON
// strings. A reply is {"status", "reason", "headers": [[name, value]...], "body",
// "automatic_length", optional "body_script": [steps]} or {"raw": [steps]}; a step is one
// of {"write": bytes}, {"pause": ms}, {"hold": true}, {"reset": true}, {"close": true},
// {"wait": gate}. Parsing is strict: an unknown or missing member is a protocol error.
#pragma once

#include <rapidjson/document.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tools/kit_client/kit_data.h"

namespace kestrun_kit::protocol {

// The longest line either side reads: a route may carry a large package archive.
inline constexpr std::size_t MAX_LINE = 256u * 1024 * 1024;

using Value = rapidjson::Value;
using Document = rapidjson::Document;
using Allocator = Document::AllocatorType;

class ProtocolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string base64_encode(std::string_view bytes);
// Throws ProtocolError for anything but the padded standard alphabet.
std::string base64_decode(std::string_view text);

Value encode_reply(const Reply& reply, Allocator& allocator);
Reply decode_reply(const Value& value);

Value encode_request(const Request& request, Allocator& allocator);
Request decode_request(const Value& value);

Value encode_match(const HeaderMatch& match, Allocator& allocator);
HeaderMatch decode_match(const Value& value);

// A JSON string value holding `text` (copied).
Value string_value(std::string_view text, Allocator& allocator);

// The value as one line of JSON text ending in "\n".
std::string to_line(const Value& value);
// One line (without its "\n") parsed as a JSON object. Throws ProtocolError, also for a line
// with a NUL byte (JSON text writes it escaped).
Document parse_line(const std::string& line);
// The same on `line` itself, which the document's strings then point into: `line` must
// outlive the document and is changed.
Document parse_line_in_place(std::string& line);

// Members of an object, checked. Each throws ProtocolError when the member is missing or of
// another type.
const Value& member(const Value& object, const char* name);
std::string string_member(const Value& object, const char* name);
std::int64_t integer_member(const Value& object, const char* name);
bool bool_member(const Value& object, const char* name);
// Throws ProtocolError unless `object` is an object whose members are all among `names`.
void only_members(const Value& object, std::initializer_list<const char*> names);

}  // namespace kestrun_kit::protocol
