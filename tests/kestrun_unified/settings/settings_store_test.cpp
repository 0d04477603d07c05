// The settings store on real files, one LOCAL_ROOT per case: the written histories byte for
// byte, the load rules, the legacy import, links on the way, and failing disks.
#include "kestrun_unified/settings/settings_store.h"

#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "kestrun_unified/settings/base64.h"
#include "kestrun_unified/settings/paths.h"
#include "kestrun_unified/settings/safe_json.h"
#include "settings_test_support.h"
#include "tests/support/environment.h"

namespace kestrun_unified::settings {
namespace {

namespace fs = std::filesystem;
using testing::entries;
using testing::FailingFileOps;
using testing::FailingStep;
using testing::FakeProtection;
using testing::launcher_error_of;
using testing::native_lines;
using testing::read_bytes;
using testing::TempFolder;
using testing::write_bytes;
using unified_launcher::Settings;

// Expected refusal messages, compared byte for byte with the text that launcher_error_of returns,
// so the accented characters must stay exactly as the store writes them.
constexpr std::string_view TOKEN_INVALID = "Sessão inválida. Entre novamente.";
constexpr std::string_view EMAIL_INVALID = "Informe um e-mail válido.";

// Concatenates `character` count times; the tests pass multi-byte characters, so repeat("é", 250)
// is 500 bytes but 250 characters, which is how the character-counted limits are probed.
std::string repeat(std::string_view character, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    out += character;
  }
  return out;
}

// The sealed token that FakeProtection gives for `token`.
std::string sealed(std::string_view token) {
  // The store is expected to write the sealed bytes as Base64 under access_token_protected, so
  // encoding the fake's bytes gives the exact text a written file must hold.
  return base64_encode(FakeProtection::sealed_bytes(token));
}

// remember is compared as an engaged optional, so every load checked here must set it, false
// included.
void expect_settings(const Settings& settings, std::string_view email, std::string_view server,
                     bool remember, std::string_view token) {
  EXPECT_EQ(settings.email, email);
  EXPECT_EQ(settings.server, server);
  EXPECT_EQ(settings.remember, std::optional<bool>(remember));
  EXPECT_EQ(settings.access_token, token);
}

// Members initialize in declaration order: temp_, protection_ and local_root_ must stay above
// store_, which is built from them.
class Store : public ::testing::Test {
 protected:
  void write_settings(std::string_view bytes) const { write_bytes(store_.settings_file(), bytes); }
  void write_legacy(std::string_view bytes) const { write_bytes(store_.legacy_file(), bytes); }
  std::string settings_bytes() const { return read_bytes(store_.settings_file()); }
  void save(bool remember, const std::string& token = "tok-1") const {
    store_.save_settings("  ana@exemplo.com ", token, "nexus-2", remember);
  }

