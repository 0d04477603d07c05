// The validators and the Product record: each rule's accepted and refused values, its
// message, and the order of its tests (a value with two faults gets the first one's message).
#include "kestrun_unified/service/validation.h"

#include <gtest/gtest.h>

#include <cctype>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kestrun_unified/common/config.h"
#include "kestrun_unified/common/json.h"
#include "kestrun_unified/common/text.h"

namespace kestrun_unified::service {
namespace {

// Every address test is built on this host from the config, so the rows follow whatever host the
// build sets. The sentences below are compared character for character with what the rules throw,
// so a changed message in validation must be changed here too.
const std::string HOST(SERVICE_HOST);
// The only message that depends on the configuration. Every origin, scheme, host, port, user,
// fragment and suffix failure expects this one sentence, once a value has passed step 1.
const std::string HTTPS_REFUSED = "O endereço deve usar HTTPS no domínio " + HOST + ".";
const std::string URL_INVALID = "Endereço de atualização inválido.";
const std::string PATH_INVALID = "O pacote contém um caminho inválido.";
const std::string NOT_WINDOWS = "O pacote contém um caminho incompatível com Windows.";
const std::string EXECUTABLE_INVALID = "Executável inválido no catálogo.";
const std::string EXTENSION_REFUSED = "Extensão de catálogo ou manifesto não suportada.";
const std::string TOKEN_INVALID = "Sessão inválida. Entre novamente.";
const std::string EMAIL_INVALID = "Informe um e-mail válido.";
const std::string ID_INVALID = "Identificador de servidor inválido.";
const std::string NAME_INVALID = "Nome inválido no catálogo.";
const std::string DESCRIPTION_INVALID = "Descrição inválido no catálogo.";
const std::string NOT_DISTINCT = "Bot e cliente devem ter executáveis distintos.";

// These build JSON numbers that the extension rules must refuse. NaN never compares equal to
// itself, so the tests check only the rule's verdict and never compare these values.
const double NaN = std::numeric_limits<double>::quiet_NaN();
const double INF = std::numeric_limits<double>::infinity();

// This builds the boundary strings. With a two-byte UTF-8 piece such as "ç", the byte count is
// twice the code point count: repeat("ç", 100) is 200 bytes but 100 code points. That gap is how a
// row tells a character limit from a byte limit.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) {
    out += piece;
  }
  return out;
}

// An address on the service origin with this path (and query or fragment).
std::string on_origin(std::string_view rest) {
  // No slash is added, so on_origin("") is a bare origin with an empty path, which several rows
  // expect to be refused. Callers supply the "/", ":port" or "?" themselves.
  return "https://" + HOST + std::string(rest);
}

// What a rule did: the value it returned, or the sentence it threw.
struct Outcome {
  // True when the rule returned `text`, false when it threw `text`.
  bool accepted;
  std::string text;
  // The defaulted equality compares both fields, so a rule that throws the expected string where a
  // return was expected still fails the row.
  friend bool operator==(const Outcome&, const Outcome&) = default;
  // Lets gtest print "returned" or "threw" with the text when an EXPECT_EQ fails, so the branch
  // taken is visible.
  friend std::ostream& operator<<(std::ostream& out, const Outcome& o) {
    return out << (o.accepted ? "returned \"" : "threw \"") << o.text << "\"";
  }
};
Outcome returns(std::string value) {
  return {true, std::move(value)};
}
Outcome throws(std::string message) {
  return {false, std::move(message)};
}

// Only LauncherError becomes an Outcome. Any other exception escapes, and gtest reports it as an
// uncaught exception in the test. The rule must return something convertible to std::string.
template <class Rule>
Outcome run(Rule&& rule) {
  try {
    return returns(rule());
  } catch (const LauncherError& error) {
    return throws(error.what());
  }
}

// `value` is a json::Value so that rows can feed null, numbers, arrays and objects as well as
// strings. String literals and std::string convert to it implicitly.
struct Row {
  std::string label;
  json::Value value;
  Outcome expected;
};

// ---------------------------------------------------------------------------------------
// _url

