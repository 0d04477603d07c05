// The record framing of the stand-in bots' reports, on every platform: records are
// "<tag> <byte count>\n<bytes>\n", one after another.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

namespace launch_test {

// Hands each record of `text` to `record(tag, bytes)` in order; throws std::runtime_error on
// a record that is cut short or not framed as above.
template <typename Record>
void for_each_probe_record(const std::string& text, Record&& record) {
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t space = text.find(' ', at);
    const std::size_t newline = text.find('\n', space);
    if (space == std::string::npos || newline == std::string::npos) {
      throw std::runtime_error("malformed probe report");
    }
    const std::string tag = text.substr(at, space - at);
    const std::size_t length = std::stoul(text.substr(space + 1, newline - space - 1));
    if (newline + 1 + length + 1 > text.size() || text[newline + 1 + length] != '\n') {
      throw std::runtime_error("malformed probe report");
    }
    record(tag, text.substr(newline + 1, length));
    at = newline + 1 + length + 1;
  }
}

}  // namespace launch_test