  TempFolder temp_;
  FakeProtection protection_;
  // A subfolder that does not exist yet, so tests can check whether an operation creates it.
  const fs::path local_root_ = temp_ / "Local";
  const SettingsStore store_{local_root_, platform::native_file_ops(), protection_};
};

// The settings live two levels below the local root, while the legacy file sits in a separate
// Kestrun folder outside USER_ROOT; later tests rely on removing USER_ROOT leaving the legacy file
// in place.
TEST_F(Store, NamesItsFilesUnderTheLocalRoot) {
  EXPECT_EQ(store_.user_root(), local_root_ / "Ferrowick" / "KestrunSuite");
  EXPECT_EQ(store_.settings_file(), local_root_ / "Ferrowick" / "KestrunSuite" / "settings.json");
  EXPECT_EQ(store_.legacy_file(), local_root_ / "Kestrun" / "integrate-launcher.json");
}

// Keys already in the file keep their places and new ones are appended in the order the store adds
// them. In the last row the clear leaves server, remember and legacy_import_disabled, so the next
// save appends email and access_token_protected after them rather than at the front.
TEST_F(Store, WritesEachHistoryInItsKeyOrder) {
  enum class Op { save_remembered, save_forgotten, clear };
  // The fake seals the same token to the same bytes, so one expected value serves every row that
  // seals "tok-1".
  const std::string s = sealed("tok-1");
  const struct {
    const char* name;
    std::vector<Op> ops;
    std::string expected;
  } rows[] = {
      {"first save, remember set",
       {Op::save_remembered},
       "{\n"
       "  \"email\": \"ana@exemplo.com\",\n"
       "  \"server\": \"nexus-2\",\n"
       "  \"remember\": true,\n"
       "  \"legacy_import_disabled\": true,\n"
       "  \"access_token_protected\": \"" +
           s +
           "\"\n"
           "}\n"},
      {"first save, remember not set",
       {Op::save_forgotten},
       "{\n"
       "  \"email\": \"ana@exemplo.com\",\n"
       "  \"server\": \"nexus-2\",\n"
       "  \"remember\": false,\n"
       "  \"legacy_import_disabled\": true\n"
       "}\n"},
      {"clear without a settings file",
       {Op::clear},
       "{\n"
       "  \"remember\": false,\n"
       "  \"legacy_import_disabled\": true\n"
       "}\n"},
      {"first save, then clear",
       {Op::save_remembered, Op::clear},
       "{\n"
       "  \"server\": \"nexus-2\",\n"
       "  \"remember\": false,\n"
       "  \"legacy_import_disabled\": true\n"
       "}\n"},
      {"first save, clear, save with remember set",
       {Op::save_forgotten, Op::clear, Op::save_remembered},
       "{\n"
       "  \"server\": \"nexus-2\",\n"
       "  \"remember\": true,\n"
       "  \"legacy_import_disabled\": true,\n"
       "  \"email\": \"ana@exemplo.com\",\n"
       "  \"access_token_protected\": \"" +
           s +
           "\"\n"
           "}\n"},
  };
  // Rows share one store and one folder, so each starts by removing the whole local root to begin
  // without any file.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(local_root_);
    for (const Op op : row.ops) {
      if (op == Op::clear) {
        store_.clear_session();
      } else {
        save(op == Op::save_remembered);
      }
    }
    // A clear on its own still writes a file with remember false and legacy_import_disabled true,
    // as the third row shows.
    EXPECT_EQ(settings_bytes(), native_lines(row.expected));
    // Only settings.json may remain, so a save or clear leaves no temporary file beside it.
    EXPECT_EQ(entries(store_.user_root()), (std::set<std::string>{"settings.json"}));
  }
}

// Starting order theme, email, access_token, window, remember, access_token_protected, zeta: the
// save updates email and remember in place, drops the plain access_token, and moves
// access_token_protected to the end after the appended server and legacy_import_disabled.
TEST_F(Store, KeepsUnknownKeysInTheirPlaces) {
  write_settings(R"({"theme": "escuro", "email": "old@exemplo.com", "access_token": "plain",
    "window": {"w": 800, "pos": [1, 2]}, "remember": false, "access_token_protected": "AAAA",
    "zeta": null})");
  // The leading space is trimmed here too, as the expected e-mail shows.
  store_.save_settings(" nova@exemplo.com", "tok-2", "nexus-2", true);
  // Nested values are rewritten with two more spaces of indent per level and one array element per
  // line.
  const std::string window =
      "  \"window\": {\n"
      "    \"w\": 800,\n"
      "    \"pos\": [\n"
      "      1,\n"
      "      2\n"
      "    ]\n"
      "  },\n";
  EXPECT_EQ(settings_bytes(), native_lines("{\n"
                                           "  \"theme\": \"escuro\",\n"
                                           "  \"email\": \"nova@exemplo.com\",\n" +
                                           window +
                                           "  \"remember\": true,\n"
                                           "  \"zeta\": null,\n"
                                           "  \"server\": \"nexus-2\",\n"
                                           "  \"legacy_import_disabled\": true,\n"
                                           "  \"access_token_protected\": \"" +
                                           sealed("tok-2") +
                                           "\"\n"
                                           "}\n"));
  // A clear removes the e-mail and the sealed token, sets remember to false in place, and keeps
  // every other key, server included.
  store_.clear_session();
  EXPECT_EQ(settings_bytes(), native_lines("{\n"
                                           "  \"theme\": \"escuro\",\n" +
                                           window +
                                           "  \"remember\": false,\n"
                                           "  \"zeta\": null,\n"
                                           "  \"server\": \"nexus-2\",\n"
                                           "  \"legacy_import_disabled\": true\n"
                                           "}\n"));
}

