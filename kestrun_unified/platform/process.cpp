// The platform-independent parts of a Windows launch, kept here so that every build
// compiles and tests them.
#include <algorithm>
#include <cstddef>
#include <string_view>

#include "kestrun_unified/platform/process.h"

namespace kestrun_unified::platform {

namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

// Decodes one code point at `at` and moves past it; a malformed sequence gives U+FFFD and
// moves past its first byte only.
char32_t next_code_point(std::string_view utf8, std::size_t& at) {
  // Bytes are read as unsigned so that values from 0x80 up compare correctly against the lead
  // ranges below instead of turning negative.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(utf8[i]); };
  const unsigned char lead = byte(at);
  std::size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  // Lead bytes 0xC0 and 0xC1 and those from 0xF5 up fall to the final branch and give U+FFFD, as
  // do stray continuation bytes 0x80 to 0xBF.
  if (lead < 0x80) {
    ++at;
    return lead;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
    minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
    minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
    minimum = 0x10000;
  } else {
    ++at;
    return REPLACEMENT;
  }
  // A sequence cut off by the end of the input consumes only its lead, so each remaining byte is
  // decoded on its own and yields U+FFFD too.
  if (at + length > utf8.size()) {
    ++at;
    return REPLACEMENT;
  }
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char continuation = byte(at + i);
    if ((continuation & 0xC0) != 0x80) {
      ++at;
      return REPLACEMENT;
    }
    value = (value << 6) | (continuation & 0x3F);
  }
  // The minimum rejects overlong forms (E0 80 80 decodes to 0, below 0x800); surrogates and values
  // past U+10FFFF (F4 90 80 80 gives 0x110000) are rejected as well.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    ++at;
    return REPLACEMENT;
  }
  at += length;
  return value;
}

void append_utf16(std::u16string& out, std::string_view utf8) {
  for (std::size_t at = 0; at < utf8.size();) {
    const char32_t code_point = next_code_point(utf8, at);
    // Code points above the BMP become a surrogate pair: U+1F600 has offset 0xF600, giving 0xD800
    // + 0x3D = 0xD83D and then 0xDC00 + 0x200 = 0xDE00.
    if (code_point >= 0x10000) {
      const char32_t offset = code_point - 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (offset >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (offset & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(code_point));
    }
  }
}

bool holds_nul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

char ascii_upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Only ASCII letters are folded, to upper case, and bytes compare unsigned, so "a" (as 'A', 0x41)
// sorts before "_" (0x5F), and non-ASCII bytes sort after all ASCII.
bool name_less(const std::string& a, const std::string& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(ascii_upper(x)) < static_cast<unsigned char>(ascii_upper(y));
  });
}

// One argument as CommandLineToArgvW and the C runtime read it back.
void append_argument(std::u16string& line, std::string_view argument) {
  // Backslashes only need escaping before a double quote, so an argument with no space, tab or
  // quote goes out unchanged.
  const bool quoted = argument.empty() || argument.find_first_of(" \t") != std::string_view::npos;
  if (!quoted && argument.find('"') == std::string_view::npos) {
    append_utf16(line, argument);
    return;
  }
  std::string escaped;
  if (quoted) {
    escaped.push_back('"');
  }
  // Counts the run of backslashes just before the current character; before a quote the run is
  // doubled plus one, so a\"b becomes a\\\"b and reads back as a\"b.
  std::size_t backslashes = 0;
  for (const char c : argument) {
    if (c == '\\') {
      ++backslashes;
      escaped.push_back(c);
      continue;
    }
    if (c == '"') {
      escaped.append(backslashes + 1, '\\');
    }
    backslashes = 0;
    escaped.push_back(c);
  }
  if (quoted) {
    escaped.append(backslashes, '\\');
    escaped.push_back('"');
  }
  append_utf16(line, escaped);
}

}  // namespace

std::u16string windows_command_line(const std::vector<std::string>& arguments) {
  if (arguments.empty()) {
    throw SpawnError(SpawnError::OPTIONS_REFUSED);
  }
  std::u16string line;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    // A NUL would end the string that Windows reads, cutting the line short.
    if (holds_nul(arguments[i])) {
      throw SpawnError(SpawnError::OPTIONS_REFUSED);
    }
    if (i > 0) {
      line.push_back(u' ');
    }
    append_argument(line, arguments[i]);
  }
  return line;
}

std::u16string windows_environment_block(const Environment& environment) {
  // Every entry is checked before anything is encoded, so a bad entry throws before any of the
  // block is built.
  for (const auto& [name, value] : environment) {
    if (name.empty() || name.find('=') != std::string::npos || holds_nul(name) ||
        holds_nul(value)) {
      throw SpawnError(SpawnError::OPTIONS_REFUSED);
    }
  }
  // Sorting pointers leaves the environment untouched; stable_sort keeps names that differ only in
  // case, such as "Path" and "PATH", in their given order.
  std::vector<const std::pair<std::string, std::string>*> sorted;
  sorted.reserve(environment.size());
  for (const auto& variable : environment) {
    sorted.push_back(&variable);
  }
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto* a, const auto* b) { return name_less(a->first, b->first); });
  std::u16string block;
  for (const auto* variable : sorted) {
    append_utf16(block, variable->first);
    block.push_back(u'=');
    append_utf16(block, variable->second);
    block.push_back(u'\0');
  }
  // With no entries the block would hold only the final NUL, so one more is added to make two;
  // otherwise the last entry's NUL and the final NUL end it.
  if (block.empty()) {
    block.push_back(u'\0');
  }
  block.push_back(u'\0');
  return block;
}

}  // namespace kestrun_unified::platform
