// `kestrun-launcher --tls-self-test PATH` as a process against the local service kit on
// 127.0.0.1: through the development seams on POSIX, through the kit's proxy on Windows
// (whose prefix trusts the kit's CA). The child gets a small environment of its own: no
// inherited proxy variable, so nothing leaves the machine.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "kestrun_unified/common/config.h"
#include "kestrun_unified/platform/os.h"
#include "tests/support/child_process.h"
#include "tests/support/kit_access.h"
#include "tests/support/temp_folder.h"
#include "tools/kit_client/kit_client.h"

namespace {

namespace fs = std::filesystem;
using kestrun_kit::json_response;
using kestrun_kit::KitService;
using kestrun_kit::redirect_response;
using kestrun_kit::Reply;
using kestrun_kit::Response;
using kestrun_unified::platform::Environment;

// The single path that the self-test requests. The kit's answers are registered under it, and the
// redirect tests point back to it.
const std::string DOCUMENT_PATH = "/kestrun-launcher.json";
// The two failure sentences that DocumentRules tells apart. A failing row must show its own
// sentence and never the other one.
const std::string NOT_CONFIRMED = "Não foi possível confirmar a conexão segura.";
const std::string INVALID_CHECK = "Resposta de verificação inválida.";

// Reads in binary, so a report written with native line endings is compared byte for byte, without
// newline translation.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Turns each '\n' into the platform's newline, so the expected report matches a file written in
// text mode. For example, "a\nb" becomes "a\r\nb" where the native newline is "\r\n".
std::string native_lines(std::string_view text) {
  std::string lines;
  for (const char c : text) {
    if (c == '\n') {
      lines += kestrun_unified::platform::NATIVE_NEWLINE;
    } else {
      lines += c;
    }
  }
  return lines;
}

// Copies the UTF-8 bytes of the path, so a temporary folder with non-ASCII characters reaches the
// child's arguments and environment as UTF-8, not in a narrow code page.
std::string utf8(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

class TlsSelfTestProcess : public ::testing::Test {
 protected:
  // The report sits two folder levels below a folder that does not exist yet. A successful run
  // therefore also shows that the mode creates missing parent folders. `folder_` is declared
  // before `report_`, so it is constructed first and can be used here.
  TlsSelfTestProcess() : report_(folder_.path() / "reports" / "nested" / "tls.json") {}

  // Runs the self-test with a small environment plus the way to `service`.
  kestrun_testing::ProgramOutcome run(const KitService& service) const {
    // Starts from the minimal environment, so no inherited variable such as a proxy reaches the
    // child. LOCALAPPDATA points into the temporary folder, and child_reach adds whatever lets the
    // child reach `service`.
    Environment environment = kestrun_testing::minimal_environment(folder_.path());
    environment.emplace_back("LOCALAPPDATA", utf8(folder_.path() / "local"));
    const Environment reach = kestrun_testing::child_reach(service);
    environment.insert(environment.end(), reach.begin(), reach.end());
    // Runs the built launcher with the self-test flag and the report path as its only arguments.
    return kestrun_testing::run_program(kestrun_testing::built_program(KESTRUN_LAUNCHER_PATH),
                                        {"--tls-self-test", utf8(report_)}, environment);
  }

  // The mode failed: non-zero status, `message` (when given) on standard error, no report.
  void expect_failure(const kestrun_testing::ProgramOutcome& outcome,
                      const std::string& message = "") const {
    // A run that did not finish would make the later checks meaningless. Its standard error is
    // printed to explain why.
    EXPECT_TRUE(outcome.finished) << outcome.error_output;
    EXPECT_NE(outcome.status, 0);
    // Every failure must explain itself on standard error, even when no particular sentence is
    // required.
    EXPECT_NE(outcome.error_output, "");
    if (!message.empty()) {
      EXPECT_NE(outcome.error_output.find(message), std::string::npos) << outcome.error_output;
    }
    // A failed self-test must leave no report behind, not even a partial one.
    EXPECT_FALSE(fs::exists(report_));
  }

  void expect_report(const kestrun_testing::ProgramOutcome& outcome) const {
    EXPECT_TRUE(outcome.finished) << outcome.error_output;
    EXPECT_EQ(outcome.status, 0) << outcome.error_output;
    // The expected report is exact, including indentation and the final newline. The version is
    // the launcher's own "1.7.0", not the document's: VerifiedDocumentGivesTheReport answers "2"
    // and still expects "1.7.0". "frozen" follows the build's FROZEN flag.
    EXPECT_EQ(read_file(report_),
              native_lines(std::string("{\n  \"ok\": true,\n  \"version\": \"1.7.0\",\n") +
                           "  \"frozen\": " + (kestrun_unified::FROZEN ? "true" : "false") +
                           ",\n  \"tls_verified\": true,\n  \"real_auth\": false,\n"
                           "  \"game_opened\": false\n}\n"));
  }

  // Removes the whole reports folder between rows. Otherwise the no-report check in expect_failure
  // would see the previous row's file.
  void clear_reports() const { fs::remove_all(folder_.path() / "reports"); }

  kestrun_testing::TempFolder folder_{"kestrun-tls-test"};
  fs::path report_;
};

// The cases that reach the kit as the service origin: through the seams, which a POSIX
// release build lacks; on Windows, where the kit is reached through its proxy, every build.
class TlsSelfTestAgainstTheKit : public TlsSelfTestProcess {
 protected:
  // The skip comes before the kit is opened, so a POSIX release build opens no local service for
  // these cases.
  void SetUp() override {
    if (!kestrun_unified::DEV_SEAMS && !kestrun_unified::platform::IS_WINDOWS) {
      GTEST_SKIP() << "a release build has no seams to reach the local service";
    }
    // The kit is held in an optional so that it is built here, after the skip check, rather than
    // when the fixture is constructed.
    kit_.emplace(kestrun_testing::open_kit());
  }
  KitService& service() { return kit_->service(); }

  std::optional<kestrun_kit::Kit> kit_;
};

// The document's "version" is "2", while the report must still say "1.7.0". The document's version
// is checked for validity, not copied.
TEST_F(TlsSelfTestAgainstTheKit, VerifiedDocumentGivesTheReport) {
  KitService& service = this->service();
  service.answer("GET", DOCUMENT_PATH, json_response(R"({"version": "2"})"));

  expect_report(run(service));

  // Exactly one request: no retry and no second fetch.
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, DOCUMENT_PATH);
  EXPECT_EQ(requests[0].header("Host"), "kestrun.example");
  EXPECT_EQ(requests[0].header("Accept"), "application/json");
  EXPECT_EQ(requests[0].header("User-Agent"), "KestrunLauncher/TLS-check");
  // header() is tested in a boolean context. It must be empty here, because the self-test sends no
  // credentials.
  EXPECT_FALSE(requests[0].header("Authorization"));
}

TEST_F(TlsSelfTestAgainstTheKit, DocumentRules) {
  KitService& service = this->service();
  // The wrapper text `{"v": "` has 7 characters and `", "version": 1}` has 16, so 65536 - 23
  // filler characters give a body of exactly 65,536 bytes. The second body is one byte longer.
  const std::string exact = "{\"v\": \"" + std::string(65536 - 23, 'x') + "\", \"version\": 1}";
  const std::string longer = "{\"v\": \"" + std::string(65537 - 23, 'x') + "\", \"version\": 1}";
  ASSERT_EQ(exact.size(), 65536u);
  struct Row {
    std::string name;
    Response answer;
    std::optional<std::string> failure;  // absent: success; empty: the reader's own error
  };
  // The rows accept any "version" that is not an empty string, zero, null, false or an empty array
  // or object, even the text "0", true and [0]. A missing key or a top-level array is refused.
  // Statuses 203 and 204 fail with the confirmation sentence, 404 fails with its status, and an
  // oversized or non-JSON body fails with the reader's own message.
  const std::vector<Row> rows = {
      {"version the text 0", json_response(R"({"version": "0"})"), std::nullopt},
      {"version true", json_response(R"({"version": true})"), std::nullopt},
      {"version [0]", json_response(R"({"version": [0]})"), std::nullopt},
      {"body of exactly 65,536 bytes", json_response(exact), std::nullopt},
      {"version empty text", json_response(R"({"version": ""})"), INVALID_CHECK},
      {"version 0", json_response(R"({"version": 0})"), INVALID_CHECK},
      {"version 0.0", json_response(R"({"version": 0.0})"), INVALID_CHECK},
      {"version null", json_response(R"({"version": null})"), INVALID_CHECK},
      {"version false", json_response(R"({"version": false})"), INVALID_CHECK},
      {"version []", json_response(R"({"version": []})"), INVALID_CHECK},
      {"version {}", json_response(R"({"version": {}})"), INVALID_CHECK},
      {"version missing", json_response(R"({"name": "x"})"), INVALID_CHECK},
      {"an array", json_response(R"([{"version": "1"}])"), INVALID_CHECK},
      {"status 204", json_response("", 204), NOT_CONFIRMED},
      {"status 203", json_response(R"({"version": "1"})", 203), NOT_CONFIRMED},
      {"status 404", json_response("{}", 404), "HTTP 404"},
      {"body longer than 65,536 bytes", json_response(longer), ""},
      {"not JSON", json_response("versão 1"), ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts with no report folder, so a success must create the report again, nested
    // folders included.
    clear_reports();
    // Each row replaces the answer under the document's path. Rows do not accumulate answers.
    service.answer("GET", DOCUMENT_PATH, row.answer);
    const kestrun_testing::ProgramOutcome outcome = run(service);
    if (row.failure) {
      expect_failure(outcome, *row.failure);
      // For a row whose failure is "" (the reader's own error), neither sentence may appear. For
      // the other rows, only the sentence that is not theirs is checked for absence.
      for (const std::string& sentence : {NOT_CONFIRMED, INVALID_CHECK}) {
        if (*row.failure != sentence) {
          EXPECT_EQ(outcome.error_output.find(sentence), std::string::npos) << outcome.error_output;
        }
      }
    } else {
      expect_report(outcome);
    }
  }
}

TEST_F(TlsSelfTestAgainstTheKit, RedirectRules) {
  KitService& service = this->service();
  // /other.json answers with a valid document, so the first row can only fail through the
  // final-address check, not through a bad body.
  service.answer("GET", "/other.json", json_response(R"({"version": "1"})"));
  struct Row {
    std::string name;
    std::string location;
    std::optional<std::string> failure;
    std::size_t requests;
  };
  // `requests` is both the number of requests the kit must see and the number of new connections.
  // For example, the detour row needs three: the document, /detour.json, and the document again.
  // The loop row shows that the mode stops after five requests and reports the last 302.
  const std::vector<Row> rows = {
      // Followed, then refused by the final-address check.
      {"same origin, other address", "/other.json", NOT_CONFIRMED, 2},
      // Never requested: the service under another name would have seen a connection.
      {"another host", "https://127.0.0.1:" + std::to_string(service.port()) + DOCUMENT_PATH,
       NOT_CONFIRMED, 1},
      {"plain HTTP", "http://kestrun.example" + DOCUMENT_PATH, NOT_CONFIRMED, 1},
      // Out and back: the final address is the document's own.
      {"back to the document", "/detour.json", std::nullopt, 3},
      {"endless loop", DOCUMENT_PATH, "HTTP 302", 5},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    clear_reports();
    // Requests are cleared for each row, but connections are counted from a snapshot taken before
    // the run, so they are not assumed to be reset.
    service.clear_record();
    const std::size_t connections = service.connections();
    // Only the detour row needs a sequence: the document first answers with a redirect and then
    // with itself. Every other row gets one fixed redirect.
    if (row.location == "/detour.json") {
      // The document redirects once; asked again, it answers.
      service.answers("GET", DOCUMENT_PATH,
                      std::vector<Reply>{redirect_response(302, row.location),
                                         json_response(R"({"version": "1"})")});
    } else {
      service.answer("GET", DOCUMENT_PATH, redirect_response(302, row.location));
    }
    // Registered for every row. Only the detour row requests /detour.json, whose 301 leads back to
    // the document.
    service.answer("GET", "/detour.json", redirect_response(301, DOCUMENT_PATH));

    const kestrun_testing::ProgramOutcome outcome = run(service);

    if (row.failure) {
      expect_failure(outcome, *row.failure);
    } else {
      expect_report(outcome);
    }
    EXPECT_EQ(service.requests().size(), row.requests);
    // As many new connections as requests: each request opens a connection of its own, and a
    // refused location opens none.
    EXPECT_EQ(service.connections() - connections, row.requests);
  }
}

// Two listeners whose certificates the child must refuse: one from an issuer it does not trust,
// one issued for another host's name.
TEST_F(TlsSelfTestAgainstTheKit, UnverifiedCertificatesAreRefused) {
  const struct {
    const char* name;
    kestrun_kit::ListenerIdentity identity;
  } rows[] = {
      {"unknown issuer", {"", false}},
      {"another host's name", {"other.example", true}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A separate listener from the kit, with the row's certificate. Its answer is registered so
    // that a handshake that was accepted would show up as a request.
    KitService listener = kit_->listen(row.identity);
    listener.answer("GET", DOCUMENT_PATH, json_response(R"({"version": "1"})"));

    expect_failure(run(listener));

    // One connection and no request: the child connected and refused during the handshake, before
    // sending any HTTP.
    EXPECT_EQ(listener.connections(), 1u);
    EXPECT_TRUE(listener.requests().empty());
  }
}

// Runs on the base fixture, so it is not skipped in any build. It reads the built binary as bytes.
TEST_F(TlsSelfTestProcess, ReleaseBinaryCarriesNoSeamNames) {
  const std::string binary = read_file(kestrun_testing::built_program(KESTRUN_LAUNCHER_PATH));
  ASSERT_FALSE(binary.empty());
  // The environment's seams by their variables; the digest seam by the text of its failure.
  for (const char* name : {"KESTRUN_DEV_CONNECT_TO", "KESTRUN_DEV_CA_BUNDLE",
                           "SHA-256 failure injected by a development seam"}) {
    SCOPED_TRACE(name);
    // Each seam string must be present in a development build and absent otherwise. The equality
    // tests both directions at once.
    EXPECT_EQ(binary.find(name) != std::string::npos, kestrun_unified::DEV_SEAMS);
  }
}

}  // namespace