// 1 followed by 400 zeros is 1e400 as well, so both numbers exceed a double and are written back
// as Infinity, the negative one as -Infinity.
TEST_F(Store, KeepsUnknownKeysHoldingNumbersBeyondADouble) {
  // Such numbers read as infinities, so the file stays usable and they are written back.
  write_settings(
      "{\"build\": 1e400, \"email\": \"old@exemplo.com\", \"drift\": [-1E+999, "
      "1" +
      std::string(400, '0') + "]}");
  // The overflowing values do not make the file unusable: the e-mail beside them still loads.
  EXPECT_EQ(store_.load_settings().email, "old@exemplo.com");
  save(false);
  EXPECT_EQ(settings_bytes(), native_lines("{\n"
                                           "  \"build\": Infinity,\n"
                                           "  \"email\": \"ana@exemplo.com\",\n"
                                           "  \"drift\": [\n"
                                           "    -Infinity,\n"
                                           "    Infinity\n"
                                           "  ],\n"
                                           "  \"server\": \"nexus-2\",\n"
                                           "  \"remember\": false,\n"
                                           "  \"legacy_import_disabled\": true\n"
                                           "}\n"));
  // A clear writes the infinities back too.
  store_.clear_session();
  EXPECT_NE(settings_bytes().find("\"build\": Infinity,"), std::string::npos);
}

// A plain access_token is never taken as the session: the load returns an empty token even with
// remember true, and the clear drops the key.
TEST_F(Store, ClearRemovesAPlainTokenWithoutEverReadingIt) {
  write_settings(R"({"access_token": "plain-token", "remember": true, "server": "nexus-2"})");
  expect_settings(store_.load_settings(), "", "nexus-2", true, "");
  store_.clear_session();
  EXPECT_EQ(settings_bytes(), native_lines("{\n  \"remember\": false,\n  \"server\": \"nexus-2\",\n"
                                           "  \"legacy_import_disabled\": true\n}\n"));
}

// Defaults are an empty e-mail and token, server "corvane" and remember false; loading them
// creates no folder.
TEST_F(Store, LoadsDefaultsWithoutAnyFile) {
  expect_settings(store_.load_settings(), "", "corvane", false, "");
  EXPECT_FALSE(fs::exists(local_root_));
}

// head is 37 bytes and tail 2, so 65,497 spaces bring the file to exactly 65,536 bytes; one extra
// byte makes the whole file read as empty.
TEST_F(Store, ReadsAFileOfExactly64KiBAndNotOneByteMore) {
  const std::string head = R"({"email": "ana@exemplo.com", "pad": ")";
  const std::string tail = "\"}";
  const std::string exact = head + std::string(65536 - head.size() - tail.size(), ' ') + tail;
  ASSERT_EQ(exact.size(), 65536u);
  write_settings(exact);
  EXPECT_EQ(store_.load_settings().email, "ana@exemplo.com");
  write_settings(exact + "\n");
  EXPECT_EQ(store_.load_settings().email, "");
}

