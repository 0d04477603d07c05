// The built development service, run as a process, serves what the launcher relies on: the
// project's own client, catalog, sign-in, installation store and bot launch work against it
// end to end, and the built launcher's TLS self-test passes through the development seams.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrun_unified/common/config.h"
#include "kestrun_unified/common/json.h"
#include "kestrun_unified/install/download.h"
#include "kestrun_unified/install/manifest.h"
#include "kestrun_unified/install/store.h"
#include "kestrun_unified/launch/launch.h"
#include "kestrun_unified/service/auth.h"
#include "kestrun_unified/service/catalog.h"
#include "kestrun_unified/service/endpoints.h"
#include "tests/support/kit_access.h"
#include "tests/tools/dev_service/dev_service_process.h"
#include "tools/dev_service/dev_service.h"

namespace kestrun_tools::testing {
namespace {

namespace fs = std::filesystem;
namespace json = kestrun_unified::json;
using kestrun_unified::API;
using kestrun_unified::install::_install_path;
using kestrun_unified::install::_manifest;
using kestrun_unified::install::ensure_installed;
using kestrun_unified::install::InstallContext;
using kestrun_unified::install::Manifest;
using kestrun_unified::launch::_data_directory;
using kestrun_unified::launch::launch_bot;
using kestrun_unified::launch::LaunchContext;
using kestrun_unified::launch::Roots;
using kestrun_unified::service::APIError;
using kestrun_unified::service::authenticate;
using kestrun_unified::service::check_session;
using kestrun_unified::service::fetch_catalog;
using kestrun_unified::service::LOGIN_URL;
using kestrun_unified::service::ServiceClient;
using ::testing::HasSubstr;
using ::testing::Not;
using unified_launcher::LauncherError;
using unified_launcher::Product;
using unified_launcher::ProgressCallback;
using unified_launcher::ProgressValue;

// LAUNCHER_LIMIT bounds one run of the built launcher; BOT_LIMIT bounds the wait for the bot's
// note after launch.
constexpr std::chrono::seconds LAUNCHER_LIMIT{120};
constexpr std::chrono::seconds BOT_LIMIT{30};

Roots roots_in(const fs::path& local_root) {
  // The first member is the given root itself; the second is a fixed subfolder beneath it.
  return Roots{local_root, local_root / "Ferrowick" / "KestrunSuite"};
}

// The status of an APIError that `action` throws; 0 for anything else.
template <typename Action>
int status_of(Action&& action) {
  // Both "no exception" and "some other exception" give 0, so a test expecting 401 or 422 fails
  // instead of letting the exception escape.
  try {
    action();
  } catch (const APIError& error) {
    return error.status();
  } catch (...) {
    return 0;
  }
  return 0;
}

// The percentages of every progress report.
struct ProgressRecord {
  std::vector<std::int64_t> percentages;
  ProgressCallback callback() {
    // The lambda captures `this`, so the record must outlive every call to the callback. Only a
    // first value holding an int64 is kept; for values {42, "text"} it records 42.
    return [this](std::span<const ProgressValue> values) {
      if (!values.empty() && std::holds_alternative<std::int64_t>(values[0])) {
        percentages.push_back(std::get<std::int64_t>(values[0]));
      }
    };
  }
};

using Members = std::vector<std::pair<std::string, json::Value>>;

// The report's members, in the order written.
Members members_of(const fs::path& report) {
  const json::Value document = json::parse(read_text(report));
  Members members;
  // The result is a vector rather than a map, so comparing it checks the order of the members as
  // well as their values.
  for (const auto& [name, value] : document.as_object()) {
    members.emplace_back(name, value);
  }
  return members;
}

// The development service shared by the tests that only read from it.
class DevServiceTest : public ::testing::Test {
 protected:
  // Proxy variables are cleared before the service starts so that requests from this process go
  // straight to it. The folder and service are created once and shared by every test in the suite.
  static void SetUpTestSuite() {
    kestrun_testing::clear_proxy_environment();
    work_ = new TemporaryFolder();
    service_ = new DevServiceProcess(work_->path(), *work_ / "state");
  }
  static void TearDownTestSuite() {
    // The service is deleted before its folder, so its process is stopped and reaped before the
    // state and the log are removed.
    delete service_;
    service_ = nullptr;
    delete work_;
    work_ = nullptr;
  }
  // A service that never wrote its ready file fails each test at once and shows its log.
  void SetUp() override { ASSERT_TRUE(service_->ready()) << service_->process().output(); }

