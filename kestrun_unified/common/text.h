// Text rules used everywhere: lengths in code points, trimming by the launcher's white-space
// set, full Unicode case folding and full lower/upper-case mappings. All texts are UTF-8.
// Functions that take UTF-8 assume it is valid unless they say otherwise; invalid input
// never crashes (an invalid byte is treated as U+FFFD).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrun_unified::text {

// True when `bytes` is strict UTF-8: no overlong forms, no surrogates, nothing above
// U+10FFFF, no truncated sequence.
bool is_valid_utf8(std::string_view bytes);

// Number of code points.
std::size_t length(std::string_view utf8);

// White space: general category Zs, or bidirectional class WS, B or S.
bool is_white_space(char32_t code_point);

// Removes white space at both ends.
std::string_view trim(std::string_view utf8);

// Full Unicode case folding ("ß" folds to "ss").
std::string case_fold(std::string_view utf8);

// Full Unicode lower- and upper-case mappings, the multi-character ones included
// ("ß" upper-cases to "SS", "İ" lower-cases to "i̇").
std::string to_lower(std::string_view utf8);
std::string to_upper(std::string_view utf8);

// The first `max_code_points` code points; never cuts a UTF-8 sequence.
std::string_view truncate(std::string_view utf8, std::size_t max_code_points);

// Appends the UTF-8 encoding of `code_point`.
void append_utf8(std::string& out, char32_t code_point);

// Decodes bytes as code page 437 (the ZIP default for names without flag bit 11).
std::string from_cp437(std::string_view bytes);

}  // namespace kestrun_unified::text