// The byte-order mark row is otherwise valid JSON, yet it is refused like the others; in each case
// the clear discards "other" and writes only its own two keys.
TEST_F(Store, AnUnusableFileReadsAsEmptyAndIsReplacedByTheOperationsOwnKeys) {
  const struct {
    const char* name;
    std::string bytes;
  } rows[] = {
      {"byte-order mark", "\xEF\xBB\xBF{\"email\": \"ana@exemplo.com\", \"other\": 1}"},
      {"array", R"([{"email": "ana@exemplo.com", "other": 1}])"},
      {"string", R"("ana@exemplo.com")"},
      {"not json", "{email: ana}"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    write_settings(row.bytes);
    expect_settings(store_.load_settings(), "", "corvane", false, "");
    store_.clear_session();
    EXPECT_EQ(settings_bytes(),
              native_lines("{\n  \"remember\": false,\n  \"legacy_import_disabled\": true\n}\n"));
  }
}

// Only the JSON literal true opens the token: 1, the string "true", false and null all count as
// not remembered.
TEST_F(Store, OpensTheSealedTokenOnlyWhenRememberIsTrue) {
  const std::string s = sealed("tok-1");
  const struct {
    const char* remember;
    bool loaded;
  } rows[] = {
      {"true", true}, {"1", false}, {"\"true\"", false}, {"false", false}, {"null", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.remember);
    // protection_ is shared by all rows, so its counter is reset before each load.
    protection_.unprotect_calls = 0;
    write_settings(std::string(R"({"email": "ana@exemplo.com", "remember": )") + row.remember +
                   R"(, "access_token_protected": ")" + s + "\"}");
    expect_settings(store_.load_settings(), "ana@exemplo.com", "corvane", row.loaded,
                    row.loaded ? "tok-1" : "");
    EXPECT_EQ(protection_.unprotect_calls, row.loaded ? 1 : 0);
  }
  // With no remember key at all, the sealed value is never opened either.
  write_settings(R"({"email": "ana@exemplo.com", "access_token_protected": "x"})");
  expect_settings(store_.load_settings(), "ana@exemplo.com", "corvane", false, "");
}

// remember stays true when the token is absent, not a string, or a Base64 string the fake did not
// seal; only the token comes back empty.
TEST_F(Store, KeepsRememberWhenTheSealedTokenDoesNotOpen) {
  const std::string rows[] = {
      R"({"email": "ana@exemplo.com", "remember": true})",
      R"({"email": "ana@exemplo.com", "remember": true, "access_token_protected": 5})",
      R"({"email": "ana@exemplo.com", "remember": true, "access_token_protected": "Zm9v"})",
  };
  for (const std::string& bytes : rows) {
    SCOPED_TRACE(bytes);
    write_settings(bytes);
    expect_settings(store_.load_settings(), "ana@exemplo.com", "corvane", true, "");
  }
  // Without Windows no sealed token ever opens.
  const SettingsStore system_store(local_root_);
  write_settings(R"({"email": "ana@exemplo.com", "remember": true, "access_token_protected": ")" +
                 sealed("tok-1") + "\"}");
  expect_settings(system_store.load_settings(), "ana@exemplo.com", "corvane", true, "");
}

// Accepted identifiers shown are at most 40 characters ("a" plus 39 "b"), lowercase, starting with
// a letter, hyphen allowed; anything else, or a non-string, falls back to "corvane" rather than
// being corrected.
TEST_F(Store, TakesOnlyAValidServerIdentifier) {
  const struct {
    std::string stored;
    std::string loaded;
  } rows[] = {
      {R"("nexus-2")", "nexus-2"},
      {"\"a" + std::string(39, 'b') + "\"", "a" + std::string(39, 'b')},
      {"\"a" + std::string(40, 'b') + "\"", "corvane"},
      {R"("Corvane")", "corvane"},
      {R"("")", "corvane"},
      {R"("2nexus")", "corvane"},
      {R"(" nexus")", "corvane"},
      {"41", "corvane"},
      {"null", "corvane"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.stored);
    write_settings(R"({"server": )" + row.stored + "}");
    EXPECT_EQ(store_.load_settings().server, row.loaded);
  }
}