  // Runs the built launcher with `arguments`, pointed at the service through the seams,
  // with a local application-data folder of its own.
  static std::optional<int> run_launcher(const std::vector<std::string>& arguments,
                                         const fs::path& folder) {
    // The path is argv[0] and also the program posix_spawn starts, so it must be a full path.
    std::vector<std::string> argv = {KESTRUN_LAUNCHER_PATH};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // The launcher reaches the service through the connect-to and CA seams, and its LOCALAPPDATA
    // points into `folder` so it writes nowhere else. The suppression path is joined to its prefix
    // as adjacent string literals.
    ChildProcess launcher(argv,
                          {{"KESTRUN_DEV_CONNECT_TO", service_->connect_to()},
                           {"KESTRUN_DEV_CA_BUNDLE", service_->ca_bundle().string()},
                           {"LOCALAPPDATA", (folder / "localappdata").string()},
                           {"QT_QPA_PLATFORM", "offscreen"},
                           {"LSAN_OPTIONS", "suppressions=" KESTRUN_LSAN_SUPPRESSIONS}},
                          folder / "launcher.log");
    // An empty optional compares unequal to 0, so a launcher still running after the limit also
    // records a failure with its output; the ChildProcess destructor then kills it.
    const std::optional<int> status = launcher.wait(LAUNCHER_LIMIT);
    if (status != 0) {
      ADD_FAILURE() << "launcher output:\n" << launcher.output();
    }
    return status;
  }

  // An empty launcher path means no launcher was built, and the tests that need one skip.
  static bool launcher_built() { return !std::string_view(KESTRUN_LAUNCHER_PATH).empty(); }

