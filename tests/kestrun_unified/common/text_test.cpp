/*
 * Checks kestrun_unified::text in three ways. First, fixed examples cover the Unicode case
 * mappings, white space, trimming, code-point length, truncation, strict UTF-8 validation and
 * encoding, and CP437 decoding. Second, a seeded random mixture of valid and broken byte sequences
 * must keep the same rules. Third, every code point is compared with a dump of Python's answers.
 * Most comparisons pass both sides through hex_points, so a failure prints code points rather than
 * raw bytes. The Python fixture parses its dump once per suite, and each of its tests then fails
 * in SetUp unless the dump was found whole.
 */
#include "kestrun_unified/common/text.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <utf8proc.h>

namespace text = kestrun_unified::text;

namespace {

using namespace std::string_literals;

// Decodes with utf8proc_iterate from each position, passing only the bytes still left so no
// sequence is read past the end. Each code point is printed in upper-case hex, with single spaces
// between them: "aé" gives "61 E9". A byte that begins no valid sequence prints as "<bad XX>",
// also in hex because the stream flags persist. The scan then moves on by one byte, so broken
// input is shown whole rather than cut off.
std::string hex_points(std::string_view utf8) {
  std::ostringstream out;
  out << std::hex << std::uppercase;
  for (std::size_t pos = 0; pos < utf8.size();) {
    utf8proc_int32_t cp = 0;
    const auto size = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(&utf8[pos]),
                                       static_cast<utf8proc_ssize_t>(utf8.size() - pos), &cp);
    if (size <= 0) {
      // The unsigned char cast keeps bytes of 0x80 and above from turning negative where char is
      // signed, so 0xFF prints as FF.
      out << (pos ? " " : "") << "<bad " << static_cast<int>(static_cast<unsigned char>(utf8[pos]))
          << ">";
      ++pos;
      continue;
    }
    out << (pos ? " " : "") << cp;
    pos += static_cast<std::size_t>(size);
  }
  return out.str();
}

// Encodes one code point through the library's own encoder; out-of-range values come back as
// U+FFFD, as the append test below requires.
std::string utf8_of(char32_t code_point) {
  std::string out;
  text::append_utf8(out, code_point);
  return out;
}

// ---------------------------------------------------------------------------------------------
// The text rules' own examples.

struct MappingCase {
  const char* name;
  // std::string rather than const char*, so the "s" literals in the tables keep their embedded NUL
  // instead of ending at it.
  std::string input;
  std::string expected;
};