// A stored e-mail that is a non-empty string of at most 254 characters is taken unchanged, even
// spaces or text without @; otherwise the legacy import fills e-mail, token and remember true.
TEST_F(Store, TakesAStoredEmailOfAtMost254CharactersUnchanged) {
  write_legacy(R"({"email": "legado@exemplo.com", "access_token": "tok-legado"})");
  // "é" is two bytes: the limit counts characters.
  const std::string at_limit = repeat("é", 250) + "@x.y";
  const std::string over_limit = repeat("é", 251) + "@x.y";
  // 250 two-byte characters plus four ASCII bytes give 504 bytes for 254 characters.
  ASSERT_EQ(at_limit.size(), 504u);
  const struct {
    const char* name;
    std::string stored;
    std::string email;
    bool imported;
  } rows[] = {
      {"254 characters", "\"" + at_limit + "\"", at_limit, false},
      {"255 characters", "\"" + over_limit + "\"", "legado@exemplo.com", true},
      {"only spaces", "\"   \"", "   ", false},
      {"not an address", "\"sem arroba\"", "sem arroba", false},
      {"untrimmed", "\" ana@exemplo.com \"", " ana@exemplo.com ", false},
      {"a number", "7", "legado@exemplo.com", true},
      {"empty", "\"\"", "legado@exemplo.com", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    write_settings(R"({"email": )" + row.stored + "}");
    const Settings settings = store_.load_settings();
    EXPECT_EQ(settings.email, row.email);
    EXPECT_EQ(settings.remember, std::optional<bool>(row.imported));
    EXPECT_EQ(settings.access_token, row.imported ? "tok-legado" : "");
  }
  // With the import disabled, an over-limit e-mail leaves the defaults.
  write_settings(R"({"email": ")" + over_limit + R"(", "legacy_import_disabled": true})");
  expect_settings(store_.load_settings(), "", "corvane", false, "");
}

// The import takes the e-mail, trimmed, and the token only when both pass; a missing, non-string
// or spaced token, an invalid or missing e-mail, or a non-object file imports nothing.
TEST_F(Store, ImportsTheLegacyEmailAndTokenOnlyTogether) {
  const struct {
    const char* name;
    // An empty string in these two columns means the file is not written at all.
    std::string settings;  // empty: no settings file
    std::string legacy;    // empty: no legacy file
    std::string email;
    std::string token;
  } rows[] = {
      {"both valid, e-mail trimmed", "",
       R"({"email": "\t legado@exemplo.com  ", "access_token": "tok-legado", "x": 1})",
       "legado@exemplo.com", "tok-legado"},
      {"token missing", "", R"({"email": "legado@exemplo.com"})", "", ""},
      {"token with a space", "", R"({"email": "legado@exemplo.com", "access_token": "a b"})", "",
       ""},
      {"token not a string", "", R"({"email": "legado@exemplo.com", "access_token": 12})", "", ""},
      {"e-mail invalid", "", R"({"email": "legado exemplo", "access_token": "tok-legado"})", "",
       ""},
      {"e-mail missing", "", R"({"access_token": "tok-legado"})", "", ""},
      {"legacy file is an array", "", R"([{"email": "legado@exemplo.com"}])", "", ""},
      {"no legacy file", "", "", "", ""},
      {"disabled", R"({"legacy_import_disabled": true})",
       R"({"email": "legado@exemplo.com", "access_token": "tok-legado"})", "", ""},
      {"disabled only by true", R"({"legacy_import_disabled": 1})",
       R"({"email": "legado@exemplo.com", "access_token": "tok-legado"})", "legado@exemplo.com",
       "tok-legado"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Removing the local root also removes the legacy file under it, so each row writes only what
    // it lists.
    fs::remove_all(local_root_);
    if (!row.settings.empty()) {
      write_settings(row.settings);
    }
    if (!row.legacy.empty()) {
      write_legacy(row.legacy);
    }
    const Settings settings = store_.load_settings();
    // remember is expected true exactly when a token was imported.
    expect_settings(settings, row.email, "corvane", !row.token.empty(), row.token);
    // A load writes nothing: no settings file appears, the legacy file stays as it was.
    EXPECT_EQ(fs::exists(store_.settings_file()), !row.settings.empty());
    if (!row.legacy.empty()) {
      EXPECT_EQ(read_bytes(store_.legacy_file()), row.legacy);
    }
  }
}

// The settings hold remember true and a sealed token but no e-mail, so the legacy pair replaces
// that session while the stored server is kept.
TEST_F(Store, TheLegacyImportReplacesASessionOnlyWhereNoEmailIsStored) {
  write_legacy(R"({"email": "legado@exemplo.com", "access_token": "tok-legado"})");
  write_settings(R"({"remember": true, "server": "nexus-2", "access_token_protected": ")" +
                 sealed("tok-1") + "\"}");
  expect_settings(store_.load_settings(), "legado@exemplo.com", "nexus-2", true, "tok-legado");
}

// Any save or clear writes legacy_import_disabled true, so the import stays off afterwards.
TEST_F(Store, AnySaveOrClearEndsTheLegacyImport) {
  const std::string legacy = R"({"email": "legado@exemplo.com", "access_token": "tok-legado"})";
  write_legacy(legacy);
  for (const bool clear : {false, true}) {
    SCOPED_TRACE(clear ? "clear" : "save");
    // Removing USER_ROOT leaves the legacy file, which is outside it, so each pass starts with the
    // import active.
    fs::remove_all(store_.user_root());
    expect_settings(store_.load_settings(), "legado@exemplo.com", "corvane", true, "tok-legado");
    if (clear) {
      store_.clear_session();
    } else {
      save(false);
    }
    // Deleting the e-mail by hand does not bring the import back.
    json::Object object = _read_json(store_.settings_file());
    object.erase("email");
    _atomic_json(store_.settings_file(), json::Value(std::move(object)));
    // After a save the written server "nexus-2" is kept; a clear from no file wrote no server, so
    // the default returns.
    expect_settings(store_.load_settings(), "", clear ? "corvane" : "nexus-2", false, "");
    EXPECT_EQ(read_bytes(store_.legacy_file()), legacy);
  }
}

// A token with non-ASCII characters has to come back byte for byte after sealing and opening.
TEST_F(Store, RemembersTheSessionUntilASaveWithoutIt) {
  const std::string token = "sessão-Ω-" + std::string(20, 'k');
  save(true, token);
  expect_settings(store_.load_settings(), "ana@exemplo.com", "nexus-2", true, token);
  EXPECT_EQ(protection_.protect_calls, 1);
  // Not remembered: the token is not even looked at, and the sealed one goes.
  store_.save_settings("ana@exemplo.com", "not a token", "outro", false);
  expect_settings(store_.load_settings(), "ana@exemplo.com", "outro", false, "");
  EXPECT_EQ(protection_.protect_calls, 1);
  EXPECT_FALSE(_read_json(store_.settings_file()).contains("access_token_protected"));
}

// The save still seals and writes the long token, but the load returns an empty token without
// calling unprotect, while remember stays true.
TEST_F(Store, StoresASealedTokenTooLongToOpenAgain) {
  // 6144 four-byte characters seal to 32,776 Base64 characters.
  const std::string token = repeat("😀", 6144);
  save(true, token);
  const json::Object written = _read_json(store_.settings_file());
  const json::Value* stored = written.find("access_token_protected");
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->as_string().size(), 32776u);
  protection_.unprotect_calls = 0;
  expect_settings(store_.load_settings(), "ana@exemplo.com", "nexus-2", true, "");
  EXPECT_EQ(protection_.unprotect_calls, 0);
}