TEST(UrlRule, StepOneRefusesNonStringsLengthAndControls) {
  // The shortest address the origin test accepts; its ASCII characters count one code point each.
  const std::string head = on_origin("/");
  // 2048 code points, 4000-odd bytes: the limit counts characters.
  const std::string at_limit = head + repeat("ç", 2048 - text::length(head));
  // ASSERT rather than EXPECT, because every boundary row below is meaningless if text::length
  // disagrees with this count.
  ASSERT_EQ(text::length(at_limit), 2048u);
  // All step-1 failures share URL_INVALID: non-strings, empty, over 2048 code points, ASCII spaces
  // and controls including DEL, NUL and invalid UTF-8. U+00A0 is not a control, so it passes.
  const std::vector<Row> rows = {
      {"2048 code points pass", at_limit, returns(at_limit)},
      {"2049 code points fail", at_limit + "ç", throws(URL_INVALID)},
      {"null", json::Value(), throws(URL_INVALID)},
      {"number", json::Value(443), throws(URL_INVALID)},
      {"array", json::Value(json::Array{json::Value(head)}), throws(URL_INVALID)},
      {"empty", "", throws(URL_INVALID)},
      {"inner space", on_origin("/a b"), throws(URL_INVALID)},
      {"final space", head + " ", throws(URL_INVALID)},
      {"tab", on_origin("/a\tb"), throws(URL_INVALID)},
      {"line feed", on_origin("/a\n"), throws(URL_INVALID)},
      {"NUL", std::string("https://x/\0", 11), throws(URL_INVALID)},
      {"DEL", on_origin("/a\x7f"), throws(URL_INVALID)},
      {"no-break space is no control", on_origin("/a\u00a0b"), returns(on_origin("/a\u00a0b"))},
      // Step 1 comes first: these are also off the origin.
      {"space and wrong scheme", "http://other host/", throws(URL_INVALID)},
      {"too long and wrong host", "https://other/" + repeat("a", 2048), throws(URL_INVALID)},
      {"invalid UTF-8", on_origin("/\xff"), throws(URL_INVALID)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // _url is called with no suffix here, so only the step-1 and origin tests apply.
    EXPECT_EQ(run([&] { return _url(row.value); }), row.expected);
  }
}

TEST(UrlRule, OriginSchemePortUserFragmentPathAndBackslash) {
  // This is an ASCII upper-casing of HOST, so the row checks that the host comparison ignores
  // ASCII letter case.
  std::string upper_host = HOST;
  for (char& c : upper_host) {
    // The cast to unsigned char is needed because std::toupper has undefined behaviour for
    // negative char values.
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  // Every row here passes step 1, so any failure must throw HTTPS_REFUSED. An empty port (":/")
  // and leading zeros count as 443, while a sign, a non-ASCII digit or any overflow is refused.
  const std::vector<std::pair<std::string, bool>> rows = {
      {on_origin("/"), true},
      {on_origin("/kestrun/page"), true},
      {"HTTPS://" + HOST + "/", true},
      {"HtTpS://" + HOST + "/", true},
      {"https://" + upper_host + "/", true},
      // Port.
      {on_origin(":443/"), true},
      {on_origin(":0443/"), true},
      {on_origin(":00000000000000000000443/"), true},
      {on_origin(":/"), true},
      {on_origin(":444/"), false},
      {on_origin(":80/"), false},
      {on_origin(":4430/"), false},
      {on_origin(":65979/"), false},  // 443 modulo 65536: out of range, not 443
      {on_origin(":99999999999999999999999443/"), false},
      {on_origin(":+443/"), false},
      {on_origin(":-443/"), false},
      {on_origin(":443a/"), false},
      {on_origin(":443:443/"), false},
      {on_origin(":\u0664\u0664\u0663/"), false},  // Arabic-Indic digits four four three
      // Scheme and authority.
      {"http://" + HOST + "/", false},
      {"ftp://" + HOST + "/", false},
      {"https:/" + HOST + "/", false},
      {"https:" + HOST + "/", false},
      {"//" + HOST + "/", false},
      {HOST + "/", false},
      {"https-x://" + HOST + "/", false},
      // Host, compared exactly.
      {"https://" + HOST + "./", false},
      {"https://www." + HOST + "/", false},
      {"https://" + HOST + ".evil/", false},
      {"https://" + HOST + "x/", false},
      {"https://" + HOST.substr(1) + "/", false},
      {"https:///", false},
      {"https://%6b" + HOST.substr(1) + "/", false},
      {"https://[" + HOST + "]/", false},
      {"https://[::1]/", false},
      {"https://[::1/", false},
      {"https://" + HOST + "]/", false},
      {"https://[" + HOST + "/", false},
      {"https://[::1]x/", false},
      // User information: no "@" in the authority at all.
      {"https://@" + HOST + "/", false},
      {"https://user@" + HOST + "/", false},
      {"https://user:secret@" + HOST + "/", false},
      {"https://:@" + HOST + "/", false},
      {"https://" + HOST + "@other/", false},
      {"https://" + HOST + ":443@other/", false},
      {on_origin("/@other"), true},  // "@" in the path is not in the authority
      // Fragment, query and path.
      {on_origin("/a#"), true},
      {on_origin("/a#x"), false},
      {on_origin("/a?q=1"), true},
      {on_origin("/a?q=1#"), true},
      {on_origin("/a?q=1#x"), false},
      {on_origin(""), false},
      {on_origin("?q=/x"), false},
      {on_origin("#/x"), false},
      // Backslash anywhere.
      {on_origin("/a\\b"), false},
      {on_origin("\\@other/"), false},
      {on_origin("/a?q=\\"), false},
  };
  // Each row expects either the unchanged address or the HTTPS sentence, never URL_INVALID.
  for (const auto& [url, valid] : rows) {
    SCOPED_TRACE(url);
    EXPECT_EQ(run([&] { return _url(json::Value(url)); }),
              valid ? returns(url) : throws(HTTPS_REFUSED));
  }
}

// Each lookalike is valid UTF-8 with no controls, so step 1 passes and only the host comparison
// can refuse it.
TEST(UrlRule, NonAsciiHostNeverMatches) {
  // A Unicode lower-casing would turn the Kelvin sign into "k"; the host comparison
  // lower-cases ASCII only.
  std::vector<std::string> lookalikes;
  // One lookalike is built per 'k', 's' or '.' in HOST. If HOST has none of these letters, only
  // the zero width row below is tested.
  for (std::size_t i = 0; i < HOST.size(); ++i) {
    if (HOST[i] == 'k') {
      lookalikes.push_back(HOST.substr(0, i) + "\u212a" + HOST.substr(i + 1));
    }
    if (HOST[i] == 's') {
      lookalikes.push_back(HOST.substr(0, i) + "\u017f" + HOST.substr(i + 1));  // long s
    }
    if (HOST[i] == '.') {
      lookalikes.push_back(HOST.substr(0, i) + "\uff0e" + HOST.substr(i + 1));  // fullwidth
    }
  }
  // This row is appended unconditionally, so the loop never runs empty.
  lookalikes.push_back(HOST + "\u200b");  // zero width space
  for (const std::string& host : lookalikes) {
    SCOPED_TRACE(host);
    // The expected sentence is HTTPS_REFUSED and not URL_INVALID, which shows these hosts reach
    // the origin test.
    EXPECT_EQ(run([&] { return _url(json::Value("https://" + host + "/")); }),
              throws(HTTPS_REFUSED));
  }
}

TEST(UrlRule, SuffixTestsThePathAloneLowerCased) {
  // The suffix is compared with the path alone, case-insensitively. A query or empty fragment
  // after the path does not hide it, while a suffix that only appears in the query, is followed by
  // more characters or ends in a slash is refused.
  const std::vector<std::pair<std::string, bool>> rows = {
      {on_origin("/m/a.json"), true},      {on_origin("/m/A.JSON?v=2"), true},
      {on_origin("/m/a.json#"), true},     {on_origin("/m/a.json/"), false},
      {on_origin("/m/a?f=x.json"), false}, {on_origin("/m/a.jsonx"), false},
      {on_origin("/a.json.zip"), false},   {on_origin(""), false},
  };
  for (const auto& [url, valid] : rows) {
    SCOPED_TRACE(url);
    EXPECT_EQ(run([&] { return _url(json::Value(url), ".json"); }),
              valid ? returns(url) : throws(HTTPS_REFUSED));
  }
  // The suffix failure shares the HTTPS sentence, and step 1 still comes first.
  EXPECT_EQ(run([] { return _url(json::Value(on_origin("/a b.zip")), ".json"); }),
            throws(URL_INVALID));
  // Upper-case ".ZIP" matches ".zip"; the returned value keeps its own case.
  EXPECT_EQ(run([] { return _url(json::Value(on_origin("/pkg/Bot.ZIP")), ".zip"); }),
            returns(on_origin("/pkg/Bot.ZIP")));
}

TEST(UrlRule, ReturnsTheValueExactlyAsPassed) {
  // Upper-case scheme, a zero-padded port, a mixed-case path, a percent escape and an empty
  // fragment are all accepted and returned without normalisation.
  const std::string url = "HTTPS://" + HOST + ":0443/Kestrun/A.Json?Q=%41#";
  EXPECT_EQ(_url(json::Value(url), ".json"), url);
}

TEST(UrlSplit, GivesThePartsTheOriginTestLooksAt) {
  struct Row {
    std::string value;
    // The parts are in the order that the EXPECT_EQ below builds its vector.
    std::optional<std::vector<std::string>> parts;  // scheme, authority, host, port, path,
                                                    // query, fragment; nullopt: no split
  };
  // From the first row: the scheme and host come out lower-cased, while the authority stays
  // verbatim. The host loses the user info and port. The first "?" ends the path and the first "#"
  // ends the query, so later "?" or "/" belong to the fragment. With "a@b@[::1]:9", the user info
  // runs to the last "@". Unbalanced brackets, a scheme that starts with a digit, or no scheme
  // give nullopt.
  const std::vector<Row> rows = {
      {"HTTPS://User@Kestrun.Example:0443/a/b.json?x=1&y#frag",
       {{"https", "User@Kestrun.Example:0443", "kestrun.example", "0443", "/a/b.json", "x=1&y",
         "frag"}}},
      {"https://h?q#f?g", {{"https", "h", "h", "", "", "q", "f?g"}}},
      {"https://h#f/g", {{"https", "h", "h", "", "", "", "f/g"}}},
      {"https://a@b@[::1]:9/p", {{"https", "a@b@[::1]:9", "[::1]", "9", "/p", "", ""}}},
      {"https:/only/path", {{"https", "", "", "", "/only/path", "", ""}}},
      {"mailto:x@y", {{"mailto", "", "", "", "x@y", "", ""}}},
      {"https://[::1/p", std::nullopt},
      {"https://h]/p", std::nullopt},
      {"1https://h/p", std::nullopt},
      {"//h/p", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value);
    const std::optional<UrlParts> parts = split_url(row.value);
    // ASSERT, because reading *parts for a row that expects nullopt would dereference an empty
    // optional.
    ASSERT_EQ(parts.has_value(), row.parts.has_value());
    if (!parts) {
      continue;
    }
    // authority, port, path, query and fragment are converted with std::string(...) before
    // comparison, while scheme and host are used directly.
    EXPECT_EQ((std::vector<std::string>{parts->scheme, std::string(parts->authority), parts->host,
                                        std::string(parts->port), std::string(parts->path),
                                        std::string(parts->query), std::string(parts->fragment)}),
              *row.parts);
  }
}

// ---------------------------------------------------------------------------------------
// _relative

struct RelativeRow {
  std::string path;
  // When true, the path must also end in ".exe" (step 4).
  bool executable;
  // When true, a single trailing slash is allowed and dropped from the result, so "bin/" returns
  // "bin". When false, the same input is refused.
  bool directory;
  Outcome expected;
};

void check_relative(const std::vector<RelativeRow>& rows) {
  for (const RelativeRow& row : rows) {
    SCOPED_TRACE(row.path + (row.executable ? " [executable]" : "") +
                 (row.directory ? " [directory]" : ""));
    // The label in SCOPED_TRACE shows the flags, since the same path can pass or fail depending on
    // them.
    EXPECT_EQ(run([&] { return _relative(json::Value(row.path), row.executable, row.directory); }),
              row.expected);
  }
}

TEST(RelativeRule, StepOneRefusesInvalidPaths) {
  // 236 two-byte "ç" plus ".txt" gives 240 code points but 476 bytes. The next row's extra "ç"
  // makes 241 and is refused.
  const std::string at_limit = repeat("ç", 236) + ".txt";
  ASSERT_EQ(text::length(at_limit), 240u);
  // Step 1 refuses empty paths, backslashes, any ":" (so drive letters and streams), a leading
  // "/", ASCII controls and DEL, and a truncated UTF-8 sequence. Plain spaces inside parts are
  // allowed.
  check_relative({
      {at_limit, false, false, returns(at_limit)},
      {"ç" + at_limit, false, false, throws(PATH_INVALID)},
      {"", false, false, throws(PATH_INVALID)},
      {"a\\b", false, false, throws(PATH_INVALID)},
      {"C:/bot.exe", false, false, throws(PATH_INVALID)},
      {"bot.exe:stream", false, false, throws(PATH_INVALID)},
      {"/bot.exe", false, false, throws(PATH_INVALID)},
      {"a\tb", false, false, throws(PATH_INVALID)},
      {"a\x1f", false, false, throws(PATH_INVALID)},
      {"a\x7f", false, false, throws(PATH_INVALID)},
      {"a\xc3", false, false, throws(PATH_INVALID)},
      {"my bot/run me.exe", true, false, returns("my bot/run me.exe")},
      // Step 1 before step 3 and step 4.
      {"con/a:b", false, false, throws(PATH_INVALID)},
      {"a//b\t", false, false, throws(PATH_INVALID)},
      {repeat("a/", 120) + "x", false, false, throws(PATH_INVALID)},
      {"/a/../b", false, false, throws(PATH_INVALID)},
  });
  // Every non-string JSON kind is refused by step 1, with both flags left at their defaults.
  for (const json::Value& value : {json::Value(), json::Value(true), json::Value(7),
                                   json::Value(json::Array{}), json::Value(json::Object{})}) {
    EXPECT_EQ(run([&] { return _relative(value); }), throws(PATH_INVALID));
  }
}

TEST(RelativeRule, PartsMustBeWindowsNames) {
  // A part that is empty, "." or "..", or that ends in a dot or space, or that holds any of < > "
  // | ? *, is refused as NOT_WINDOWS. So is a part whose stem before the first dot is a device
  // name. A leading dot is fine, as "..a/.b" shows.
  check_relative({
      {"bin/", false, true, returns("bin")},
      {"bin/", false, false, throws(NOT_WINDOWS)},
      {"bin//", false, true, throws(NOT_WINDOWS)},
      {"a//b", false, false, throws(NOT_WINDOWS)},
      {"a/b/c.txt", false, false, returns("a/b/c.txt")},
      {".", false, false, throws(NOT_WINDOWS)},
      {"a/..", false, false, throws(NOT_WINDOWS)},
      {"a/../b", false, false, throws(NOT_WINDOWS)},
      {"./a", false, false, throws(NOT_WINDOWS)},
      {"data./a", false, false, throws(NOT_WINDOWS)},
      {"data /a", false, false, throws(NOT_WINDOWS)},
      {"a/file.", false, false, throws(NOT_WINDOWS)},
      {"..a/.b", false, false, returns("..a/.b")},
      {"a<b", false, false, throws(NOT_WINDOWS)},
      {"a>b", false, false, throws(NOT_WINDOWS)},
      {"a\"b", false, false, throws(NOT_WINDOWS)},
      {"a|b", false, false, throws(NOT_WINDOWS)},
      {"a?b", false, false, throws(NOT_WINDOWS)},
      {"a*b", false, false, throws(NOT_WINDOWS)},
      {"aux.txt", false, false, throws(NOT_WINDOWS)},
      {"Con", false, false, throws(NOT_WINDOWS)},
      {"LPT9.log", false, false, throws(NOT_WINDOWS)},
      {"data/aux.tar.gz", false, false, throws(NOT_WINDOWS)},
      {"nul/readme.txt", false, false, throws(NOT_WINDOWS)},
      {"com10.txt", false, false, returns("com10.txt")},
      {"lpt0", false, false, returns("lpt0")},
      {".con", false, false, returns(".con")},
      {"xcon", false, false, returns("xcon")},
      {"conin", false, false, returns("conin")},
      // Step 3 (Windows) before step 4 (executable).
      {"con.txt", true, false, throws(NOT_WINDOWS)},
      {"a/./b.exe", true, false, throws(NOT_WINDOWS)},
  });
}

TEST(RelativeRule, EveryDeviceNameIsRefusedInAnyLetterCase) {
  // Besides con, prn, aux, nul and the console names, com and lpt followed by a superscript one,
  // two or three count as devices. Other superscripts and subscripts do not, as the next test
  // shows.
  std::vector<std::string> devices = {"con",  "prn",  "aux",  "nul",  "conin$", "conout$",
                                      "com¹", "com²", "com³", "lpt¹", "lpt²",   "lpt³"};
  // com1 to com9 and lpt1 to lpt9. com0, lpt0 and two-digit numbers are left out and accepted
  // elsewhere.
  for (char digit = '1'; digit <= '9'; ++digit) {
    devices.push_back(std::string("com") + digit);
    devices.push_back(std::string("lpt") + digit);
  }
  for (const std::string& device : devices) {
    // The variants cover upper case, an extension, several dots, use as a directory part, and
    // ASCII spaces between the stem and the extension. The device check looks at the stem before
    // the first dot with trailing spaces removed.
    for (const std::string& part :
         {device, text::to_upper(device), text::to_upper(device) + ".txt", device + ".a.b",
          "dir/" + device + "/x", device + " .txt", text::to_upper(device) + "   .log"}) {
      SCOPED_TRACE(part);
      // Both flags are left at false, so step 3 alone decides the row.
      EXPECT_EQ(run([&] { return _relative(json::Value(part)); }), throws(NOT_WINDOWS));
    }
  }
}

TEST(RelativeRule, ConsoleAndSuperscriptDevicesAndStemSpaces) {
  // Only ASCII spaces at the end of the stem are stripped before the device comparison. A leading
  // space or a no-break space keeps the part from matching, and a tab is refused earlier by step 1
  // with PATH_INVALID.
  check_relative({
      {"conin$", false, false, throws(NOT_WINDOWS)},
      {"CONOUT$.txt", false, false, throws(NOT_WINDOWS)},
      {"com¹", false, false, throws(NOT_WINDOWS)},
      {"COM²", false, false, throws(NOT_WINDOWS)},
      {"lpt³.log", false, false, throws(NOT_WINDOWS)},
      {"nul .txt", false, false, throws(NOT_WINDOWS)},
      {"aux  .log", false, false, throws(NOT_WINDOWS)},
      {"bin/com1 .exe", true, false, throws(NOT_WINDOWS)},
      // A part that ends in a space is refused by its own rule, with the same sentence.
      {"nul ", false, false, throws(NOT_WINDOWS)},
      // Only spaces, only at the end of the stem.
      {" nul.txt", false, false, returns(" nul.txt")},
      {"nul\u00a0.txt", false, false, returns("nul\u00a0.txt")},
      {"nul\t.txt", false, false, throws(PATH_INVALID)},
      // Still not devices.
      {"com10.txt", false, false, returns("com10.txt")},
      {"lpt0", false, false, returns("lpt0")},
      {".con", false, false, returns(".con")},
      {"com¹0.txt", false, false, returns("com¹0.txt")},
      {"com⁴", false, false, returns("com⁴")},
      {"com₁", false, false, returns("com₁")},
      {"conin$x", false, false, returns("conin$x")},
      {"com1x .txt", false, false, returns("com1x .txt")},
  });
}

TEST(RelativeRule, ExecutableEnding) {
  // The ending is compared case-insensitively and must be exactly ".exe" on the whole path. A
  // directory path cannot be executable. The last two rows show the comparison still sees ".exe"
  // when an earlier character lower-cases to more than one.
  check_relative({
      {"bin/Bot.EXE", true, false, returns("bin/Bot.EXE")},
      {"bin/bot.exe", true, false, returns("bin/bot.exe")},
      {"bin/bot", true, false, throws(EXECUTABLE_INVALID)},
      {"bin/bot.ex", true, false, throws(EXECUTABLE_INVALID)},
      {"bin/bot.exe.txt", true, false, throws(EXECUTABLE_INVALID)},
      {"bin/", true, true, throws(EXECUTABLE_INVALID)},
      {"bin/bot", false, false, returns("bin/bot")},
      // "İ" lower-cases to two characters; the ending is still ".exe".
      {"BOT.EXE", true, false, returns("BOT.EXE")},
      {"\u0130.EXE", true, false, returns("\u0130.EXE")},
  });
}

// ---------------------------------------------------------------------------------------
// _text

TEST(TextRule, LengthBlankAndControls) {
  // The 100-code-point limit is counted before trimming: 1 + 99 + 1 = 101 is refused. Trimming
  // removes Unicode white space such as U+00A0 and U+3000, and a value that is blank after
  // trimming is refused. ASCII controls and DEL are refused anywhere, but NEL (U+0085) inside the
  // text is allowed.
  const std::vector<Row> rows = {
      {"100 code points", repeat("ç", 100), returns(repeat("ç", 100))},
      {"101 code points", repeat("ç", 101), throws(NAME_INVALID)},
      {"spaces around count", " " + repeat("a", 99) + " ", throws(NAME_INVALID)},
      {"spaces around are trimmed", "  Kestrun Sul  ", returns("Kestrun Sul")},
      {"inner spaces stay", "Kestrun  Sul", returns("Kestrun  Sul")},
      {"no-break spaces trimmed", "\u00a0Sul\u3000", returns("Sul")},
      {"empty", "", throws(NAME_INVALID)},
      {"spaces only", "    ", throws(NAME_INVALID)},
      {"other white space only", "\u00a0\u2028\u0085", throws(NAME_INVALID)},
      {"tab at the end", "Sul\t", throws(NAME_INVALID)},
      {"line feed inside", "Sul\nNorte", throws(NAME_INVALID)},
      {"unit separator", "Sul\x1f", throws(NAME_INVALID)},
      {"DEL", "Sul\x7f", throws(NAME_INVALID)},
      {"NEL is no control here", "Sul\u0085Norte", returns("Sul\u0085Norte")},
      {"invalid UTF-8", "Sul\xc0\xaf", throws(NAME_INVALID)},
      {"null", json::Value(), throws(NAME_INVALID)},
      {"number", json::Value(1), throws(NAME_INVALID)},
      {"object", json::Value(json::Object{}), throws(NAME_INVALID)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // The third argument is the field's label. With "Nome" the thrown sentence is NAME_INVALID,
    // which starts with that label.
    EXPECT_EQ(run([&] { return _text(row.value, 100, "Nome"); }), row.expected);
  }
  // With the label "Descrição" and a limit of 1500, the 1501-code-point value gets
  // DESCRIPTION_INVALID. This shows the message follows the label passed in.
  EXPECT_EQ(run([] { return _text(json::Value(repeat("ã", 1501)), 1500, "Descrição"); }),
            throws(DESCRIPTION_INVALID));
}

// ---------------------------------------------------------------------------------------
// _token and _email

TEST(TokenRule, PrintableWordOfAtMost8192Characters) {
  // The limit is 8192 code points whatever their byte length. The value may not be empty and may
  // contain no ASCII space, control or DEL. Punctuation such as . - _ ~ + / = is accepted, and
  // non-strings are refused.
  const std::vector<Row> rows = {
      {"8192", repeat("t", 8192), returns(repeat("t", 8192))},
      {"8192 code points", repeat("é", 8192), returns(repeat("é", 8192))},
      {"8193", repeat("t", 8193), throws(TOKEN_INVALID)},
      {"8193 code points", repeat("é", 8193), throws(TOKEN_INVALID)},
      {"empty", "", throws(TOKEN_INVALID)},
      {"inner space", "abc def", throws(TOKEN_INVALID)},
      {"final space", "abc ", throws(TOKEN_INVALID)},
      {"tab", "abc\t", throws(TOKEN_INVALID)},
      {"DEL", "abc\x7f", throws(TOKEN_INVALID)},
      {"NUL", std::string("ab\0c", 4), throws(TOKEN_INVALID)},
      {"symbols", "a.b-c_d~e+f/g=", returns("a.b-c_d~e+f/g=")},
      {"null", json::Value(), throws(TOKEN_INVALID)},
      {"integer", json::Value(12345), throws(TOKEN_INVALID)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(run([&] { return _token(row.value); }), row.expected);
  }
}

TEST(EmailRule, TrimmedAddressWithAnAt) {
  // 240 code points plus the 10 of "@x.example" make 250.
  const std::string address = repeat("ç", 240) + "@x.example";  // 250 code points
  // The 254-code-point limit counts the spaces around the address: 2 + 250 + 2 = 254 passes, 2 +
  // 250 + 3 = 255 fails. After trimming, the address needs an "@" and no ASCII space, tab or DEL
  // inside. A lone "@" passes, and letter case is kept.
  const std::vector<Row> rows = {
      {"plain", "ana@kestrun.example", returns("ana@kestrun.example")},
      {"254 with spaces around", "  " + address + "  ", returns(address)},
      {"255 with spaces around", "  " + address + "   ", throws(EMAIL_INVALID)},
      {"255, short address", repeat(" ", 252) + "a@b", throws(EMAIL_INVALID)},
      {"a lone at", "@", returns("@")},
      {"tab around", "\ta@b\t", returns("a@b")},
      {"tab inside", "a\t@b", throws(EMAIL_INVALID)},
      {"space inside", "a @b", throws(EMAIL_INVALID)},
      {"DEL inside", "a\x7f@b", throws(EMAIL_INVALID)},
      {"no-break space inside", "a\u00a0@b", returns("a\u00a0@b")},
      {"no at", "ana.kestrun.example", throws(EMAIL_INVALID)},
      {"empty", "", throws(EMAIL_INVALID)},
      {"white space only", " \t\u00a0 ", throws(EMAIL_INVALID)},
      {"letter case kept", " Ana@Kestrun.Example ", returns("Ana@Kestrun.Example")},
      {"null", json::Value(), throws(EMAIL_INVALID)},
      {"array", json::Value(json::Array{json::Value("a@b")}), throws(EMAIL_INVALID)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(run([&] { return _email(row.value); }), row.expected);
  }
}

// ---------------------------------------------------------------------------------------
// Patterns

TEST(Patterns, WholeValueAsciiMatches) {
  struct PatternRow {
    std::string value;
    // The expected results of matches_id_pattern, matches_version_pattern and matches_hash_pattern
    // for the same value.
    bool id, version, hash;
  };
  // 48 lower-case and 16 upper-case hex digits make 64 characters. The hash pattern accepts either
  // case but only exactly 64 characters.
  const std::string hex = repeat("0123456789abcdef", 3) + "0123456789ABCDEF";
  // The id pattern is a lower-case letter, then lower-case letters, digits or hyphens, 40 in all
  // at most. The version pattern is a letter or digit first, then letters, digits, ".", "_" or
  // "-", 64 at most. "a\n" fails all three, so a trailing newline does not slip past the
  // whole-value match.
  const std::vector<PatternRow> rows = {
      {"a", true, true, false},
      {"kestrun-sul-2", true, true, false},
      {"a" + repeat("b", 39), true, true, false},
      {"a" + repeat("b", 40), false, true, false},
      {"1abc", false, true, false},
      {"Abc", false, true, false},
      {"a_b", false, true, false},
      {"-a", false, false, false},
      {"é", false, false, false},
      {"", false, false, false},
      {"a\n", false, false, false},
      {"1.7.0-beta_2", false, true, false},
      {"V" + repeat("9", 63), false, true, false},
      {"V" + repeat("9", 64), false, false, false},
      {".1", false, false, false},
      {"_1", false, false, false},
      {"1+2", false, false, false},
      {"1 2", false, false, false},
      {hex, false, true, true},
      {hex.substr(1), false, true, false},
      {hex + "0", false, false, false},
      {hex.substr(1) + "g", false, true, false},
  };
  for (const PatternRow& row : rows) {
    SCOPED_TRACE(row.value);
    // All three patterns are checked on every value, so each row also pins down what the other two
    // patterns must refuse.
    EXPECT_EQ(matches_id_pattern(row.value), row.id);
    EXPECT_EQ(matches_version_pattern(row.value), row.version);
    EXPECT_EQ(matches_hash_pattern(row.value), row.hash);
  }
}

// ---------------------------------------------------------------------------------------
// _safe_extra and _check_extras

json::Value nest(json::Value inner, int levels) {
  // Wraps `inner` in `levels` single-element arrays; with levels 0 it returns `inner` unchanged.
  for (int i = 0; i < levels; ++i) {
    inner = json::Value(json::Array{std::move(inner)});
  }
  return inner;
}

// `count` copies of the integer 1, used for the 32-element limit.
json::Value array_of(std::size_t count) {
  return json::Value(json::Array(count, json::Value(1)));
}

json::Value object_of(std::size_t count) {
  json::Object object;
  for (std::size_t i = 0; i < count; ++i) {
    // The keys k0, k1 and so on are distinct, so the object really has `count` members.
    object.set("k" + std::to_string(i), json::Value(i % 2 == 0));
  }
  return json::Value(std::move(object));
}

json::Value object_with(std::string key, json::Value value) {
  json::Object object;
  object.set(std::move(key), std::move(value));
  return json::Value(std::move(object));
}

TEST(SafeExtra, ValuesDepthsAndLimits) {
  struct ExtraRow {
    std::string label;
    json::Value value;
    int depth;
    bool safe;
  };
  // `depth` is the level at which the value sits. Any value deeper than 3 is refused: nest(1, 3)
  // puts the number at depth 3 and passes, while nest(1, 4) puts it at 4 and fails. Strings may
  // hold tab and LF and even DEL, but not CR or other controls. Only strings starting exactly with
  // lower-case "http:" or "https:" are treated as addresses.
  const std::vector<ExtraRow> rows = {
      {"null", json::Value(), 0, true},
      {"true", json::Value(true), 0, true},
      {"false", json::Value(false), 3, true},
      {"integer", json::Value(std::int64_t{-9007199254740993}), 0, true},
      {"real", json::Value(1.5), 0, true},
      {"NaN", json::Value(NaN), 0, false},
      {"Infinity", json::Value(INF), 0, false},
      {"-Infinity", json::Value(-INF), 0, false},
      {"null beyond depth 3", json::Value(), 4, false},
      {"empty array beyond depth 3", json::Value(json::Array{}), 4, false},
      {"three arrays around a number", nest(json::Value(1), 3), 0, true},
      {"four arrays around a number", nest(json::Value(1), 4), 0, false},
      {"four arrays, innermost empty", nest(json::Value(json::Array{}), 3), 0, true},
      {"five arrays, innermost empty", nest(json::Value(json::Array{}), 4), 0, false},
      {"two arrays at depth 1", nest(json::Value(1), 2), 1, true},
      {"two arrays at depth 2", nest(json::Value(1), 2), 2, false},
      {"objects three deep", object_with("a", object_with("b", object_with("c", 1))), 0, true},
      {"objects four deep",
       object_with("a", object_with("b", object_with("c", object_with("d", 1)))), 0, false},
      // Strings.
      {"4096 code points", json::Value(repeat("ç", 4096)), 0, true},
      {"4097 code points", json::Value(repeat("ç", 4097)), 0, false},
      {"tab and line feed", json::Value("a\tb\nc"), 0, true},
      {"carriage return", json::Value("a\r\nb"), 0, false},
      {"NUL", json::Value(std::string("a\0b", 3)), 0, false},
      {"unit separator", json::Value("a\x1f"), 0, false},
      {"DEL", json::Value("a\x7f"), 0, true},
      {"invalid UTF-8", json::Value("a\xed\xa0\x80"), 0, false},
      {"http: on the service host", json::Value("http://" + HOST + "/x"), 0, false},
      {"bare http:", json::Value("http:"), 0, false},
      {"https: on the service host", json::Value(on_origin("/kestrun/x")), 0, true},
      {"https: origin without path", json::Value(on_origin("")), 0, false},
      {"https: elsewhere", json::Value("https://other.example/x"), 0, false},
      {"https: with a space", json::Value(on_origin("/a b")), 0, false},
      {"upper-case prefix is text", json::Value("HTTP://other.example/"), 0, true},
      {"Https: is text", json::Value("Https://other.example/"), 0, true},
      {"prefix later in the text", json::Value("see http://other.example/"), 0, true},
      {"httpx", json::Value("httpx://other"), 0, true},
      // Containers.
      {"32 elements", array_of(32), 0, true},
      {"33 elements", array_of(33), 0, false},
      {"32 members", object_of(32), 0, true},
      {"33 members", object_of(33), 0, false},
      {"NaN inside an array", json::Value(json::Array{json::Value(1), json::Value(NaN)}), 0, false},
      {"key of 64 code points", object_with(repeat("ç", 64), 1), 0, true},
      {"key of 65 code points", object_with(repeat("ç", 65), 1), 0, false},
      {"forbidden key", object_with("env", 1), 0, false},
      {"forbidden key, other case", object_with("Launch_Command", 1), 0, false},
      {"forbidden key by full folding", object_with("\u017fhell", 1), 0, false},  // long s
      {"forbidden key nested", object_with("a", object_with("ARGS", json::Value())), 0, false},
      {"forbidden key inside an array", json::Value(json::Array{object_with("script", "x")}), 0,
       false},
      {"forbidden word as a value", object_with("a", "command"), 0, true},
      {"near miss key", object_with("envs", 1), 0, true},
  };
  for (const ExtraRow& row : rows) {
    SCOPED_TRACE(row.label);
    // _safe_extra returns a verdict instead of throwing, so the rows compare booleans.
    EXPECT_EQ(_safe_extra(row.value, row.depth), row.safe);
  }
}

TEST(SafeExtra, IntegerTooLargeForADoubleIsNeverAdmitted) {
  // The reader makes it an infinity, which the number rule refuses.
  for (const std::string& number : {"1" + std::string(400, '0'), std::string("1e400")}) {
    SCOPED_TRACE(number);
    const json::Value document = json::parse("{\"x\": " + number + "}");
    EXPECT_EQ(run([&] {
                // _check_extras returns nothing, so the lambda returns an empty string to fit run.
                // Success would show up as returns("").
                _check_extras(document.as_object(), {});
                return std::string();
              }),
              throws(EXTENSION_REFUSED));
  }
}

TEST(CheckExtras, KnownMembersPassExtensionsAreJudged) {
  // Known names are matched case-sensitively, and their values are skipped entirely, even NaN or a
  // forbidden nested key.
  const std::unordered_set<std::string> known = {"id", "name", "env"};
  struct ExtrasRow {
    std::string label;
    json::Object object;
    bool admitted;
  };
  json::Object many;
  for (int i = 0; i < 100; ++i) {
    // 100 top-level keys of 101 to 102 characters are admitted, so the 32-member and 64-code-point
    // limits apply only inside extension values.
    many.set(repeat("x", 100) + std::to_string(i), json::Value(i));
  }
  // An extension is any top-level key not in `known`, and its value is judged as by _safe_extra. A
  // forbidden key is refused in any letter case or by full case folding, even when nested.
  const std::vector<ExtrasRow> rows = {
      {"known members whatever their value",
       json::Object{{"id", json::Value(NaN)}, {"env", object_with("shell", 1)}}, true},
      {"harmless extension", json::Object{{"id", json::Value("a")}, {"note", json::Value("x")}},
       true},
      {"many long top-level keys", many, true},
      {"known key in other letter case is an extension", json::Object{{"ID", json::Value(NaN)}},
       false},
      {"known key in other letter case, harmless", json::Object{{"Name", json::Value(1)}}, true},
      {"forbidden key", json::Object{{"command", json::Value(1)}}, false},
      {"forbidden key in upper case", json::Object{{"ENVIRONMENT", json::Value()}}, false},
      {"forbidden key by full folding", json::Object{{"\u017fcript", json::Value(1)}}, false},
      {"forbidden key nested", json::Object{{"extra", object_with("Shell", "bash")}}, false},
      {"NaN extension", json::Object{{"x", json::Value(NaN)}}, false},
      {"infinite extension", json::Object{{"x", json::Value(-INF)}}, false},
      {"carriage return", json::Object{{"x", json::Value("a\rb")}}, false},
      {"http address", json::Object{{"x", json::Value("http://" + HOST + "/")}}, false},
      {"service address", json::Object{{"x", json::Value(on_origin("/a"))}}, true},
      {"too deep", json::Object{{"x", nest(json::Value(1), 4)}}, false},
      {"33 elements", json::Object{{"x", array_of(33)}}, false},
      {"33 members", json::Object{{"x", object_of(33)}}, false},
      {"nested key of 65", json::Object{{"x", object_with(repeat("k", 65), 1)}}, false},
  };
  for (const ExtrasRow& row : rows) {
    SCOPED_TRACE(row.label);
    if (row.admitted) {
      // Admitted rows only need to not throw; there is no return value to compare.
      EXPECT_NO_THROW(_check_extras(row.object, known));
    } else {
      EXPECT_EQ(run([&] {
                  _check_extras(row.object, known);
                  return std::string();
                }),
                throws(EXTENSION_REFUSED));
    }
  }
}

TEST(CheckExtras, ReadsDocumentsFromTheReader) {
  // NaN in a known member is left to that member's own rule; NaN in an extension is refused.
  const json::Value document = json::parse(R"({"version": NaN, "build": 12})");
  // "version" is known, so its NaN is not judged here.
  EXPECT_NO_THROW(_check_extras(document.as_object(), {"version"}));
  const json::Value extension = json::parse(R"({"version": "1", "note": [1, Infinity]})");
  // Only the exception type is checked here; the sentence is checked in the tests above.
  EXPECT_THROW(_check_extras(extension.as_object(), {"version"}), LauncherError);
}

// ---------------------------------------------------------------------------------------
// Product

struct Fields {
  // The defaults form one valid product, and each test changes only the fields it exercises.
  json::Value id = "kestrun-sul";
  json::Value name = "Kestrun Sul";
  json::Value description = "Servidor do sul.";
  json::Value page_url = json::Value(on_origin("/kestrun/sul"));
  json::Value manifest_url = json::Value(on_origin("/kestrun/sul/manifest.json"));
  json::Value executable = "bot/KestrunBot.exe";
  // Null means no client executable, and the product then reports nullopt.
  json::Value client_executable = json::Value();

  Product make() const {
    // The seven values go to make_product in this order.
    return make_product(id, name, description, page_url, manifest_url, executable,
                        client_executable);
  }
};

Outcome outcome_of(const Fields& fields) {
  // The id is returned on success, so a valid row expects returns() with the id.
  return run([&] { return fields.make().id(); });
}

TEST(ProductRecord, IdRule) {
  // The id must match the id pattern and must not be a device name. com10 is not a device and
  // passes.
  const std::vector<std::pair<json::Value, bool>> rows = {
      {"a", true},
      {"a" + repeat("-", 39), true},
      {"a" + repeat("1", 40), false},
      {"1abc", false},
      {"Kestrun", false},
      {"kestrun_sul", false},
      {"", false},
      {"nul", false},
      {"con", false},
      {"com1", false},
      {"lpt9", false},
      {"com10", true},
      {"kestrun sul", false},
      {json::Value(), false},
      {json::Value(7), false},
  };
  for (const auto& [id, valid] : rows) {
    SCOPED_TRACE(id.is_string() ? id.as_string() : "(not a string)");
    Fields fields;
    fields.id = id;
    // The conditional evaluates id.as_string() only when `valid` is true, and every valid row
    // holds a string.
    EXPECT_EQ(outcome_of(fields), valid ? returns(id.as_string()) : throws(ID_INVALID));
  }
}

TEST(ProductRecord, FieldRulesAndTheirMessages) {
  struct ProductRow {
    std::string label;
    Fields fields;
    Outcome expected;
  };
  // Copies the defaults and applies one change, so every row differs from a valid product in just
  // the fields its lambda sets.
  auto with = [](auto change) {
    Fields fields;
    change(fields);
    return fields;
  };
  // The page address has no suffix test, while the manifest must end in ".json". The client, when
  // not null, follows the executable path rules. It must also differ from the executable after
  // full case folding, so "straße" and "STRASSE" count as equal.
  const std::vector<ProductRow> rows = {
      {"valid", Fields{}, returns("kestrun-sul")},
      {"name of 100 code points", with([](Fields& f) { f.name = repeat("ç", 100); }),
       returns("kestrun-sul")},
      {"name of 101 code points", with([](Fields& f) { f.name = repeat("ç", 101); }),
       throws(NAME_INVALID)},
      {"name of spaces", with([](Fields& f) { f.name = "   "; }), throws(NAME_INVALID)},
      {"description of 1500", with([](Fields& f) { f.description = repeat("ã", 1500); }),
       returns("kestrun-sul")},
      {"description of 1501", with([](Fields& f) { f.description = repeat("ã", 1501); }),
       throws(DESCRIPTION_INVALID)},
      {"page elsewhere", with([](Fields& f) { f.page_url = "https://other.example/"; }),
       throws(HTTPS_REFUSED)},
      {"page with a space", with([](Fields& f) { f.page_url = on_origin("/a b"); }),
       throws(URL_INVALID)},
      {"page without suffix test", with([](Fields& f) { f.page_url = on_origin("/page.html"); }),
       returns("kestrun-sul")},
      {"manifest not .json", with([](Fields& f) { f.manifest_url = on_origin("/m.zip"); }),
       throws(HTTPS_REFUSED)},
      {"manifest .JSON with query",
       with([](Fields& f) { f.manifest_url = on_origin("/M.JSON?v=1"); }), returns("kestrun-sul")},
      {"executable not .exe", with([](Fields& f) { f.executable = "bot/run.sh"; }),
       throws(EXECUTABLE_INVALID)},
      {"executable absolute", with([](Fields& f) { f.executable = "/bot.exe"; }),
       throws(PATH_INVALID)},
      {"executable missing", with([](Fields& f) { f.executable = json::Value(); }),
       throws(PATH_INVALID)},
      {"client distinct", with([](Fields& f) { f.client_executable = "client/Game.exe"; }),
       returns("kestrun-sul")},
      {"client empty", with([](Fields& f) { f.client_executable = ""; }), throws(PATH_INVALID)},
      {"client a number", with([](Fields& f) { f.client_executable = 1; }), throws(PATH_INVALID)},
      {"client not .exe", with([](Fields& f) { f.client_executable = "client/game"; }),
       throws(EXECUTABLE_INVALID)},
      {"client device", with([](Fields& f) { f.client_executable = "con.exe"; }),
       throws(NOT_WINDOWS)},
      {"client equal apart from case",
       with([](Fields& f) { f.client_executable = "BOT/kestrunbot.EXE"; }), throws(NOT_DISTINCT)},
      {"client equal by full folding", with([](Fields& f) {
         f.executable = "stra\u00dfe.exe";
         f.client_executable = "STRASSE.exe";
       }),
       throws(NOT_DISTINCT)},
  };
  for (const ProductRow& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(outcome_of(row.fields), row.expected);
  }
}

TEST(ProductRecord, FirstFailingFieldDecides) {
  // This is the same builder as in the test above.
  auto with = [](auto change) {
    Fields fields;
    change(fields);
    return fields;
  };
  // Each row breaks two fields that are neighbours in the checking order. The expected sentence is
  // always the earlier field's: id, name, description, page address, manifest address, executable,
  // client, then distinctness.
  const std::vector<std::pair<Fields, std::string>> rows = {
      {with([](Fields& f) {
         f.id = "Bad";
         f.name = "";
       }),
       ID_INVALID},
      {with([](Fields& f) {
         f.name = "";
         f.description = "";
       }),
       NAME_INVALID},
      {with([](Fields& f) {
         f.description = "";
         f.page_url = "x";
       }),
       DESCRIPTION_INVALID},
      {with([](Fields& f) {
         f.page_url = "https://other.example/";
         f.manifest_url = "";
       }),
       HTTPS_REFUSED},
      {with([](Fields& f) {
         f.page_url = "";
         f.manifest_url = "https://other.example/";
       }),
       URL_INVALID},
      {with([](Fields& f) {
         f.manifest_url = on_origin("/m.zip");
         f.executable = "";
       }),
       HTTPS_REFUSED},
      {with([](Fields& f) {
         f.executable = "bot.sh";
         f.client_executable = "";
       }),
       EXECUTABLE_INVALID},
      {with([](Fields& f) {
         f.executable = "bot.exe";
         // The trailing slash fails the Windows-name check, so this row shows the client's own
         // rules run before the distinctness check.
         f.client_executable = "BOT.exe/";
       }),
       NOT_WINDOWS},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // The row index and expected sentence appear in the trace, since Fields has no printer.
    SCOPED_TRACE("row " + std::to_string(i) + ": " + rows[i].second);
    EXPECT_EQ(outcome_of(rows[i].first), throws(rows[i].second));
  }
}

TEST(ProductRecord, StoresTheFieldsExactlyAsPassed) {
  // The values passed are padded and mixed in case; the expectations below must get them back
  // unchanged.
  Fields fields;
  fields.name = "  Kestrun Sul\u00a0";
  fields.description = "\u2003Servidor do sul. ";
  fields.page_url = "HTTPS://" + HOST + ":0443/Sul?x=1#";
  fields.manifest_url = on_origin("/Sul/Manifest.JSON");
  fields.executable = "Bot/KestrunBot.EXE";
  fields.client_executable = "Client/Game.exe";
  const Product product = fields.make();
  EXPECT_EQ(product.id(), "kestrun-sul");
  // The stored name keeps the spaces that _text trims from its return value, so the product stores
  // the passed values rather than the trimmed ones.
  EXPECT_EQ(product.name(), "  Kestrun Sul\u00a0");
  EXPECT_EQ(product.description(), "\u2003Servidor do sul. ");
  EXPECT_EQ(product.page_url(), "HTTPS://" + HOST + ":0443/Sul?x=1#");
  EXPECT_EQ(product.manifest_url(), on_origin("/Sul/Manifest.JSON"));
  EXPECT_EQ(product.executable(), "Bot/KestrunBot.EXE");
  EXPECT_EQ(product.client_executable(), std::optional<std::string>("Client/Game.exe"));

  // A null client_executable gives nullopt, not an empty string.
  EXPECT_EQ(Fields{}.make().client_executable(), std::nullopt);
}

}  // namespace
}  // namespace kestrun_unified::service