  static TemporaryFolder* work_;
  static DevServiceProcess* service_;
};

TemporaryFolder* DevServiceTest::work_ = nullptr;
DevServiceProcess* DevServiceTest::service_ = nullptr;

TEST_F(DevServiceTest, ReadyFileNamesTheServiceAndTheDemoAccount) {
  EXPECT_EQ(service_->fact("url"), "https://" + service_->connect_to());
  EXPECT_EQ(service_->fact("api"), API);
  EXPECT_EQ(service_->fact("email"), DEMO_EMAIL);
  EXPECT_EQ(service_->fact("password"), DEMO_PASSWORD);
  EXPECT_EQ(service_->fact("version"), FIRST_VERSION);
  EXPECT_EQ(service_->fact("pid"), std::to_string(service_->process().pid()));
  EXPECT_EQ(service_->ca_bundle(), *work_ / "state" / "ca.pem");
  // fact returns an empty string for a missing key, so a ready file with no proxy line passes.
  EXPECT_EQ(service_->fact("proxy"), "") << "the proxy runs only when asked for";
}

TEST_F(DevServiceTest, CatalogPassesTheLaunchersValidation) {
  const std::vector<Product> products = fetch_catalog(service_->client());
  // The products are checked by index, so the catalog's order (corvane, then duskmoor) is part of
  // the expectation.
  ASSERT_EQ(products.size(), 2u);
  const std::pair<std::string, std::string> expected[] = {{"corvane", "Corvane"},
                                                          {"duskmoor", "Duskmoor"}};
  for (std::size_t i = 0; i < products.size(); ++i) {
    SCOPED_TRACE(expected[i].first);
    EXPECT_EQ(products[i].id(), expected[i].first);
    EXPECT_EQ(products[i].name(), expected[i].second);
    EXPECT_FALSE(products[i].description().empty());
    EXPECT_EQ(products[i].page_url(), kestrun_unified::ACCOUNT_URL);
    EXPECT_EQ(products[i].manifest_url(), API + "/manifests/" + expected[i].first + ".json");
    EXPECT_EQ(products[i].executable(), BOT_EXECUTABLE);
    EXPECT_FALSE(products[i].client_executable().has_value());
  }
}

TEST_F(DevServiceTest, SignsInTheDemoAccountAndNoOtherCredentials) {
  const ServiceClient client = service_->client();
  // The e-mail as a user may type it: spaces around it, other letter case.
  const std::string email = "  " + std::string("Demo@Kestrun.Example") + " ";
  const std::string token = authenticate(client, email, std::string(DEMO_PASSWORD));
  EXPECT_FALSE(token.empty());
  EXPECT_NO_THROW(check_session(client, std::string(DEMO_EMAIL), token));
  // Logging in again with the same credentials must yield a different token.
  EXPECT_NE(authenticate(client, std::string(DEMO_EMAIL), std::string(DEMO_PASSWORD)), token)
      << "every login issues a fresh token";

  // A wrong password, an unknown account and a token that was never issued must each be answered
  // with 401.
  EXPECT_EQ(status_of([&] {
              authenticate(client, std::string(DEMO_EMAIL), std::string(DEMO_PASSWORD) + "x");
            }),
            401);
  EXPECT_EQ(status_of([&] {
              authenticate(client, "someone@kestrun.example", std::string(DEMO_PASSWORD));
            }),
            401);
  EXPECT_EQ(status_of([&] { check_session(client, std::string(DEMO_EMAIL), "not-issued"); }), 401);

  struct Row {
    const char* name;
    json::Value payload;
  };
  // These bodies go straight to the login URL through _request_json, bypassing authenticate's own
  // body; each has the wrong shape or type and must be answered with 422.
  const Row malformed[] = {
      {"an array", json::Value(json::Array{json::Value(DEMO_EMAIL)})},
      {"no password", json::Value(json::Object{{"email", json::Value(DEMO_EMAIL)}})},
      {"a number as e-mail",
       json::Value(json::Object{{"email", json::Value(7)}, {"password", json::Value("x")}})},
      {"a null password",
       json::Value(json::Object{{"email", json::Value(DEMO_EMAIL)}, {"password", json::Value()}})},
  };
  for (const Row& row : malformed) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(status_of([&] { client._request_json(LOGIN_URL, row.payload); }), 422);
  }
}

TEST_F(DevServiceTest, EachServerInstallsVerifiedAndStartsTheDemoBot) {
  const ServiceClient client = service_->client();
  const std::vector<Product> products = fetch_catalog(client);
  ASSERT_EQ(products.size(), 2u);
  const std::string token =
      authenticate(client, std::string(DEMO_EMAIL), std::string(DEMO_PASSWORD));
  // One local folder serves both products, so their installations and data directories sit side by
  // side.
  TemporaryFolder local;
  const Roots roots = roots_in(local.path());
  for (const Product& product : products) {
    SCOPED_TRACE(product.id());
    const Manifest manifest = _manifest(client, product);
    EXPECT_EQ(manifest.version(), FIRST_VERSION);
    EXPECT_EQ(manifest.download(), API + "/packages/" + product.id() + "-1.0.0.zip");

    ProgressRecord progress;
    const fs::path executable =
        ensure_installed(InstallContext{client, roots.user_root}, product, progress.callback());
    // The returned executable must lie under the installation path computed from the manifest,
    // with the bot's subfolder and file name appended.
    EXPECT_EQ(executable,
              _install_path(roots.user_root, product, manifest) / "bot" / "kestrun-bot.exe");
    ASSERT_FALSE(progress.percentages.empty());
    EXPECT_EQ(progress.percentages.back(), 100);
    EXPECT_NE(fs::status(executable).permissions() & fs::perms::owner_exec, fs::perms::none);
    EXPECT_TRUE(fs::exists(executable.parent_path() / "README.txt"));

    // The bot writes its note asynchronously, so the test polls for the file for up to BOT_LIMIT
    // before reading it.
    launch_bot(LaunchContext{client, roots}, product, executable, token);
    const fs::path data = _data_directory(product, roots);
    const fs::path note = data / "last-run.txt";
    ASSERT_TRUE(eventually([&] { return fs::exists(note); }, BOT_LIMIT)) << note;
    const std::string text = read_text(note);
    EXPECT_THAT(text, HasSubstr("servidor: " + product.id() + "\n"));
    EXPECT_THAT(text, HasSubstr("Pasta de dados: " + data.string() + "\n"));
    EXPECT_THAT(text, HasSubstr("Serviço: " + API + "\n"));
    EXPECT_THAT(text, HasSubstr("Sessão recebida: sim\n"));
    // The note must confirm that a session was received without containing the token itself.
    EXPECT_THAT(text, Not(HasSubstr(token)));
  }
}

TEST_F(DevServiceTest, LauncherTlsSelfTestPassesThroughTheDevelopmentSeams) {
  // The TLS self-test needs both the development seams and a built launcher; without either, the
  // test is skipped.
  if (!kestrun_unified::DEV_SEAMS || !launcher_built()) {
    GTEST_SKIP() << "needs a development build with the launcher";
  }
  TemporaryFolder folder;
  const fs::path report = folder / "tls.json";
  ASSERT_EQ(run_launcher({"--tls-self-test", report.string()}, folder.path()), 0);
  const Members expected = {{"ok", json::Value(true)},
                            {"version", json::Value("1.7.0")},
                            {"frozen", json::Value(kestrun_unified::FROZEN)},
                            {"tls_verified", json::Value(true)},
                            {"real_auth", json::Value(false)},
                            {"game_opened", json::Value(false)}};
  // Members must match in value and in written order; any extra or missing member fails.
  EXPECT_EQ(members_of(report), expected);
}

TEST_F(DevServiceTest, LauncherSmokeCheckWritesItsReport) {
  if (!launcher_built()) {
    GTEST_SKIP() << "needs the launcher";
  }
  TemporaryFolder folder;
  const fs::path report = folder / "reports" / "smoke.json";
  // The fresh folder has no "reports" subfolder, so the launcher has to create it for the report
  // to be read.
  ASSERT_EQ(run_launcher({"--smoke-check", "--report", report.string()}, folder.path()), 0);
  const Members expected = {{"ok", json::Value(true)},
                            {"version", json::Value("1.7.0")},
                            {"frozen", json::Value(kestrun_unified::FROZEN)},
                            {"isolated", json::Value(true)},
                            {"real_auth", json::Value(false)},
                            {"game_opened", json::Value(false)},
                            {"two_server_selection", json::Value(true)},
                            {"error_recovery", json::Value(true)},
                            {"session_reused", json::Value(true)},
                            {"launcher_stays_open", json::Value(true)},
                            {"local_logout_preserves_bots", json::Value(true)}};
  EXPECT_EQ(members_of(report), expected);
}

// Tests that start and stop services of their own.
class DevServiceLifecycleTest : public ::testing::Test {
 protected:
  // Each test clears the proxy variables again and gets a fresh work folder, used as the
  // ready-file, log and state location.
  void SetUp() override { kestrun_testing::clear_proxy_environment(); }
  TemporaryFolder work_;
};

TEST_F(DevServiceLifecycleTest, KeepsItsCertificateAndPublishesANewVersionBesideTheOld) {
  const fs::path state = work_ / "state";
  TemporaryFolder local;
  const Roots roots = roots_in(local.path());

  std::string first_bundle;
  fs::path first_install;
  std::optional<Manifest> first_manifest;
  {
    DevServiceProcess service(work_.path(), state);
    ASSERT_TRUE(service.ready()) << service.process().output();
    first_bundle = read_text(service.ca_bundle());
    const ServiceClient client = service.client();
    const Product product = fetch_catalog(client).front();
    first_manifest = _manifest(client, product);
    first_install = ensure_installed(InstallContext{client, roots.user_root}, product, nullptr);
    // SIGINT must give a clean exit status of 0, and a clean stop removes the ready file.
    EXPECT_EQ(service.stop(SIGINT), 0) << service.process().output();
    EXPECT_FALSE(fs::exists(service.ready_file())) << "a clean stop removes the ready file";
  }

  // Same state folder, so the kept CA must be reused; --new-version must make the catalog's
  // product report NEW_VERSION.
  DevServiceProcess service(work_.path(), state, {"--new-version"});
  ASSERT_TRUE(service.ready()) << service.process().output();
  EXPECT_EQ(read_text(service.ca_bundle()), first_bundle) << "the kept CA is reused";
  EXPECT_EQ(service.fact("version"), NEW_VERSION);
  const ServiceClient client = service.client();
  const Product product = fetch_catalog(client).front();
  EXPECT_EQ(_manifest(client, product).version(), NEW_VERSION);
  const fs::path second_install =
      ensure_installed(InstallContext{client, roots.user_root}, product, nullptr);
  // Two levels above each executable is that version's installation path, so the two versions must
  // land in different folders.
  EXPECT_NE(second_install.parent_path().parent_path(), first_install.parent_path().parent_path());
  EXPECT_TRUE(fs::exists(first_install)) << "the old version stays beside the new one";
  EXPECT_TRUE(fs::exists(second_install));

  // The old package is still served, byte for byte as before.
  kestrun_unified::install::_download(client, *first_manifest, work_ / "old.zip", nullptr);
  // Downloading the old manifest's package after the update must still give a file of the size
  // that manifest declares.
  EXPECT_EQ(fs::file_size(work_ / "old.zip"), std::uintmax_t(first_manifest->size()));
  EXPECT_EQ(service.stop(SIGTERM), 0) << service.process().output();
}

TEST_F(DevServiceLifecycleTest, SlowDownloadArrivesInManyVerifiedParts) {
  DevServiceProcess service(work_.path(), work_ / "state", {"--slow"});
  ASSERT_TRUE(service.ready()) << service.process().output();
  const ServiceClient client = service.client();
  const Manifest manifest = _manifest(client, fetch_catalog(client).back());
  ProgressRecord progress;
  kestrun_unified::install::_download(client, manifest, work_ / "slow.zip", progress.callback());
  // The body comes in SLOW_PARTS writes with pauses between them; reads see many of them
  // apart, so the bar moves in many steps.
  EXPECT_GT(progress.percentages.size(), SLOW_PARTS / 4);
  // A bare _download's progress ends at 80, not 100.
  EXPECT_EQ(progress.percentages.back(), 80);
}

TEST_F(DevServiceLifecycleTest, TheProxyTunnelsTheServiceOriginToTheService) {
  DevServiceProcess service(work_.path(), work_ / "state", {"--proxy"});
  ASSERT_TRUE(service.ready()) << service.process().output();
  const std::string proxy = service.fact("proxy");
  ASSERT_THAT(proxy, ::testing::StartsWith("http://127.0.0.1:"));
  // The proxy must listen on its own port, distinct from the service's port.
  EXPECT_NE(proxy, "http://127.0.0.1:" + service.fact("port"));
  // A client that knows only the service host and its CA, as a Windows build under Wine
  // does: the proxy named in https_proxy carries it to the service.
  kestrun_unified::platform::HttpsOptions options;
  options.ca_bundle = service.ca_bundle();
  ::setenv("https_proxy", proxy.c_str(), 1);
  const ServiceClient client(kestrun_unified::platform::make_https_transport(options));
  const std::vector<Product> products = fetch_catalog(client);
  ::unsetenv("https_proxy");
  ASSERT_EQ(products.size(), 2u);
  EXPECT_EQ(products.front().id(), "corvane");
  EXPECT_EQ(service.stop(SIGTERM), 0) << service.process().output();
}

TEST_F(DevServiceLifecycleTest, EndsWhenItsParentEnds) {
  // A shell starts the service and waits; killing the shell leaves the service orphaned,
  // and it must stop by itself (its clean stop removes the ready file).
  const fs::path ready = work_ / "ready.txt";
  // `sh -c` takes the service path as $0 and the state folder and ready file as $1 and $2; `&
  // wait` backgrounds the service and has the shell wait for it.
  ChildProcess parent({"/bin/sh", "-c", "\"$0\" --state-dir \"$1\" --ready-file \"$2\" & wait",
                       KESTRUN_DEV_SERVICE_PATH, (work_ / "state").string(), ready.string()},
                      {}, work_ / "parent.log");
  ASSERT_TRUE(eventually([&] { return fs::exists(ready); }, START_LIMIT)) << parent.output();
  parent.signal(SIGKILL);
  // A process killed by SIGKILL is reported as 128 + 9 = 137.
  EXPECT_EQ(parent.wait(STOP_LIMIT), 128 + SIGKILL);
  // The ready file disappears within STOP_LIMIT only if the orphaned service stops cleanly by
  // itself.
  EXPECT_TRUE(eventually([&] { return !fs::exists(ready); }, STOP_LIMIT)) << parent.output();
}

TEST_F(DevServiceLifecycleTest, RefusesBadArgumentsWithUsageStatus) {
  // A port of 0, one past 65535, a port with a non-digit, --state-dir with no value and an unknown
  // option must each exit with 2. Every row appends to the same usage.log.
  const std::vector<std::string> rows[] = {
      {"--port", "0"}, {"--port", "65536"}, {"--port", "12a"}, {"--state-dir"}, {"--verbose"}};
  for (const auto& row : rows) {
    // The trace label reads like "--port 0", or just the option when a row has a single word.
    SCOPED_TRACE(row.front() + (row.size() > 1 ? " " + row[1] : ""));
    std::vector<std::string> argv = {KESTRUN_DEV_SERVICE_PATH};
    argv.insert(argv.end(), row.begin(), row.end());
    ChildProcess process(argv, {}, work_ / "usage.log");
    EXPECT_EQ(process.wait(STOP_LIMIT), 2);
  }
}

}  // namespace
}  // namespace kestrun_tools::testing