// The rows fix the order of checks: e-mail, then server, then the token, which is checked only
// when remember is set; each refusal leaves the file as it was.
TEST_F(Store, ASaveThatIsRefusedWritesNothing) {
  write_settings(R"({"email": "old@exemplo.com", "server": "nexus-2"})");
  const std::string before = settings_bytes();
  const SettingsStore system_store(local_root_);
  const struct {
    const char* name;
    std::function<void()> save;
    std::string_view message;
  } rows[] = {
      {"e-mail without @", [&] { store_.save_settings("ana", "t", "nexus-2", true); },
       EMAIL_INVALID},
      {"e-mail with an inner space",
       [&] { store_.save_settings("ana @x.y", "t", "nexus-2", false); }, EMAIL_INVALID},
      {"e-mail of 255 characters",
       [&] { store_.save_settings(repeat("é", 251) + "@x.y", "t", "nexus-2", false); },
       EMAIL_INVALID},
      {"e-mail checked before the server", [&] { store_.save_settings("", "t", "Corvane", false); },
       EMAIL_INVALID},
      {"server in capitals", [&] { store_.save_settings("a@b.c", "t", "Corvane", false); },
       INVALID_SERVER},
      {"server empty", [&] { store_.save_settings("a@b.c", "t", "", false); }, INVALID_SERVER},
      {"server of 41 characters",
       [&] { store_.save_settings("a@b.c", "t", "a" + std::string(40, 'b'), false); },
       INVALID_SERVER},
      {"server checked before the token",
       [&] { store_.save_settings("a@b.c", "", "nexus_2", true); }, INVALID_SERVER},
      {"remembered token empty", [&] { store_.save_settings("a@b.c", "", "nexus-2", true); },
       TOKEN_INVALID},
      {"remembered token with a space",
       [&] { store_.save_settings("a@b.c", "a b", "nexus-2", true); }, TOKEN_INVALID},
      {"the system's sealing, invalid token",
       [&] { system_store.save_settings("a@b.c", "a b", "nexus-2", true); }, TOKEN_INVALID},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(launcher_error_of(row.save), row.message);
    EXPECT_EQ(settings_bytes(), before);
    EXPECT_EQ(entries(store_.user_root()), (std::set<std::string>{"settings.json"}));
  }
  // No row reached sealing, since every refusal came before it.
  EXPECT_EQ(protection_.protect_calls, 0);
  // Where sealing needs Windows: settings_store_posix_test.cpp; on Windows the save with the
  // system's sealing succeeds: settings_store_win_test.cpp.
}

