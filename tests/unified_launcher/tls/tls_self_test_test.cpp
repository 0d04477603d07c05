// `kestrun-launcher --tls-self-test PATH` as a process against the local service on
// 127.0.0.1, reached through the development seams; and the release build's refusal of
// those seams, shown through a recording proxy on 127.0.0.1. The child gets a clean
// environment: no inherited proxy variable, so nothing leaves the machine.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kestrun_unified/common/config.h"
#include "tools/local_service/local_service.h"

namespace {

namespace fs = std::filesystem;
using kestrun_tools::json_response;
using kestrun_tools::LocalService;
using kestrun_tools::redirect_response;
using kestrun_tools::Request;
using kestrun_tools::Response;

using Environment = std::vector<std::pair<std::string, std::string>>;

const std::string DOCUMENT_PATH = "/kestrun-launcher.json";
const std::string NOT_CONFIRMED = "Não foi possível confirmar a conexão segura.";
const std::string INVALID_CHECK = "Resposta de verificação inválida.";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

struct Outcome {
  int status = -1;
  std::string error;
};

class TlsSelfTestProcess : public ::testing::Test {
 protected:
  TlsSelfTestProcess() {
    char pattern[] = "/tmp/kestrun-tls-test-XXXXXX";
    folder_ = ::mkdtemp(pattern);
    report_ = folder_ / "reports" / "nested" / "tls.json";
  }
  ~TlsSelfTestProcess() override { fs::remove_all(folder_); }

  Environment seams(const LocalService& service) const {
    return {{"KESTRUN_DEV_CONNECT_TO", service.connect_to()},
            {"KESTRUN_DEV_CA_BUNDLE", service.ca_bundle().string()}};
  }

  // Runs the self-test with a minimal environment plus `extra`.
  Outcome run(const Environment& extra) const {
    Environment environment = {{"PATH", "/usr/bin:/bin"},
                               {"HOME", folder_.string()},
                               {"LOCALAPPDATA", (folder_ / "local").string()}};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) {
        environment.emplace_back(name, value);
      }
    }
    environment.insert(environment.end(), extra.begin(), extra.end());
    std::vector<std::string> entries;
    for (const auto& [name, value] : environment) {
      entries.push_back(name + "=" + value);
    }
    std::vector<char*> envp;
    for (std::string& entry : entries) {
      envp.push_back(entry.data());
    }
    envp.push_back(nullptr);

    std::string program = KESTRUN_LAUNCHER_PATH;
    std::string option = "--tls-self-test";
    std::string report = report_.string();
    char* argv[] = {program.data(), option.data(), report.data(), nullptr};

    const fs::path error_file = folder_ / "stderr.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, error_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    Outcome outcome;
    if (spawned != 0) {
      ADD_FAILURE() << "the launcher could not be started: " << spawned;
      return outcome;
    }
    // A hung launcher fails the test instead of hanging it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    int wait_status = 0;
    while (::waitpid(pid, &wait_status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &wait_status, 0);
        ADD_FAILURE() << "the launcher did not finish";
        return outcome;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    outcome.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128;
    outcome.error = read_file(error_file);
    return outcome;
  }

  // The mode failed: non-zero status, `message` (when given) on standard error, no report.
  void expect_failure(const Outcome& outcome, const std::string& message = "") const {
    EXPECT_NE(outcome.status, 0);
    EXPECT_NE(outcome.error, "");
    if (!message.empty()) {
      EXPECT_NE(outcome.error.find(message), std::string::npos) << outcome.error;
    }
    EXPECT_FALSE(fs::exists(report_));
  }

  void expect_report(const Outcome& outcome) const {
    EXPECT_EQ(outcome.status, 0) << outcome.error;
    EXPECT_EQ(read_file(report_),
              std::string("{\n  \"ok\": true,\n  \"version\": \"1.7.0\",\n") +
                  "  \"frozen\": " + (kestrun_unified::FROZEN ? "true" : "false") +
                  ",\n  \"tls_verified\": true,\n  \"real_auth\": false,\n"
                  "  \"game_opened\": false\n}\n");
  }

  fs::path folder_;
  fs::path report_;
};

// The cases that reach the local service through the seams, which a release build lacks.
class TlsSelfTestThroughSeams : public TlsSelfTestProcess {
 protected:
  void SetUp() override {
    if (!kestrun_unified::DEV_SEAMS) {
      GTEST_SKIP() << "a release build has no seams to reach the local service";
    }
  }
};

TEST_F(TlsSelfTestThroughSeams, VerifiedDocumentGivesTheReport) {
  LocalService service;
  service.answer("GET", DOCUMENT_PATH, json_response(R"({"version": "2"})"));

  expect_report(run(seams(service)));

  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, DOCUMENT_PATH);
  EXPECT_EQ(requests[0].header("Host"), "kestrun.example");
  EXPECT_EQ(requests[0].header("Accept"), "application/json");
  EXPECT_EQ(requests[0].header("User-Agent"), "KestrunLauncher/TLS-check");
  EXPECT_FALSE(requests[0].header("Authorization"));
}