// Full mappings may turn one code point into several, such as ß to SS, ﬃ to FFI and ŉ to ʼN.
// Ligatures and Greek with ypogegrammeni get the upper-case form, not the title-case one, and İ
// stays as it is.
TEST(TextCase, UpperCaseUsesTheFullMappings) {
  const MappingCase cases[] = {
      {"sharp s", "ß", "SS"},
      {"sharp s in a word", "straße", "STRASSE"},
      {"Portuguese", "ação através", "AÇÃO ATRAVÉS"},
      {"n preceded by apostrophe", "ŉ", "ʼN"},
      {"ligature ff: upper, not title case", "ﬀ", "FF"},
      {"ligature ffi", "ﬃ", "FFI"},
      {"Greek with ypogegrammeni: upper, not title case", "ᾀ", "\u1F08\u0399"},
      {"dotted capital I stays", "İ", "İ"},
      {"title-case digraph", "ǅ", "Ǆ"},
      {"dotless i", "ı", "I"},
      {"final sigma", "ς", "Σ"},
      {"ASCII and digits", "kestrun-01", "KESTRUN-01"},
      {"astral plane", "𐐨", "𐐀"},
      {"empty", "", ""},
      {"embedded NUL", "a\0b"s, "A\0B"s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing hex forms makes a failing row report the code points on both sides; the
    // embedded-NUL row checks that the mapping does not stop at the NUL.
    EXPECT_EQ(hex_points(text::to_upper(c.input)), hex_points(c.expected));
  }
}

TEST(TextCase, LowerCaseUsesTheFullUnconditionalMappings) {
  const MappingCase cases[] = {
      {"dotted capital I", "İ", "i\u0307"},
      {"plain I is not Turkish", "I", "i"},
      {"capital sigma without context", "Σ", "σ"},
      {"Portuguese", "AÇÃO ATRAVÉS", "ação através"},
      {"capital sharp s", "ẞ", "ß"},
      {"sharp s stays", "ß", "ß"},
      {"title-case digraph", "ǅ", "ǆ"},
      {"Greek with prosgegrammeni", "ᾈ", "ᾀ"},
      {"suffix test", "Manifest.JSON", "manifest.json"},
      {"astral plane", "𐐀", "𐐨"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hex_points(text::to_lower(c.input)), hex_points(c.expected));
  }
}

// Full case folding expands ß and ẞ to ss and the ligature to ff, and folds both sigmas to σ. It
// also sends Cherokee small letters to their capitals.
TEST(TextCase, CaseFoldingIsFull) {
  const MappingCase cases[] = {
      {"sharp s", "ß", "ss"},
      {"capital sharp s", "ẞ", "ss"},
      {"dotted capital I", "İ", "i\u0307"},
      {"capital sigma", "Σ", "σ"},
      {"final sigma", "ς", "σ"},
      {"ligature", "ﬀ", "ff"},
      {"Cherokee folds to upper case", "ꭰ", "Ꭰ"},
      {"Greek with ypogegrammeni", "ᾳ", "\u03B1\u03B9"},
      {"e-mail address", "Usuário@Exemplo.COM", "usuário@exemplo.com"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hex_points(text::case_fold(c.input)), hex_points(c.expected));
  }
}

// Folded forms let names be compared regardless of case. MASSE and Maße meet because ß folds to
// ss, and ΣΊΣΥΦΟΣ meets σίσυφος because both Σ and the final ς fold to σ.
TEST(TextCase, FoldedNamesCompareEqualAcrossCaseForms) {
  const std::pair<std::string, std::string> equal[] = {
      {"MASSE", "Maße"},
      {"BOT/Config.JSON", "bot/config.json"},
      {"ΣΊΣΥΦΟΣ", "σίσυφος"},
  };
  for (const auto& [a, b] : equal) {
    SCOPED_TRACE(a + " vs " + b);
    EXPECT_EQ(text::case_fold(a), text::case_fold(b));
  }
  // Folding must not make a name equal to its own prefix. The dotless ı must also stay apart from
  // i, since unconditional folding applies no Turkish rule.
  EXPECT_NE(text::case_fold("bot.exe"), text::case_fold("bot.ex"));
  EXPECT_NE(text::case_fold("i"), text::case_fold("ı"));
}

// char32_t holds values past U+10FFFF, such as 0x110000 and 0xFFFFFFFF in the table, which must
// never count as white space.
struct WhiteSpaceCase {
  char32_t code_point;
  bool white;
};

// The rows test the boundaries on both sides of each white run: 0x08 and 0x0E around the 0x09 to
// 0x0D controls, 0x1B below the information separators, and 0x21 after the space. The zero-width
// space, byte-order mark and replacement character must not count as white.
TEST(TextWhiteSpace, ExactlyTheSpaceSeparatorsAndTheWhiteBidiClasses) {
  const WhiteSpaceCase cases[] = {
      {0x0008, false}, {0x0009, true},  {0x000A, true},    {0x000B, true},    {0x000C, true},
      {0x000D, true},  {0x000E, false}, {0x001B, false},   {0x001C, true},    {0x001F, true},
      {0x0020, true},  {0x0021, false}, {0x0085, true},    {0x00A0, true},    {0x1680, true},
      {0x180E, false}, {0x2000, true},  {0x200A, true},    {0x200B, false},   {0x2028, true},
      {0x2029, true},  {0x202F, true},  {0x205F, true},    {0x2060, false},   {0x3000, true},
      {0xFEFF, false}, {0xFFFD, false}, {0x10FFFF, false}, {0x110000, false}, {0xFFFFFFFF, false},
  };
  for (const auto& c : cases) {
    // utf8_of turns every out-of-range value into U+FFFD, so the decimal value is added to tell
    // those rows apart in a failure message.
    SCOPED_TRACE(hex_points(utf8_of(c.code_point)) + " from " + std::to_string(c.code_point));
    EXPECT_EQ(text::is_white_space(c.code_point), c.white);
  }
}

// Only the ends are trimmed, using the same test as is_white_space, and stray bytes count as text.
// The last row shows FF and C3 kept with the space between them, while the outer spaces go.
TEST(TextTrim, RemovesWhiteSpaceAtBothEndsOnly) {
  const MappingCase cases[] = {
      {"tabs, no-break space and line separator", "\t\u00A0 Kestrun \u2028\r\n", "Kestrun"},
      {"inner white space kept", "  a \t\u3000 b  ", "a \t\u3000 b"},
      {"information separators and next line", "\x1C\x1F\u0085x\u0085", "x"},
      {"ideographic and thin spaces", "\u3000\u2009ção\u202F", "ção"},
      {"only white space", " \t\u00A0\u2029", ""},
      {"zero-width space is not white space", "\u200Bx\u200B", "\u200Bx\u200B"},
      {"byte-order mark is not white space", "\uFEFFx", "\uFEFFx"},
      {"nothing to trim", "x", "x"},
      {"empty", "", ""},
      {"invalid bytes are kept", " \xFF \xC3 ", "\xFF \xC3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hex_points(text::trim(c.input)), hex_points(c.expected));
  }
}

// Length counts code points, not bytes or visible characters. "ação" is 4 from 6 bytes, i with a
// combining dot is 2, an embedded NUL counts, and "Olá, 世界 😀!" is 10.
TEST(TextLength, CountsCodePoints) {
  const std::pair<std::string, std::size_t> cases[] = {
      {"", 0},  {"kestrun", 7}, {"ação", 4},  {"€", 1},
      {"😀", 1}, {"i\u0307", 2}, {"a\0b"s, 3}, {"Olá, 世界 😀!", 10},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(hex_points(input));
    EXPECT_EQ(text::length(input), expected);
  }
}

// Each n keeps the first n code points. With pieces of 1, 2, 3, 4 and 1 bytes, n = 2 keeps 3 bytes
// and n = 4 keeps 10, while any n at or past 5 returns the whole string. Every cut must also be
// valid UTF-8, which shows no multi-byte sequence is split.
TEST(TextTruncate, CutsBetweenCodePointsOnly) {
  const std::string sample = "aç€😀b";  // 1 + 2 + 3 + 4 + 1 bytes
  const std::pair<std::size_t, std::string> cases[] = {
      {0, ""},     {1, "a"},     {2, "aç"},    {3, "aç€"},
      {4, "aç€😀"}, {5, "aç€😀b"}, {6, "aç€😀b"}, {420, "aç€😀b"},
  };
  for (const auto& [n, expected] : cases) {
    SCOPED_TRACE(n);
    // truncate yields a view into its argument, so the view is used only while sample lives.
    const std::string_view cut = text::truncate(sample, n);
    EXPECT_EQ(cut, expected);
    EXPECT_TRUE(text::is_valid_utf8(cut));
  }

  // A 420-code-point cut through multi-byte text.
  std::string long_text;
  // Each ã takes two bytes, so 500 of them make 1000 bytes, and a cut at 420 code points must be
  // exactly 840 bytes.
  for (int i = 0; i < 500; ++i) {
    long_text += "ã";
  }
  const std::string_view cut = text::truncate(long_text, 420);
  EXPECT_EQ(cut.size(), 840u);
  EXPECT_EQ(text::length(cut), 420u);
}

// Validation is strict over the whole string. A lead byte followed by a non-continuation byte
// fails, and so does a valid prefix that ends in a cut sequence, as in the last row.
TEST(TextUtf8, StrictValidation) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"plain ASCII", true},
      {"a\0b"s, true},
      {"ç", true},
      {"€", true},
      {"😀", true},
      {"\xED\x9F\xBF", true},               // U+D7FF, just below the surrogates
      {"\xEE\x80\x80", true},               // U+E000, just above them
      {"\xEF\xBF\xBF", true},               // U+FFFF
      {"\xF4\x8F\xBF\xBF", true},           // U+10FFFF
      {"\xC0\x80", false},                  // overlong NUL
      {"\xC1\xBF", false},                  // overlong 2-byte
      {"\xE0\x80\x80", false},              // overlong 3-byte
      {"\xE0\x9F\xBF", false},              // overlong 3-byte, highest
      {"\xF0\x80\x80\x80", false},          // overlong 4-byte
      {"\xF0\x8F\xBF\xBF", false},          // overlong 4-byte, highest
      {"\xED\xA0\x80", false},              // U+D800
      {"\xED\xBF\xBF", false},              // U+DFFF
      {"\xED\xA0\xBD\xED\xB8\x80", false},  // a surrogate pair written as UTF-8 (CESU-8)
      {"\xF4\x90\x80\x80", false},          // U+110000
      {"\xF5\x80\x80\x80", false},
      {"\xF8\x88\x80\x80\x80", false},
      {"\xFE", false},
      {"\xFF", false},
      {"\x80", false},  // lone continuation byte
      {"a\xBF", false},
      {"\xC3", false},  // truncated at the end
      {"\xE2\x82", false},
      {"\xF0\x9F\x98", false},
      {"\xC3(", false},  // continuation byte missing
      {"\xE2\x28\xA1", false},
      {"ok\xF0\x9F\x98\x80ok\xE2\x82", false},
  };
  for (const auto& [input, valid] : cases) {
    SCOPED_TRACE(hex_points(input));
    EXPECT_EQ(text::is_valid_utf8(input), valid);
  }
}