// A settings file that is a link loads as defaults, and a save or clear is refused without
// touching the target or replacing the link.
TEST_F(Store, RefusesASettingsFileThatIsALink) {
  SKIP_WITHOUT_LINKS();
  const fs::path target = temp_ / "elsewhere.json";
  const std::string precious = R"({"email": "ana@exemplo.com", "remember": true})";
  write_bytes(target, precious);
  fs::create_directories(store_.user_root());
  fs::create_symlink(target, store_.settings_file());

  expect_settings(store_.load_settings(), "", "corvane", false, "");
  EXPECT_EQ(launcher_error_of([&] { save(false); }), LINKED_FILE);
  EXPECT_EQ(launcher_error_of([&] { store_.clear_session(); }), LINKED_FILE);
  EXPECT_EQ(read_bytes(target), precious);
  EXPECT_EQ(fs::read_symlink(store_.settings_file()), target);
  EXPECT_EQ(entries(store_.user_root()), (std::set<std::string>{"settings.json"}));
}

// A link on any folder from the local root down to USER_ROOT refuses saves and clears, yet loads
// still follow it.
TEST_F(Store, RefusesEverySaveAndClearBelowALinkedFolder) {
  SKIP_WITHOUT_LINKS();
  const struct {
    const char* name;
    fs::path linked;
  } rows[] = {
      {"the local root", local_root_},
      {"Ferrowick", local_root_ / "Ferrowick"},
      {"USER_ROOT itself", store_.user_root()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(local_root_);
    const fs::path real = temp_ / "real";
    fs::remove_all(real);
    // The real folder holds what the linked path shows, settings file included.
    const fs::path real_settings = real / fs::relative(store_.settings_file(), row.linked);
    write_bytes(real_settings, R"({"email": "ana@exemplo.com", "server": "nexus-2"})");
    // The link's parent must exist before the link can be created in it.
    fs::create_directories(row.linked.parent_path());
    fs::create_directory_symlink(real, row.linked);
    const std::string before = read_bytes(real_settings);

    EXPECT_EQ(launcher_error_of([&] { save(false); }), LINKED_FOLDER);
    EXPECT_EQ(launcher_error_of([&] { store_.clear_session(); }), LINKED_FOLDER);
    EXPECT_EQ(read_bytes(real_settings), before);
    // The real folder holds nothing new, so a refused operation left no temporary file there.
    EXPECT_EQ(entries(real_settings.parent_path()), (std::set<std::string>{"settings.json"}));
    // Loads still read the file.
    expect_settings(store_.load_settings(), "ana@exemplo.com", "nexus-2", false, "");
  }
}

// For each failing step, both operations must reach the caller as std::system_error with io_error,
// not as a LauncherError, and leave the earlier file intact with no temporary file.
TEST_F(Store, AFailingDiskLeavesThePreviousSettingsAndNoTemporaryFile) {
  save(true);
  const std::string before = settings_bytes();
  for (const FailingStep step :
       {FailingStep::write, FailingStep::sync, FailingStep::close, FailingStep::replace}) {
    SCOPED_TRACE(testing::name_of(step));
    const FailingFileOps failing(step);
    // A second store on the same root uses the failing operations, while store_ keeps working
    // operations to read back the results.
    const SettingsStore store(local_root_, failing, protection_);
    const std::function<void()> operations[] = {
        [&] { store.save_settings("outra@exemplo.com", "tok-2", "outro", true); },
        [&] { store.clear_session(); },
    };
    for (const auto& operation : operations) {
      try {
        operation();
        ADD_FAILURE() << "the failure did not reach the caller";
      } catch (const unified_launcher::LauncherError& error) {
        ADD_FAILURE() << "translated into " << error.what();
      } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::io_error);
      }
      EXPECT_EQ(settings_bytes(), before);
      EXPECT_EQ(entries(store_.user_root()), (std::set<std::string>{"settings.json"}));
    }
  }
  // The earlier save, sealed token included, still loads after all the failures.
  expect_settings(store_.load_settings(), "ana@exemplo.com", "nexus-2", true, "tok-1");
}

