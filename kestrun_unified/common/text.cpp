/*
 * Provides UTF-8 helpers built on utf8proc: validation, code point counting, trimming, case
 * folding and case mapping, truncation, encoding and CP437 conversion. Most routines step through
 * the string with decode, which turns each invalid or truncated byte into U+FFFD of size one, so
 * malformed input never stops a loop, never reads past the end, and each step moves on at least
 * one byte. Non-ASCII output is built with append_utf8, which writes U+FFFD for anything utf8proc
 * rejects. Case mapping checks a compile-time-verified sorted special-casing table before falling
 * back to utf8proc, and case_fold and from_cp437 return early on pure ASCII.
 */
#include "kestrun_unified/common/text.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <vector>

#include <utf8proc.h>

#include "cp437_table.h"
#include "special_casing_table.h"

namespace kestrun_unified::text {
namespace {

constexpr char32_t REPLACEMENT_CHARACTER = 0xFFFD;
constexpr char32_t MAX_CODE_POINT = 0x10FFFF;

// The >= rejects duplicates as well as descending pairs, since find_special_case's lower_bound
// needs strictly ascending code points.
constexpr bool special_cases_sorted() {
  return std::adjacent_find(std::begin(detail::SPECIAL_CASES), std::end(detail::SPECIAL_CASES),
                            [](const detail::SpecialCase& a, const detail::SpecialCase& b) {
                              return a.code_point >= b.code_point;
                            }) == std::end(detail::SPECIAL_CASES);
}
static_assert(special_cases_sorted(), "the special-casing table must be sorted by code point");

struct Decoded {
  char32_t code_point;
  std::size_t size;
};

// Decodes the code point at `pos` (< utf8.size()). An invalid or truncated sequence yields
// U+FFFD for its first byte, so that every caller moves on and nothing is read out of bounds.
Decoded decode(std::string_view utf8, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(utf8[pos]);
  if (lead < 0x80) {
    return {lead, 1};
  }
  utf8proc_int32_t code_point = 0;
  const utf8proc_ssize_t size =
      utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(utf8.data() + pos),
                       static_cast<utf8proc_ssize_t>(utf8.size() - pos), &code_point);
  // A lone continuation byte such as 0x80 makes utf8proc_iterate fail, so this returns U+FFFD with
  // size 1 and the next byte is tried on its own.
  if (size <= 0 || code_point < 0) {
    return {REPLACEMENT_CHARACTER, 1};
  }
  return {static_cast<char32_t>(code_point), static_cast<std::size_t>(size)};
}

const detail::SpecialCase* find_special_case(char32_t code_point) {
  const auto* end = std::end(detail::SPECIAL_CASES);
  const auto* found = std::lower_bound(
      std::begin(detail::SPECIAL_CASES), end, code_point,
      [](const detail::SpecialCase& row, char32_t value) { return row.code_point < value; });
  // lower_bound finds the first row not below code_point; only an exact match counts as a special
  // case.
  return found != end && found->code_point == code_point ? found : nullptr;
}

void append_mapping(std::string& out, const std::array<char32_t, 3>& mapping) {
  for (const char32_t code_point : mapping) {
    // Rows shorter than three code points are padded with zeros, so the first zero ends the
    // mapping.
    if (code_point == 0) {
      break;
    }
    append_utf8(out, code_point);
  }
}

enum class Case { lower, upper };

// Full mapping: SpecialCasing's unconditional rows where they exist, otherwise the simple
// mapping of UnicodeData, which utf8proc carries.
std::string map_case(std::string_view utf8, Case target) {
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t pos = 0; pos < utf8.size();) {
    const Decoded d = decode(utf8, pos);
    pos += d.size;
    // A matching row replaces the simple mapping entirely and can turn one code point into up to
    // three.
    if (const detail::SpecialCase* row = find_special_case(d.code_point)) {
      append_mapping(out, target == Case::lower ? row->lower : row->upper);
      continue;
    }
    const auto code_point = static_cast<utf8proc_int32_t>(d.code_point);
    const utf8proc_int32_t mapped =
        target == Case::lower ? utf8proc_tolower(code_point) : utf8proc_toupper(code_point);
    // utf8proc returns the code point unchanged when it has no mapping, so unmapped characters,
    // including U+FFFD from bad input, pass through.
    append_utf8(out, static_cast<char32_t>(mapped));
  }
  return out;
}

bool is_ascii(std::string_view bytes) {
  return std::all_of(bytes.begin(), bytes.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    // Unlike decode, this rejects the first malformed sequence instead of replacing it.
    if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
      ++pos;
      continue;
    }
    utf8proc_int32_t code_point = 0;
    const utf8proc_ssize_t size =
        utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(bytes.data() + pos),
                         static_cast<utf8proc_ssize_t>(bytes.size() - pos), &code_point);
    if (size <= 0 || code_point < 0) {
      return false;
    }
    pos += static_cast<std::size_t>(size);
  }
  return true;
}

std::size_t length(std::string_view utf8) {
  std::size_t count = 0;
  // count grows once per decoded step, so each invalid byte counts as one code point.
  for (std::size_t pos = 0; pos < utf8.size(); ++count) {
    pos += decode(utf8, pos).size;
  }
  return count;
}

