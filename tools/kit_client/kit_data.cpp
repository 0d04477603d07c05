/*
 * Builds the data forms that the kit plays: step constructors that set only the fields their kind
 * uses, a few ready-made Response and RawResponse shapes, and case-insensitive header lookup on a
 * received Request.
 */
#include "tools/kit_client/kit_data.h"

#include <algorithm>

namespace kestrun_kit {

namespace steps {

Step write(std::string bytes) {
  Step step;
  step.kind = Step::Kind::write;
  step.bytes = std::move(bytes);
  return step;
}

Step pause(std::chrono::milliseconds duration) {
  Step step;
  step.kind = Step::Kind::pause;
  step.duration = duration;
  return step;
}

Step hold() {
  Step step;
  step.kind = Step::Kind::hold;
  return step;
}

Step reset() {
  Step step;
  step.kind = Step::Kind::reset;
  return step;
}

Step close() {
  Step step;
  step.kind = Step::Kind::close;
  return step;
}

Step wait_for(std::string gate) {
  Step step;
  step.kind = Step::Kind::wait;
  step.gate = std::move(gate);
  return step;
}

}  // namespace steps

Response json_response(std::string body, int status) {
  Response response;
  response.status = status;
  response.headers = {{"Content-Type", "application/json"}};
  response.body = std::move(body);
  return response;
}

Response body_response(std::string body, int status) {
  Response response;
  response.status = status;
  response.body = std::move(body);
  return response;
}

Response redirect_response(int status, std::string location) {
  Response response;
  response.status = status;
  response.headers = {{"Location", std::move(location)}};
  return response;
}

// Each part is preceded by its pause, the first part included. For example, parts {"ab", "cde"}
// with 100 ms give pause, write "ab", pause, write "cde", announced as Content-Length 5. The
// header is set by hand because a body script turns the automatic length off.
Response slow_response(std::vector<std::string> parts, std::chrono::milliseconds pause) {
  std::size_t total = 0;
  Script script;
  for (auto& part : parts) {
    total += part.size();
    script.push_back(steps::pause(pause));
    script.push_back(steps::write(std::move(part)));
  }
  Response response;
  response.headers = {{"Content-Length", std::to_string(total)}};
  response.body_script = std::move(script);
  return response;
}

// The declared length may exceed first_part's size; the hold step then leaves the client waiting
// for the rest.
Response stalled_response(std::string first_part, std::size_t declared_length) {
  Response response;
  response.headers = {{"Content-Length", std::to_string(declared_length)}};
  response.body_script = Script{steps::write(std::move(first_part)), steps::hold()};
  return response;
}

RawResponse raw_response(std::string bytes) {
  return RawResponse{Script{steps::write(std::move(bytes))}};
}

// Only A to Z are folded; other bytes compare as they are, and names of different lengths differ
// at once.
bool same_header_name(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

// Returns the first match in the order received; a header that is present with an empty value
// gives an empty string, not nullopt.
std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (same_header_name(key, name)) {
      return value;
    }
  }
  return std::nullopt;
}

}  // namespace kestrun_kit