TEST_F(TlsSelfTestThroughSeams, DocumentRules) {
  LocalService service;
  const std::string exact = "{\"v\": \"" + std::string(65536 - 23, 'x') + "\", \"version\": 1}";
  const std::string longer = "{\"v\": \"" + std::string(65537 - 23, 'x') + "\", \"version\": 1}";
  ASSERT_EQ(exact.size(), 65536u);
  struct Row {
    std::string name;
    Response answer;
    std::optional<std::string> failure;  // absent: success; empty: the reader's own error
  };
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
    fs::remove_all(folder_ / "reports");
    service.answer("GET", DOCUMENT_PATH, row.answer);
    const Outcome outcome = run(seams(service));
    if (row.failure) {
      expect_failure(outcome, *row.failure);
      for (const std::string& sentence : {NOT_CONFIRMED, INVALID_CHECK}) {
        if (*row.failure != sentence) {
          EXPECT_EQ(outcome.error.find(sentence), std::string::npos) << outcome.error;
        }
      }
    } else {
      expect_report(outcome);
    }
  }
}

TEST_F(TlsSelfTestThroughSeams, RedirectRules) {
  LocalService service;
  service.answer("GET", "/other.json", json_response(R"({"version": "1"})"));
  struct Row {
    std::string name;
    std::string location;
    std::optional<std::string> failure;
    std::size_t requests;
  };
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
    fs::remove_all(folder_ / "reports");
    service.clear_record();
    const std::size_t connections = service.connections();
    auto first = std::make_shared<std::atomic<bool>>(true);
    const bool detour = row.location == "/detour.json";
    service.route("GET", DOCUMENT_PATH, [row, first, detour](const Request&) {
      if (detour && !first->exchange(false)) {
        return json_response(R"({"version": "1"})");
      }
      return redirect_response(302, row.location);
    });
    service.answer("GET", "/detour.json", redirect_response(301, DOCUMENT_PATH));

    const Outcome outcome = run(seams(service));

    if (row.failure) {
      expect_failure(outcome, *row.failure);
    } else {
      expect_report(outcome);
    }
    EXPECT_EQ(service.requests().size(), row.requests);
    EXPECT_EQ(service.connections() - connections, row.requests);
  }
}

TEST_F(TlsSelfTestThroughSeams, UnverifiedCertificatesAreRefused) {
  kestrun_tools::ServiceOptions untrusted;
  untrusted.trusted_issuer = false;
  kestrun_tools::ServiceOptions other_host;
  other_host.certificate_host = "other.example";
  for (const auto& [name, options] :
       {std::pair{"unknown issuer", untrusted}, std::pair{"another host's name", other_host}}) {
    SCOPED_TRACE(name);
    LocalService service(options);
    service.answer("GET", DOCUMENT_PATH, json_response(R"({"version": "1"})"));

    expect_failure(run(seams(service)));

    EXPECT_EQ(service.connections(), 1u);
    EXPECT_TRUE(service.requests().empty());
  }
}

// A development build honours the seams (and sends the seam's address to no proxy); a
// release build ignores them: it asks the proxy for the real service host and, tunnelled to
// the local service all the same, refuses its certificate against the system's roots.
TEST_F(TlsSelfTestProcess, SeamsExistInDevelopmentBuildsOnly) {
  LocalService service;
  service.answer("GET", DOCUMENT_PATH, json_response(R"({"version": "1"})"));
  kestrun_tools::RecordingProxy proxy(service.port());
  Environment environment = seams(service);
  environment.emplace_back("https_proxy", proxy.url());

  const Outcome outcome = run(environment);

  if (kestrun_unified::DEV_SEAMS) {
    expect_report(outcome);
    EXPECT_TRUE(proxy.request_lines().empty());
    EXPECT_EQ(service.requests().size(), 1u);
  } else {
    expect_failure(outcome);
    EXPECT_EQ(proxy.request_lines(),
              std::vector<std::string>{"CONNECT kestrun.example:443 HTTP/1.1"});
    // The tunnel reached the local service, and the handshake went no further.
    EXPECT_EQ(service.connections(), 1u);
    EXPECT_TRUE(service.requests().empty());
  }
}

TEST_F(TlsSelfTestProcess, ReleaseBinaryCarriesNoSeamNames) {
  const std::string binary = read_file(KESTRUN_LAUNCHER_PATH);
  ASSERT_FALSE(binary.empty());
  // The environment's seams by their variables; the digest seam by the text of its failure.
  for (const char* name : {"KESTRUN_DEV_CONNECT_TO", "KESTRUN_DEV_CA_BUNDLE",
                           "SHA-256 failure injected by a development seam"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(binary.find(name) != std::string::npos, kestrun_unified::DEV_SEAMS);
  }
}

}  // namespace
