/*
 * Tests how manifest_from_document accepts or refuses a manifest document, and how _manifest
 * fetches one. Each case builds JSON text from Members with document_text, parses it, and verdict
 * reduces the outcome to "" or the exact refusal sentence. Most tests are tables of rows, and
 * SCOPED_TRACE names the row that fails. The ManifestFetch fixture points a product's manifest
 * address at a path on the fixture service, so requests and answers can be inspected.
 */
#include "kestrun_unified/install/manifest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrun_unified/service/validation.h"
#include "tests/kestrun_unified/service/service_fixture.h"

namespace kestrun_unified::install {
namespace {

using kestrun_kit::json_response;

// 64 lowercase hex digits; UPPER_HASH holds the same digits in capitals, and the record test
// expects them stored lowercased.
const std::string HASH = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string UPPER_HASH = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
const std::string ADDRESS = "https://kestrun.example/pacotes/bot-1.2.3.zip";
// Refusal sentences are compared character for character with what(), so they must match the
// library's wording exactly.
const std::string ORIGIN_MESSAGE = "O endereço deve usar HTTPS no domínio kestrun.example.";
const std::string ADDRESS_MESSAGE = "Endereço de atualização inválido.";
const std::string EXTENSION_MESSAGE = "Extensão de catálogo ou manifesto não suportada.";
// These are copied into std::string so they compare directly with verdict results and fit in Row
// tables.
const std::string INVALID = std::string(INVALID_MANIFEST);
const std::string DIVERGING = std::string(DIVERGING_SIZES);

// A manifest document from its members, written as JSON text ("" leaves a member out).
struct Members {
  // Each value is JSON text, not a plain value: "1000" is a number and "\"1000\"" a string. The
  // defaults together form an accepted manifest.
  std::string version = R"("1.2.3")";
  std::string sha256 = "\"" + HASH + "\"";
  std::string size = "1000";
  // Empty by default, so size_bytes is left out unless a row sets it.
  std::string size_bytes;
  std::string download = "\"" + ADDRESS + "\"";
  std::string more;  // further members, written as is
};

// The default Members give {"version": "1.2.3", "sha256": "…", "size": 1000, "download": "…"}.
std::string document_text(const Members& m) {
  std::string text = "{";
  const auto add = [&](const char* key, const std::string& value) {
    if (value.empty()) {
      return;
    }
    // A size above 1 means something already follows "{", so a separator is needed.
    if (text.size() > 1) {
      text += ", ";
    }
    text += std::string("\"") + key + "\": " + value;
  };
  add("version", m.version);
  add("sha256", m.sha256);
  add("size", m.size);
  add("size_bytes", m.size_bytes);
  add("download", m.download);
  // more is appended raw, so it can hold several members or tokens like NaN. Those rows work only
  // because json::parse accepts NaN, since parse sits outside the try.
  if (!m.more.empty()) {
    text += (text.size() > 1 ? ", " : "") + m.more;
  }
  return text + "}";
}

// The sentence `manifest_from_document` refuses the document with, or "" when it accepts it.
std::string verdict(const Members& members, Manifest* accepted = nullptr) {
  // A parse failure here is not turned into a verdict; it surfaces as a test error.
  const json::Value document = json::parse(document_text(members));
  try {
    Manifest manifest = manifest_from_document(document.as_object());
    // The record is written only on acceptance, so a caller's placeholder stays as it was on
    // refusal.
    if (accepted != nullptr) {
      *accepted = manifest;
    }
    return "";
  } catch (const LauncherError& error) {
    return error.what();
  }
}

// A size must be a JSON integer from 1 to 536870912 (2^29); reals, strings and booleans are
// refused even when integral. When size_bytes appears beside size they must agree by value, so
// 100.0 may stand beside 100 although 100.0 alone is refused. A null size is refused outright,
// while a null size_bytes counts as diverging.
TEST(ManifestRules, SizeMembers) {
  struct Row {
    const char* name;
    std::string size;
    std::string size_bytes;
    std::string expected;
    // Checked only for accepted rows; refused rows leave it at 0.
    std::int64_t accepted_size = 0;
  };
  const std::vector<Row> rows = {
      {"size alone", "1000", "", "", 1000},
      {"size_bytes alone", "", "4096", "", 4096},
      {"no size at all", "", "", INVALID},
      {"null size wins over a valid size_bytes", "null", "100", INVALID},
      {"largest size", "536870912", "", "", 536870912},
      {"one byte more", "536870913", "", INVALID},
      {"zero", "0", "", INVALID},
      {"smallest", "1", "", "", 1},
      {"negative", "-5", "", INVALID},
      {"fraction", "100.5", "", INVALID},
      {"integral real", "100.0", "", INVALID},
      {"exponent", "1e3", "", INVALID},
      {"boolean", "true", "", INVALID},
      {"string of digits", "\"100\"", "", INVALID},
      {"beyond 64 bits", "123456789012345678901234567890", "", INVALID},
      {"size_bytes out of range", "", "536870913", INVALID},
      {"size_bytes as a string", "", "\"100\"", INVALID},
      {"equal sizes", "100", "100", "", 100},
      {"equal by value", "100", "100.0", "", 100},
      {"different sizes", "100", "101", DIVERGING},
      {"string beside the integer", "100", "\"100\"", DIVERGING},
      {"null size_bytes beside a size", "100", "null", DIVERGING},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Members members;
    members.size = row.size;
    members.size_bytes = row.size_bytes;
    // A placeholder record, overwritten only when verdict accepts.
    Manifest manifest("", "", "", 0);
    EXPECT_EQ(verdict(members, &manifest), row.expected);
    if (row.expected.empty()) {
      EXPECT_EQ(manifest.size(), row.accepted_size);
    }
  }
}

// The version is a string of at most 64 characters, without spaces, not starting with a dot. The
// digest is 64 hex digits. The download must be an HTTPS address on kestrun.example whose path
// ends in .zip in any case, with the query ignored. A missing or non-string download gives
// ADDRESS_MESSAGE; a wrong scheme, host or suffix gives ORIGIN_MESSAGE.
TEST(ManifestRules, VersionHashAndAddress) {
  struct Row {
    const char* name;
    Members members;
    std::string expected;
  };
  // Starts from the accepted defaults and applies one change, so each row differs from a valid
  // document in one member only.
  const auto with = [](auto change) {
    Members members;
    change(members);
    return members;
  };
  const std::vector<Row> rows = {
      {"missing version", with([](Members& m) { m.version = ""; }), INVALID},
      {"version with a space", with([](Members& m) { m.version = R"("1.2 3")"; }), INVALID},
      {"version starting with a dot", with([](Members& m) { m.version = R"(".1")"; }), INVALID},
      {"numeric version", with([](Members& m) { m.version = "1"; }), INVALID},
      {"longest version", with([](Members& m) { m.version = "\"" + std::string(64, 'v') + "\""; }),
       ""},
      {"version one character too long",
       with([](Members& m) { m.version = "\"" + std::string(65, 'v') + "\""; }), INVALID},
      {"short digest", with([](Members& m) { m.sha256 = "\"" + HASH.substr(1) + "\""; }), INVALID},
      {"digest with a non-hex digit",
       with([](Members& m) { m.sha256 = "\"" + HASH.substr(1) + "g\""; }), INVALID},
      {"missing digest", with([](Members& m) { m.sha256 = ""; }), INVALID},
      {"missing download", with([](Members& m) { m.download = ""; }), ADDRESS_MESSAGE},
      {"numeric download", with([](Members& m) { m.download = "7"; }), ADDRESS_MESSAGE},
      {"capital suffix",
       with([](Members& m) { m.download = R"("https://kestrun.example/p/BOT.ZIP")"; }), ""},
      {"query after the suffix",
       with([](Members& m) { m.download = R"("https://kestrun.example/p/bot.zip?v=2")"; }), ""},
      {"suffix only in the query",
       with([](Members& m) { m.download = R"("https://kestrun.example/p/bot?f=.zip")"; }),
       ORIGIN_MESSAGE},
      {"another host",
       with([](Members& m) { m.download = R"("https://elsewhere.example/bot.zip")"; }),
       ORIGIN_MESSAGE},
      {"plain http", with([](Members& m) { m.download = R"("http://kestrun.example/bot.zip")"; }),
       ORIGIN_MESSAGE},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(verdict(row.members), row.expected);
  }
}

// "notes" is accepted whatever its depth, length or keys. Any other unknown member is refused if
// it holds a forbidden key at any depth, matched regardless of letter case, or a NaN.
TEST(ManifestRules, ExtensionMembers) {
  struct Row {
    const char* name;
    std::string more;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"notes deeply nested",
       R"("notes": {"a": {"b": {"c": {"d": {"e": {"f": {"g": [[[[["fundo"]]]]]}}}}}}})", ""},
      {"notes holding a forbidden key", R"("notes": {"command": "rm -rf /"})", ""},
      {"long notes", "\"notes\": \"" + std::string(100000, 'n') + "\"", ""},
      {"a harmless extension", R"("channel": "estável")", ""},
      {"a forbidden key", R"("command": "x")", EXTENSION_MESSAGE},
      {"a forbidden key in capitals", R"("Post_Install": "x")", EXTENSION_MESSAGE},
      {"an extension holding a forbidden key", R"("meta": {"ENV": {}})", EXTENSION_MESSAGE},
      {"NaN in an extension", R"("meta": NaN)", EXTENSION_MESSAGE},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Members members;
    members.more = row.more;
    EXPECT_EQ(verdict(members), row.expected);
  }
}

// Known members match only with exact letter case.
TEST(ManifestRules, MembersMatchWithTheirLetterCase) {
  // "Size" is an extension like any other; the real size is then missing.
  Members members;
  members.size = "";
  members.more = R"("Size": 1000)";
  EXPECT_EQ(verdict(members), INVALID);
  // A known member holding NaN fails by that member's rule, not the extension rule.
  members.size = "NaN";
  members.more = "";
  EXPECT_EQ(verdict(members), INVALID);
}

// Each row breaks two rules, and the error shows which check runs first. Version is checked before
// sizes, sizes before the address, and extensions before the version.
TEST(ManifestRules, TheFirstFailedStepDecides) {
  struct Row {
    const char* name;
    Members members;
    std::string expected;
  };
  Members bad_version_and_sizes;
  // An empty string, not an absent member, so the version rule rather than presence decides.
  bad_version_and_sizes.version = R"("")";
  bad_version_and_sizes.size_bytes = "7";
  Members sizes_and_address;
  sizes_and_address.size_bytes = "7";
  sizes_and_address.download = R"("https://elsewhere.example/bot.zip")";
  Members extension_and_version;
  extension_and_version.version = "";
  extension_and_version.more = R"("shell": 1)";
  for (const Row& row : std::vector<Row>{
           {"version and sizes", bad_version_and_sizes, INVALID},
           {"sizes and address", sizes_and_address, DIVERGING},
           {"extension and version", extension_and_version, EXTENSION_MESSAGE},
       }) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(verdict(row.members), row.expected);
  }
}

// Version and download are kept exactly as published, including letter case and query; only the
// digest is lowercased.
TEST(ManifestRules, RecordHoldsThePublishedValues) {
  Members members;
  members.sha256 = "\"" + UPPER_HASH + "\"";
  members.version = R"("2.0.1-beta_3")";
  members.download = R"("https://kestrun.example/p/Bot.ZIP?x=1")";
  Manifest manifest("", "", "", 0);
  ASSERT_EQ(verdict(members, &manifest), "");
  EXPECT_EQ(manifest.version(), "2.0.1-beta_3");
  EXPECT_EQ(manifest.download(), "https://kestrun.example/p/Bot.ZIP?x=1");
  EXPECT_EQ(manifest.sha256(), HASH);
  EXPECT_EQ(manifest.size(), 1000);
}

class ManifestFetch : public service::testing::ServiceFixture {
 protected:
  // The path becomes the product's manifest address on the fixture service, and _manifest requests
  // exactly that address.
  Product product(const std::string& path) const {
    return service::make_product(json::Value("corvane"), json::Value("Corvane"),
                                 json::Value("Servidor"), json::Value(url("/corvane")),
                                 json::Value(url(path)), json::Value("bot.exe"));
  }
};

TEST_F(ManifestFetch, FetchesOnceWithoutTokenAndValidates) {
  service_.answer("GET", "/m/corvane.json", json_response(document_text(Members{})));

  const Manifest manifest = _manifest(client_, product("/m/corvane.json"));

  // Compares the whole record, including the size taken from the default "size" member.
  EXPECT_EQ(manifest, Manifest("1.2.3", ADDRESS, HASH, 1000));
  const auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/m/corvane.json");
  // The manifest request must carry no Authorization header.
  EXPECT_FALSE(requests[0].header("Authorization"));

  // Nothing is cached: the next call asks again and sees the new document.
  Members next;
  next.version = R"("1.2.4")";
  // The new answer replaces the old one for this path, so a changed version proves the second call
  // went to the service.
  service_.answer("GET", "/m/corvane.json", json_response(document_text(next)));
  EXPECT_EQ(_manifest(client_, product("/m/corvane.json")).version(), "1.2.4");
  EXPECT_EQ(service_.requests().size(), 2u);
}

// Errors from the request layer keep their own sentences; only a well-formed JSON object reaches
// the manifest rules.
TEST_F(ManifestFetch, RequestFailuresPassThrough) {
  struct Row {
    const char* name;
    kestrun_kit::Response response;
    std::string expected;
  };
  for (const Row& row : std::vector<Row>{
           {"missing document", json_response("{}", 404), "O servidor não concluiu a solicitação."},
           {"not an object", json_response("[1, 2]"), "Resposta inválida do servidor."},
           {"not JSON", json_response("versão"), "Resposta inválida do servidor."},
           {"too large", json_response(std::string(262145, ' ') + "{}"),
            "Resposta do servidor excede o limite permitido."},
           {"invalid manifest", json_response(R"({"version": "1"})"), INVALID},
       }) {
    SCOPED_TRACE(row.name);
    service_.answer("GET", "/m/corvane.json", row.response);
    // failure_of yields the sentence the call fails with.
    EXPECT_EQ(failure_of([&] { _manifest(client_, product("/m/corvane.json")); }), row.expected);
  }
}

}  // namespace
}  // namespace kestrun_unified::install