TEST(Paths, LocalRootComesFromTheEnvironmentOnce) {
  // Each case runs in a fresh process, since the value is read once per process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The chosen folder has a space in its name, so the value is taken whole from the variable.
  const fs::path base = fs::absolute(fs::temp_directory_path()) / "kestrun-test";
  const fs::path chosen = base / "Local AppData";
  const fs::path home = base / "home";
  // Converts a path to its UTF-8 bytes as a std::string for setting an environment variable.
  const auto text = [](const fs::path& path) {
    const std::u8string u8 = path.u8string();
    return std::string(u8.begin(), u8.end());
  };
  // The child changes LOCALAPPDATA after the first read; both roots must keep the first value, and
  // std::_Exit reports the result without running exit handlers.
  EXPECT_EXIT(
      {
        kestrun_testing::set_environment_variable("LOCALAPPDATA", text(chosen));
        const bool first = LOCAL_ROOT() == chosen;
        kestrun_testing::set_environment_variable("LOCALAPPDATA", text(base / "later"));
        const bool once =
            LOCAL_ROOT() == chosen && USER_ROOT() == chosen / "Ferrowick" / "KestrunSuite";
        std::_Exit(first && once ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // An empty LOCALAPPDATA is treated like an unset one: both fall back to AppData/Local under the
  // home folder.
  for (const bool empty : {false, true}) {
    SCOPED_TRACE(empty ? "empty" : "unset");
    EXPECT_EXIT(
        {
          kestrun_testing::set_environment_variable(
              "LOCALAPPDATA", empty ? std::optional<std::string>("") : std::nullopt);
          // The home folder's variable on each platform.
          kestrun_testing::set_environment_variable("HOME", text(home));
          kestrun_testing::set_environment_variable("USERPROFILE", text(home));
          std::_Exit(LOCAL_ROOT() == home / "AppData" / "Local" ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace kestrun_unified::settings