// Encoding follows the standard UTF-8 forms up to U+10FFFF. Surrogates and anything past U+10FFFF,
// up to the largest char32_t value, give the three bytes of U+FFFD instead.
TEST(TextUtf8, AppendEncodesAndReplacesWhatIsNoCodePoint) {
  const std::pair<char32_t, std::string> cases[] = {
      {0x41, "A"},
      {0xE7, "ç"},
      {0x20AC, "€"},
      {0x1F600, "😀"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {0xD800, "\uFFFD"},
      {0xDFFF, "\uFFFD"},
      {0x110000, "\uFFFD"},
      {0xFFFFFFFF, "\uFFFD"},
  };
  for (const auto& [code_point, expected] : cases) {
    // char32_t cannot be streamed as a number because that operator is deleted since C++20, so it
    // is widened to unsigned long for the trace.
    SCOPED_TRACE(static_cast<unsigned long>(code_point));
    EXPECT_EQ(utf8_of(code_point), expected);
  }
}

// Each byte of a rejected sequence stands alone. C3 is followed by '(' and so counts once by
// itself, and the three bytes of the encoded surrogate count as three, giving 8 in all.
TEST(TextUtf8, InvalidBytesReadAsReplacementCharacters) {
  const std::string bad = "a\xFF\xC3(\xED\xA0\x80z";
  EXPECT_EQ(text::length(bad), 8u);  // a, FF, C3, (, ED, A0, 80, z
  // truncate counts bad bytes the way length does but returns them untouched, whereas the mappings
  // below replace each one with U+FFFD.
  EXPECT_EQ(text::truncate(bad, 2), "a\xFF");
  EXPECT_EQ(text::to_upper(bad), "A\uFFFD\uFFFD(\uFFFD\uFFFD\uFFFDZ");
  EXPECT_EQ(text::to_lower("\xC3"), "\uFFFD");
  // F4 90 80 80 encodes a value past U+10FFFF, so each of its four bytes becomes one U+FFFD.
  EXPECT_EQ(text::case_fold("SS\xF4\x90\x80\x80"), "ss\uFFFD\uFFFD\uFFFD\uFFFD");
}

// Random mixtures of valid text and broken sequences: nothing crashes, what the mappings
// produce is always valid UTF-8, and length, truncate and trim keep their promises.
TEST(TextUtf8, ArbitraryBytesKeepTheRules) {
  // Each fragment records how many code points length must count for it (one per byte when the
  // fragment is broken) and whether it is valid alone. No fragment begins with a continuation
  // byte, so a cut sequence such as E2 82 can never be completed by the next fragment. The
  // expected length and validity of any concatenation are therefore just the sum and the
  // conjunction.
  struct Fragment {
    std::string bytes;
    std::size_t code_points;
    bool valid;
  };
  const std::vector<Fragment> fragments = {
      {"a", 1, true},
      {" ", 1, true},
      {"\t", 1, true},
      {"ß", 1, true},
      {"İ", 1, true},
      {"\u00A0", 1, true},
      {"\u2028", 1, true},
      {"€", 1, true},
      {"😀", 1, true},
      {"ﬃ", 1, true},
      {"\0"s, 1, true},
      {"\xFF", 1, false},
      {"\xC0\x80", 2, false},
      {"\xED\xA0\x80", 3, false},
      {"\xF4\x90\x80\x80", 4, false},
      {"\xE2\x82", 2, false},
      {"\xF0\x9F\x98", 3, false},
  };
  // The fixed seed makes the 3000 inputs identical on every run, so a failing input can be
  // reproduced. Each input has up to 12 fragments, and a draw of zero gives the empty string.
  std::mt19937 random(437);
  std::uniform_int_distribution<std::size_t> pick(0, fragments.size() - 1);
  std::uniform_int_distribution<int> count(0, 12);
  for (int round = 0; round < 3000; ++round) {
    std::string input;
    std::size_t expected_length = 0;
    bool expected_valid = true;
    for (int n = count(random); n > 0; --n) {
      const Fragment& f = fragments[pick(random)];
      input += f.bytes;
      expected_length += f.code_points;
      expected_valid = expected_valid && f.valid;
    }
    SCOPED_TRACE(hex_points(input));
    // ASSERT ends the test at the first failing input, whose hex form the trace shows, instead of
    // reporting thousands of rounds.
    ASSERT_EQ(text::is_valid_utf8(input), expected_valid);
    ASSERT_EQ(text::length(input), expected_length);
    ASSERT_TRUE(text::is_valid_utf8(text::to_upper(input)));
    ASSERT_TRUE(text::is_valid_utf8(text::to_lower(input)));
    ASSERT_TRUE(text::is_valid_utf8(text::case_fold(input)));
    // n runs one past the total so that a request beyond the end is covered. Every cut must be a
    // prefix of the input holding min(n, total) code points.
    for (std::size_t n = 0; n <= expected_length + 1; ++n) {
      const std::string_view cut = text::truncate(input, n);
      ASSERT_EQ(input.compare(0, cut.size(), cut), 0);
      ASSERT_EQ(text::length(cut), std::min(n, expected_length));
      // Only valid input must give valid cuts, since truncate keeps broken bytes as they are.
      if (expected_valid) {
        ASSERT_TRUE(text::is_valid_utf8(cut));
      }
    }
    // The trimmed view must lie inside the input, and trimming it again must change nothing.
    const std::string_view trimmed = text::trim(input);
    ASSERT_NE(input.find(trimmed), std::string::npos);
    ASSERT_EQ(text::trim(trimmed), trimmed);
    if (expected_valid) {
      ASSERT_TRUE(text::is_valid_utf8(trimmed));
    }
  }
}

// ASCII bytes pass through unchanged, control bytes included. Every one of the 256 byte values,
// tried singly in the loop, must decode to exactly one code point of valid UTF-8.
TEST(TextCp437, DecodesZipNamesWithoutTheUtf8Flag) {
  const MappingCase cases[] = {
      {"ASCII", "bot/config.json", "bot/config.json"},
      {"C cedilla", "\x80", "Ç"},
      {"sharp s", "\xE1", "ß"},
      {"Portuguese", "a\x87\x84o", "açäo"},
      {"box drawing", "\xB0\xC9\xDB", "░╔█"},
      {"Greek and maths", "\xE0\xE3\xF6\xFB", "απ÷√"},
      {"last byte is the no-break space", "\xFF", "\u00A0"},
      {"control bytes stay ASCII", "\x01\x7F", "\x01\x7F"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hex_points(text::from_cp437(c.input)), hex_points(c.expected));
  }
  for (int byte = 0; byte < 256; ++byte) {
    SCOPED_TRACE(byte);
    const std::string decoded = text::from_cp437(std::string(1, static_cast<char>(byte)));
    EXPECT_TRUE(text::is_valid_utf8(decoded));
    EXPECT_EQ(text::length(decoded), 1u);
  }
}

// The SpecialCasing file named by KESTRUN_TEST_SPECIAL_CASING must state, on its first line, the
// Unicode version that utf8proc reports. This ties both sets of tables to one version. The ASSERT
// stops the test and prints the path if the file cannot be opened.
TEST(TextTables, SpecialCasingIsTheUnicodeVersionOfUtf8proc) {
  std::ifstream in(KESTRUN_TEST_SPECIAL_CASING);
  ASSERT_TRUE(in) << KESTRUN_TEST_SPECIAL_CASING;
  std::string first_line;
  std::getline(in, first_line);
  EXPECT_EQ(first_line, "# SpecialCasing-"s + utf8proc_unicode_version() + ".txt");
}

// ---------------------------------------------------------------------------------------------
// Every code point against Python's str.upper, str.lower and str.casefold and its white-space
// definition, as tools/unicode_dump.py wrote them at build time. Python may ship an older Unicode
// version: a code point that is unassigned there but assigned in utf8proc may differ, and those
// differences are listed.

struct PythonMapping {
  // Each field holds the UTF-8 text Python produced for one code point.
  std::string upper;
  std::string lower;
  std::string folded;
  bool white = false;
};

// Shares one parsed dump among its tests through static members, so the file is read once per
// suite rather than once per test.
class TextAgainstPython : public ::testing::Test {
 protected:
  // Absence is only recorded here; SetUp then fails each test with the missing path.
  static void SetUpTestSuite() {
    present_ = std::filesystem::exists(KESTRUN_TEST_PYTHON_UNICODE);
    if (present_) {
      load(KESTRUN_TEST_PYTHON_UNICODE);
    }
  }

  // A fatal failure in SetUp keeps the test body from running, so no test compares against a
  // missing or partial table.
  void SetUp() override {
    ASSERT_TRUE(present_) << KESTRUN_TEST_PYTHON_UNICODE << " is missing";
    ASSERT_TRUE(complete_) << "Python's output ended early";
  }

  // Turns a field of space-separated hex code points, such as "53 53", into UTF-8 ("SS"). An empty
  // field gives an empty string, and std::stoul throws on a token that is not hex.
  static std::string from_hex_points(const std::string& field) {
    std::string out;
    std::istringstream in(field);
    std::string point;
    while (in >> point) {
      text::append_utf8(out, static_cast<char32_t>(std::stoul(point, nullptr, 16)));
    }
    return out;
  }

  // Reads one record per line: a kind word, a space, then its data. "version" holds Python's
  // Unicode version and "unassigned" an inclusive hex range. "map" holds five ';'-separated
  // fields: code point, upper, lower, fold and white flag. "cp437" holds the decoding of all 256
  // bytes, and "end" marks the file complete. Lines of any other kind are skipped.
  static void load(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      const auto space = line.find(' ');
      const std::string kind = line.substr(0, space);
      const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
      if (kind == "version") {
        version_ = rest;
      } else if (kind == "unassigned") {
        std::istringstream range(rest);
        std::string first, last;
        range >> first >> last;
        unassigned_.emplace_back(std::stoul(first, nullptr, 16), std::stoul(last, nullptr, 16));
      } else if (kind == "map") {
        std::vector<std::string> fields;
        std::istringstream row(rest);
        for (std::string field; std::getline(row, field, ';');) {
          fields.push_back(field);
        }
        // A map row without exactly five fields stops reading before the end line is seen, so
        // complete_ stays false and every test fails in SetUp.
        if (fields.size() != 5) {
          return;
        }
        // The white flag is true only for the text "1"; any other text counts as not white.
        mappings_[static_cast<char32_t>(std::stoul(fields[0], nullptr, 16))] = {
            from_hex_points(fields[1]), from_hex_points(fields[2]), from_hex_points(fields[3]),
            fields[4] == "1"};
      } else if (kind == "cp437") {
        cp437_ = from_hex_points(rest);
      } else if (kind == "end") {
        complete_ = true;
      }
    }
  }

  // A linear scan in which both ends of each range are inclusive.
  static bool unassigned_in_python(char32_t code_point) {
    for (const auto& [first, last] : unassigned_) {
      if (code_point >= first && code_point <= last) {
        return true;
      }
    }
    return false;
  }

  // present_ means the dump file exists, and complete_ that its end line was read. version_ is
  // kept for the report and unassigned_ holds Python's unassigned ranges. mappings_ holds the rows
  // by code point, and cp437_ Python's decoding of bytes 0 to 255.
  static inline bool present_ = false;
  static inline bool complete_ = false;
  static inline std::string version_;
  static inline std::vector<std::pair<char32_t, char32_t>> unassigned_;
  static inline std::unordered_map<char32_t, PythonMapping> mappings_;
  static inline std::string cp437_;
};

