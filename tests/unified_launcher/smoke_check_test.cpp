/*
 * Tests the hidden-window self-check and its helpers against FakeView. smoke_check runs its
 * scripted steps and returns a JSON report with keys in a fixed order. It destroys the window
 * whether it passes or fails, and throws the pump-timeout text when the event pump never runs.
 * Other tests cover _pump_until, the calls SmokeCore records, the file that _write_report writes
 * and the message from describe_failure. FakeWindow is shared between a test and its view, so the
 * test reads what the view was asked to show even after the view is gone.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "fake_view.h"
#include "kestrun_unified/common/config.h"
#include "kestrun_unified/platform/os.h"
#include "test_core.h"
#include "unified_launcher/diagnostics.h"
#include "unified_launcher/launcher.h"
#include "unified_launcher/smoke_core.h"

namespace unified_launcher {
namespace {

namespace fs = std::filesystem;
namespace json = kestrun_unified::json;
using testing::FakeView;
using testing::FakeWindow;

// Each call gives a fresh FakeView bound to the same shared window, which outlives the view.
HiddenViewFactory fake_factory(const std::shared_ptr<FakeWindow>& window) {
  return [window] { return std::make_unique<FakeView>(window); };
}

TEST(SmokeCheckTest, DrivesTheHiddenWindowAndReportsInTableOrder) {
  const auto window = std::make_shared<FakeWindow>();
  // The keys are collected in iteration order, so the report must keep the order in which its
  // entries were added.
  const json::Object report = smoke_check(fake_factory(window));
  std::vector<std::string> keys;
  for (const auto& [key, value] : report) {
    keys.push_back(key);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "version", "frozen", "isolated", "real_auth",
                                            "game_opened", "two_server_selection", "error_recovery",
                                            "session_reused", "launcher_stays_open",
                                            "local_logout_preserves_bots"}));
  EXPECT_EQ(report.find("version")->as_string(), "1.7.0");
  EXPECT_EQ(report.find("frozen")->as_bool(), kestrun_unified::FROZEN);
  EXPECT_TRUE(report.find("ok")->as_bool());
  // real_auth and game_opened are false because SmokeCore does no real sign-in and opens no game.
  EXPECT_FALSE(report.find("real_auth")->as_bool());
  EXPECT_FALSE(report.find("game_opened")->as_bool());
  // Never shown, closed at the end.
  EXPECT_FALSE(window->shown);
  EXPECT_TRUE(window->destroyed);
  // The window went through the failure and two launches.
  bool saw_error = false;
  // The history must hold SMOKE_ERROR in red, which shows that the failure step ran and was
  // displayed.
  for (const auto& [text, tone] : window->status_history) {
    saw_error = saw_error || (text == SMOKE_ERROR && tone == Tone::red);
  }
  EXPECT_TRUE(saw_error);
  EXPECT_EQ(window->status, "Sessão local removida. Os bots abertos continuam funcionando.");
}

TEST(SmokeCheckTest, AFailedCheckClosesTheWindowFirstAndReturnsNoReport) {
  const auto window = std::make_shared<FakeWindow>();
  // A natural height of 651 is one pixel above the 650 that the column must fit, so a check step
  // fails. The window is still destroyed and the launcher closed before SmokeCheckFailed
  // propagates.
  window->natural_height = 651;
  EXPECT_THROW(smoke_check(fake_factory(window)), SmokeCheckFailed);
  EXPECT_TRUE(window->destroyed);
  ASSERT_FALSE(CLOSED_WINDOWS.empty());
  EXPECT_TRUE(CLOSED_WINDOWS.back()->closed());
}

TEST(SmokeCheckTest, AStepThatDoesNotFinishFailsWithTheTimeOutText) {
  // A window whose timers never fire: the event pump never runs, the catalog load never ends.
  const auto window = std::make_shared<FakeWindow>();
  window->runs_timers = false;
  try {
    smoke_check(fake_factory(window));
    FAIL() << "the smoke check passed without its event pump";
  } catch (const std::runtime_error& error) {
    // This is the same text as PUMP_TIMEOUT_TEXT, which describe_failure is given below.
    EXPECT_STREQ(error.what(), "A interface de teste não concluiu a operação.");
  }
  EXPECT_TRUE(window->destroyed);
}

TEST(PumpUntilTest, ReturnsAtOnceWhenTheConditionHoldsAndOtherwiseRunsTheWindow) {
  const auto window = std::make_shared<FakeWindow>();
  auto launcher = std::make_shared<Launcher>(std::make_shared<SmokeCore>(),
                                             std::make_unique<FakeView>(window), "", true);
  int asked = 0;
  // A condition that already holds is asked once, even with a zero time limit, and no events are
  // run.
  _pump_until(
      *launcher, [&asked] { return ++asked > 0; }, std::chrono::milliseconds(0));
  EXPECT_EQ(asked, 1);

  _pump_until(*launcher, [&launcher] { return !launcher->busy(); });
  EXPECT_EQ(launcher->products().size(), 2u);

  // With timers stopped, the reload never ends, so the 50 ms limit throws. close_launcher then
  // ends the still-busy launcher.
  window->runs_timers = false;
  launcher->reload_catalog();
  EXPECT_THROW(
      _pump_until(
          *launcher, [&launcher] { return !launcher->busy(); }, std::chrono::milliseconds(50)),
      std::runtime_error);
  launcher->close_launcher();
}

TEST(SmokeCoreTest, RecordsEveryCallAndFailsSignInWhenToldTo) {
  SmokeCore core;
  // SmokeCore starts with empty settings and no remember choice.
  const Settings settings = core.load_settings();
  EXPECT_EQ(settings.server, "");
  EXPECT_EQ(settings.email, "");
  EXPECT_EQ(settings.access_token, "");
  EXPECT_FALSE(settings.remember.has_value());

  const std::vector<Product> products = core.fetch_catalog();
  ASSERT_EQ(products.size(), 2u);
  EXPECT_EQ(products[0].id(), "corvane");
  EXPECT_EQ(products[0].name(), "Corvane");
  EXPECT_EQ(products[1].id(), "duskmoor");
  EXPECT_EQ(products[1].name(), "Duskmoor");
  for (const Product& product : products) {
    EXPECT_EQ(product.description(), "Servidor de teste");
    EXPECT_EQ(product.page_url(), kestrun_unified::ACCOUNT_URL);
    EXPECT_EQ(product.manifest_url(), kestrun_unified::API + "/example.json");
    EXPECT_EQ(product.executable(), "inert.exe");
    EXPECT_FALSE(product.client_executable().has_value());
  }

  core.error = "Falha de teste.";
  try {
    // While error is set, authenticate throws a plain runtime_error with that text, and the call
    // is recorded anyway.
    core.authenticate("a@b.c", "pw", "");
    FAIL() << "authenticate did not fail";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(typeid(error), typeid(std::runtime_error));  // shown as it is by the window
    EXPECT_STREQ(error.what(), "Falha de teste.");
  }
  ASSERT_EQ(core.auth_calls.size(), 1u);  // recorded even though it failed
  // AuthCall stores the e-mail, whether a password was given, and the token: "pw" with no token
  // gives true and "".
  EXPECT_EQ(core.auth_calls[0], (SmokeCore::AuthCall{"a@b.c", true, ""}));

  core.error.clear();
  // With error cleared, both the token sign-in and the password sign-in return SMOKE_SESSION.
  EXPECT_EQ(core.authenticate("a@b.c", "", "tok"), SMOKE_SESSION);
  EXPECT_EQ(core.authenticate("a@b.c", "x", ""), SMOKE_SESSION);
  EXPECT_EQ(core.auth_calls[1], (SmokeCore::AuthCall{"a@b.c", false, "tok"}));

  core.save_settings("a@b.c", "tok", "corvane", true);
  ASSERT_EQ(core.saved.size(), 1u);
  EXPECT_EQ(core.saved[0], (SmokeCore::Saved{"a@b.c", "tok", "corvane", true}));

  std::vector<std::vector<ProgressValue>> reports;
  const ProgressCallback progress = [&reports](std::span<const ProgressValue> values) {
    reports.emplace_back(values.begin(), values.end());
  };
  // ensure_installed reports progress once (50 and a text) and returns inert/<id>/<executable>.
  EXPECT_EQ(core.ensure_installed(products[1], progress),
            fs::path("inert") / "duskmoor" / "inert.exe");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0],
            (std::vector<ProgressValue>{std::int64_t{50}, std::string("Preparando teste...")}));

  const ProgressCallback cancelling = [](std::span<const ProgressValue>) { throw Cancelled(); };
  // A callback that throws Cancelled ends the install, and the same exception type reaches the
  // caller.
  EXPECT_THROW(core.ensure_installed(products[0], cancelling), Cancelled);

  // Launch numbers count up from 1 across all products.
  EXPECT_EQ(core.launch_bot(products[0], "x", "t1"), 1);
  EXPECT_EQ(core.launch_bot(products[1], "x", "t2"), 2);
  EXPECT_EQ(core.launch_bot(products[0], "x", "t3"), 3);
  EXPECT_EQ(core.launches[1], (SmokeCore::Launch{"duskmoor", "t2"}));

  EXPECT_FALSE(core.cleared);
  core.clear_session();
  EXPECT_TRUE(core.cleared);
}

class WriteReportTest : public ::testing::Test {
 protected:
  // Each test gets its own temporary folder named after the random seed and the test name; it is
  // emptied before the test and removed after it.
  void SetUp() override {
    root = fs::temp_directory_path() /
           ("kestrun-report-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
            "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root);
  }
  void TearDown() override { fs::remove_all(root); }

  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  }

  fs::path root;
  // "nome" is added last and holds non-ASCII text, which checks both insertion order and UTF-8
  // text written without escapes.
  const json::Object report{{"ok", true}, {"version", "1.7.0"}, {"nome", "Atualização"}};
  // Text lines, with the platform's line end: CR LF on Windows.
  const std::string nl{kestrun_unified::platform::NATIVE_NEWLINE};
  // Expected bytes: two-space indentation, keys in insertion order, and a line end after every
  // line including the closing brace.
  const std::string written = "{" + nl + "  \"ok\": true," + nl + "  \"version\": \"1.7.0\"," + nl +
                              "  \"nome\": \"Atualização\"" + nl + "}" + nl;
};

TEST_F(WriteReportTest, WritesTheWrittenFormCreatingMissingFolders) {
  const fs::path path = root / "a" / "b" / "relatório.json";
  // Both missing parent folders, a and b, are created, and the file name itself is non-ASCII.
  _write_report(path, report);
  EXPECT_EQ(read(path), written);
}

TEST_F(WriteReportTest, ReplacesAFileThatIsThere) {
  const fs::path path = root / "r.json";
  std::ofstream(path, std::ios::binary) << std::string(4096, '#');
  // The 4096-byte file is replaced wholly, with none of its old bytes left past the shorter
  // report.
  _write_report(path, report);
  EXPECT_EQ(read(path), written);
}

TEST_F(WriteReportTest, AFolderInThePathFails) {
  fs::create_directories(root / "pasta");
  // A target that is a folder, or a path passing through a regular file, throws filesystem_error;
  // the existing file keeps its content.
  EXPECT_THROW(_write_report(root / "pasta", report), fs::filesystem_error);
  std::ofstream(root / "arquivo") << "x";
  EXPECT_THROW(_write_report(root / "arquivo" / "r.json", report), fs::filesystem_error);
  EXPECT_EQ(read(root / "arquivo"), "x");
}

TEST(DescribeFailureTest, NamesTheProgramAndTheFailure) {
  // The program name and ": " come first, then the runtime_error's text or, for a non-std
  // exception, "falha desconhecida", and a newline ends it.
  EXPECT_EQ(describe_failure("kestrun-launcher",
                             std::make_exception_ptr(std::runtime_error(PUMP_TIMEOUT_TEXT.data()))),
            "kestrun-launcher: A interface de teste não concluiu a operação.\n");
  EXPECT_EQ(describe_failure("k", std::make_exception_ptr(3)), "k: falha desconhecida\n");
}

}  // namespace
}  // namespace unified_launcher