bool is_white_space(char32_t code_point) {
  // Values above U+10FFFF are rejected before utf8proc_get_property is consulted.
  if (code_point > MAX_CODE_POINT) {
    return false;
  }
  const utf8proc_property_t* property =
      utf8proc_get_property(static_cast<utf8proc_int32_t>(code_point));
  // Space separators (Zs), plus the bidi classes for white space, paragraph and segment
  // separators, which cover tab, line feed and carriage return.
  if (property->category == UTF8PROC_CATEGORY_ZS) {
    return true;
  }
  switch (property->bidi_class) {
    case UTF8PROC_BIDI_CLASS_WS:
    case UTF8PROC_BIDI_CLASS_B:
    case UTF8PROC_BIDI_CLASS_S:
      return true;
    default:
      return false;
  }
}

std::string_view trim(std::string_view utf8) {
  std::size_t begin = 0;
  while (begin < utf8.size()) {
    const Decoded d = decode(utf8, begin);
    if (!is_white_space(d.code_point)) {
      break;
    }
    begin += d.size;
  }
  // Decoding forwards keeps the end on a sequence boundary even in invalid input.
  std::size_t end = begin;
  // end moves only past non-white code points, so trailing white space drops out; all-white input
  // leaves begin at the size and gives an empty view.
  for (std::size_t pos = begin; pos < utf8.size();) {
    const Decoded d = decode(utf8, pos);
    pos += d.size;
    if (!is_white_space(d.code_point)) {
      end = pos;
    }
  }
  return utf8.substr(begin, end - begin);
}

std::string case_fold(std::string_view utf8) {
  // The ASCII copy skips the per-code-point utf8proc calls.
  if (is_ascii(utf8)) {
    // On ASCII, full case folding maps A-Z to a-z and nothing else.
    std::string folded(utf8);
    for (char& c : folded) {
      if (c >= 'A' && c <= 'Z') {
        c = static_cast<char>(c - 'A' + 'a');
      }
    }
    return folded;
  }
  std::string out;
  out.reserve(utf8.size());
  // No folding in Unicode is longer than three code points; the loop grows the buffer anyway.
  std::array<utf8proc_int32_t, 8> small{};
  std::vector<utf8proc_int32_t> large;
  for (std::size_t pos = 0; pos < utf8.size();) {
    const Decoded d = decode(utf8, pos);
    pos += d.size;
    const auto code_point = static_cast<utf8proc_int32_t>(d.code_point);
    int boundary_class = 0;
    utf8proc_int32_t* buffer = small.data();
    auto capacity = static_cast<utf8proc_ssize_t>(small.size());
    utf8proc_ssize_t count =
        utf8proc_decompose_char(code_point, buffer, capacity, UTF8PROC_CASEFOLD, &boundary_class);
    // When the result does not fit, utf8proc returns the length it needs; the call is repeated
    // into a buffer of exactly that size.
    if (count > capacity) {
      large.resize(static_cast<std::size_t>(count));
      buffer = large.data();
      capacity = count;
      count =
          utf8proc_decompose_char(code_point, buffer, capacity, UTF8PROC_CASEFOLD, &boundary_class);
    }
    // A negative count is a utf8proc error for this code point, written as U+FFFD.
    if (count < 0) {
      append_utf8(out, REPLACEMENT_CHARACTER);
      continue;
    }
    for (utf8proc_ssize_t i = 0; i < count; ++i) {
      append_utf8(out, static_cast<char32_t>(buffer[i]));
    }
  }
  return out;
}

std::string to_lower(std::string_view utf8) {
  return map_case(utf8, Case::lower);
}

std::string to_upper(std::string_view utf8) {
  return map_case(utf8, Case::upper);
}

std::string_view truncate(std::string_view utf8, std::size_t max_code_points) {
  std::size_t pos = 0;
  // Stops after max_code_points steps or at the end, whichever comes first; 0 gives an empty view,
  // and each invalid byte counts as one step, as in length.
  for (std::size_t count = 0; count < max_code_points && pos < utf8.size(); ++count) {
    pos += decode(utf8, pos).size;
  }
  return utf8.substr(0, pos);
}

void append_utf8(std::string& out, char32_t code_point) {
  // The range check comes before the cast to the signed type, so a value too large for it is
  // replaced rather than converted.
  if (code_point > MAX_CODE_POINT ||
      !utf8proc_codepoint_valid(static_cast<utf8proc_int32_t>(code_point))) {
    code_point = REPLACEMENT_CHARACTER;
  }
  std::array<utf8proc_uint8_t, 4> bytes{};
  const utf8proc_ssize_t size =
      utf8proc_encode_char(static_cast<utf8proc_int32_t>(code_point), bytes.data());
  // utf8proc_encode_char writes one to four bytes for a valid code point.
  out.append(reinterpret_cast<const char*>(bytes.data()), static_cast<std::size_t>(size));
}

std::string from_cp437(std::string_view bytes) {
  // The lower half is ASCII, and nearly every name is ASCII only.
  if (is_ascii(bytes)) {
    return std::string(bytes);
  }
  std::string out;
  out.reserve(bytes.size());
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      out.push_back(c);
    } else {
      // Bytes 0x80 to 0xFF become indices 0 to 127 into the table of the upper half.
      append_utf8(out, detail::CP437_UPPER_HALF[byte - 0x80]);
    }
  }
  return out;
}

}  // namespace kestrun_unified::text