// Compares our three mappings and white-space test with Python's for every scalar value.
// Differences go to faults, except where Python leaves the code point unassigned while utf8proc
// gives it a category other than Cn. Those go to newer_unicode, which is printed but never fails
// the test.
TEST_F(TextAgainstPython, EveryCodePointMapsAndClassifiesAsInPython) {
  std::vector<std::string> faults;
  std::vector<std::string> newer_unicode;
  std::size_t checked = 0;
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    // Surrogates cannot be encoded as UTF-8, and utf8_of would give U+FFFD for them, so they are
    // left out of the walk.
    if (cp >= 0xD800 && cp <= 0xDFFF) {
      continue;
    }
    ++checked;
    const std::string one = utf8_of(cp);
    const auto found = mappings_.find(cp);
    // A code point absent from the dump is taken to map to itself in all three mappings and not to
    // be white space, so the dump needs to list only code points that differ from that.
    const PythonMapping expected =
        found != mappings_.end() ? found->second : PythonMapping{one, one, one, false};
    const std::string upper = text::to_upper(one);
    const std::string lower = text::to_lower(one);
    const std::string folded = text::case_fold(one);
    const bool white = text::is_white_space(cp);
    std::string differences;
    // Appends one clause per differing mapping, so a single report line shows every difference for
    // a code point.
    const auto compare = [&](const char* what, const std::string& ours, const std::string& theirs) {
      if (ours != theirs) {
        differences += std::string(" ") + what + " [" + hex_points(ours) + "] Python [" +
                       hex_points(theirs) + "]";
      }
    };
    compare("upper", upper, expected.upper);
    compare("lower", lower, expected.lower);
    compare("casefold", folded, expected.folded);
    if (white != expected.white) {
      differences += std::string(" white space ") + (white ? "yes" : "no") + " Python " +
                     (expected.white ? "yes" : "no");
    }
    if (differences.empty()) {
      continue;
    }
    // hex_points of a single code point gives just its hex digits, so the report reads U+XXXX
    // followed by the differences.
    const std::string report = "U+" + hex_points(one) + ":" + differences;
    const bool new_code_point =
        unassigned_in_python(cp) &&
        utf8proc_category(static_cast<utf8proc_int32_t>(cp)) != UTF8PROC_CATEGORY_CN;
    (new_code_point ? newer_unicode : faults).push_back(report);
  }
  // 0x110000 − 0x800 = 1,114,112 − 2,048 = 1,112,064, so every code point except the surrogates
  // was checked.
  EXPECT_EQ(checked, 0x110000u - 0x800u);

  std::cout << "Python's Unicode " << version_ << ", utf8proc's " << utf8proc_unicode_version()
            << ": " << newer_unicode.size() << " differences at code points unassigned in Python\n";
  for (const auto& line : newer_unicode) {
    std::cout << "  " << line << "\n";
  }
  std::string listed;
  // Only the first 40 faults are listed in the message, while the count covers them all.
  for (std::size_t i = 0; i < faults.size() && i < 40; ++i) {
    listed += faults[i] + "\n";
  }
  EXPECT_TRUE(faults.empty()) << faults.size() << " code points differ from Python:\n" << listed;
}

// Decodes all 256 bytes in order in one call and compares the result with Python's decoding of the
// same bytes.
TEST_F(TextAgainstPython, Cp437MatchesPythonsCodec) {
  std::string all_bytes;
  for (int byte = 0; byte < 256; ++byte) {
    all_bytes.push_back(static_cast<char>(byte));
  }
  EXPECT_EQ(hex_points(text::from_cp437(all_bytes)), hex_points(cp437_));
}

}  // namespace
