// The real product end to end: the Qt window on the offscreen platform with the default core
// (built by the window itself, as in normal mode), against the local service of
// road_service.h, with LOCALAPPDATA in a temporary folder. The test drives only the widgets:
// it types into the fields, presses keys and buttons, and reads the status line.
//
// The core reads LOCALAPPDATA once per process and its development seams when it is built,
// so the whole road runs in one test: a remembered session refused on this platform, a
// switch of account, the first open (sign-in with the password, download, vetting,
// installation, validation, bot start), a second open that only re-validates, a tampered
// installation refused while the window stays usable for the other server, and a last
// switch of account that clears the session on disk.
#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPalette>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kestrun_unified/common/config.h"
#include "kestrun_unified/common/json.h"
#include "kestrun_unified/launch/launch.h"
#include "kestrun_unified/settings/paths.h"
#include "tests/end_to_end/road_service.h"
#include "tests/end_to_end/road_texts.h"
#include "tests/kestrun_unified/launch/probe_report.h"
#include "unified_launcher/launcher.h"
#include "unified_launcher/look.h"
#include "unified_launcher/qt/qt_view.h"

namespace end_to_end {
namespace {

using kestrun_unified::platform::Environment;
using launch_test::ProbeReport;
using unified_launcher::COLORS;
using unified_launcher::Launcher;
using unified_launcher::QtLauncherView;
using unified_launcher::QtLauncherWidgets;

// Only an upper bound for one operation on a loaded machine; nothing is timed.
constexpr std::chrono::seconds DEADLINE{180};

// The e-mail as the user types it: surrounding spaces and a letter case of their own.
const std::string TYPED_EMAIL = "  Ana.Souza@Kestrun.Example ";
const std::string SIGNED_EMAIL = "Ana.Souza@Kestrun.Example";

const std::string NEEDS_WINDOWS = "A sessão persistente protegida exige Windows.";

// One text of the status line, with its colour when it was shown.
struct Shown {
  std::string text;
  std::string colour;  // "#rrggbb"
  friend bool operator==(const Shown&, const Shown&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Shown& shown) {
    return out << '"' << shown.text << "\" in " << shown.colour;
  }
};

std::string hex_of(std::string_view colour) {
  return QColor(QString::fromUtf8(colour.data(), static_cast<qsizetype>(colour.size())))
      .name()
      .toStdString();
}

std::string colour_of(const QWidget* widget) {
  return widget->palette().color(QPalette::WindowText).name().toStdString();
}

// Sets environment variables for the rest of the test and restores them afterwards.
class VariablesOverride {
 public:
  void set(const std::string& name, const std::string& value) {
    const char* before = std::getenv(name.c_str());
    saved_.emplace_back(name,
                        before != nullptr ? std::optional<std::string>(before) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~VariablesOverride() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Types `text` into `widget` key by key. A character outside ASCII goes as a key press that
// carries only its text, the way an input method delivers it.
void type_into(QWidget* widget, const std::string& text) {
  for (const QChar character : QString::fromStdString(text)) {
    if (character.unicode() < 0x80) {
      QTest::keyClick(widget, character.toLatin1());
      continue;
    }
    QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(character));
    QApplication::sendEvent(widget, &press);
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, QString(character));
    QApplication::sendEvent(widget, &release);
  }
}

std::string ascii_upper(std::string text) {
  for (char& c : text) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return text;
}

// The environment the bot must get: the test's own variables whose upper-case names are
// pass-through names, as they are and in their order, then the launcher's nine.
Environment bot_environment(const std::string& product, const std::string& token,
                            const fs::path& data) {
  const auto& names = kestrun_unified::launch::PASS_THROUGH_NAMES;
  Environment expected;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string variable = *entry;
    const std::size_t equals = variable.find('=');
    if (equals == std::string::npos) {
      continue;
    }
    const std::string name = variable.substr(0, equals);
    if (std::find(names.begin(), names.end(), ascii_upper(name)) != names.end()) {
      expected.emplace_back(name, variable.substr(equals + 1));
    }
  }
  const Environment own = {{"KESTRUN_API_URL", kestrun_unified::API},
                           {"KESTRUN_ACCESS_TOKEN", token},
                           {"KESTRUN_LAB_DATA_DIR", data.string()},
                           {"KESTRUN_DESKTOP_DATA_DIR", data.string()},
                           {"KESTRUN_PRODUCT_ID", product},
                           {"PYTHONUTF8", "1"},
                           {"PYTHONIOENCODING", "utf-8"},
                           {"PYTHONDONTWRITEBYTECODE", "1"},
                           {"PYINSTALLER_RESET_ENVIRONMENT", "1"}};
  expected.insert(expected.end(), own.begin(), own.end());
  return expected;
}

// "METHOD path" of every request the service received, in order.
std::vector<std::string> request_lines(const LocalService& service) {
  std::vector<std::string> lines;
  for (const Request& request : service.requests()) {
    lines.push_back(request.method + " " + request.path);
  }
  return lines;
}

std::string get(std::string_view path) {
  return "GET " + std::string(path);
}

const std::string LOGIN_LINE = "POST " + std::string(LOGIN_PATH);
const std::string SESSION_LINE = get(SESSION_PATH);

class OpenRoadTest : public ::testing::Test {
 protected:
  OpenRoadTest()
      : local_root(folder.path() / "Usuário" / "AppData" / "Local"),
        user_root(local_root / "Ferrowick" / "KestrunSuite") {
    fs::create_directories(local_root);
    fs::create_directories(folder.path() / "packages");
  }

  const QtLauncherWidgets& w() const { return view->widgets(); }

  // Runs the window's event loop until `done` holds; false when DEADLINE passes first.
  bool pump_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + DEADLINE;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) {
        return false;
      }
      QApplication::processEvents(QEventLoop::AllEvents, 20);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    QApplication::processEvents();
    return true;
  }

  // Presses `button` with the mouse and runs the window until the operation it started has
  // ended. Returns what the status line showed meanwhile, a text repeated in a row once.
  std::vector<Shown> press_and_wait(QPushButton* button) {
    shown.clear();
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_TRUE(launcher->busy()) << "the button started no operation";
    EXPECT_TRUE(pump_until([this] { return !launcher->busy(); }))
        << "the operation did not end; the status line shows " << w().status->text().toStdString();
    std::vector<Shown> texts;
    for (const Shown& each : shown) {
      if (texts.empty() || !(texts.back() == each)) {
        texts.push_back(each);
      }
    }
    return texts;
  }

  // The status line now.
  Shown status() const { return {w().status->text().toStdString(), colour_of(w().status)}; }

  // Every control that the busy state switches is enabled again.
  void expect_usable() const {
    for (QWidget* control :
         std::initializer_list<QWidget*>{w().selector, w().refresh_button, w().email, w().password,
                                         w().remember_check, w().open_button, w().clear_button}) {
      SCOPED_TRACE(control->metaObject()->className());
      EXPECT_TRUE(control->isEnabled());
    }
  }

  // Moves the drop-down one entry with the keyboard and checks where it landed.
  void choose(Qt::Key key, const QString& name) {
    QTest::keyClick(w().selector, key);
    EXPECT_EQ(w().selector->currentText(), name);
    EXPECT_EQ(w().open_button->text(), "ABRIR " + name.toUpper());
  }

  fs::path install_folder(const std::string& id) const {
    return user_root / "apps" / id /
           (std::string(PACKAGE_VERSION) + "-" + road->package(id).sha256.substr(0, 20));
  }

  fs::path data_folder(const std::string& id) const {
    if (id == "corvane") {
      return local_root / "Ferrowick" / "KestrunWorkbench" / "data";
    }
    return local_root / "Ferrowick" / "KestrunDuskmoor" / "data";
  }

  json::Object settings_file() const {
    const json::Value document = json::parse(read_bytes(user_root / "settings.json"));
    return document.as_object();
  }

  // Checks what the stand-in bot of `id` reported about its start.
  void expect_bot_started(const ProbeReport& report, const std::string& id,
                          const std::string& token) {
    const fs::path executable = install_folder(id) / "bot" / "kestrun-probe.exe";
    EXPECT_EQ(report.arguments, std::vector<std::string>{executable.string()});
    EXPECT_EQ(report.folder, executable.parent_path().string());
    EXPECT_EQ(report.environment, bot_environment(id, token, data_folder(id)));
    for (const auto& [name, value] : report.environment) {
      EXPECT_EQ(ascii_upper(name).find("PROXY"), std::string::npos) << name;
      EXPECT_EQ(name.rfind("KESTRUN_DEV_", 0), std::string::npos) << name;
    }
    for (const std::string& descriptor : report.descriptors) {
      EXPECT_LE(std::stoi(descriptor), 2) << "descriptor " << descriptor << " reached the bot";
    }
  }

  // Neither the password nor a session token is in any file the launcher keeps.
  void expect_no_secret_on_disk() const {
    std::vector<std::string> secrets = road->issued_tokens();
    secrets.emplace_back(ACCOUNT_PASSWORD);
    for (const auto& entry : fs::recursive_directory_iterator(user_root)) {
      if (!entry.is_regular_file()) {
        continue;
      }
      const std::string bytes = read_bytes(entry.path());
      for (const std::string& secret : secrets) {
        EXPECT_EQ(bytes.find(secret), std::string::npos) << entry.path();
      }
    }
  }

  launch_test::TemporaryFolder folder;
  const fs::path local_root;
  const fs::path user_root;
  std::unique_ptr<RoadService> road;
  std::shared_ptr<Launcher> launcher;
  QtLauncherView* view = nullptr;
  std::vector<Shown> shown;
};

TEST_F(OpenRoadTest, TheWindowSignsInInstallsStartsAndRefusesATamperedBot) {
  if (!kestrun_unified::DEV_SEAMS) {
    GTEST_SKIP() << "a release build has no seam to reach the local service";
  }
  road = std::make_unique<RoadService>(KESTRUN_LAUNCH_PROBE, folder.path() / "packages");
  LocalService& service = road->service();
  // A proxy the launcher must not use: the service origin is reached directly through the
  // development seam, and no proxy variable may reach a bot.
  kestrun_tools::RecordingProxy proxy;
  VariablesOverride variables;
  variables.set("KESTRUN_DEV_CONNECT_TO", service.connect_to());
  variables.set("KESTRUN_DEV_CA_BUNDLE", service.ca_bundle().string());
  variables.set("LOCALAPPDATA", local_root.string());
  variables.set("https_proxy", proxy.url());
  variables.set("HTTPS_PROXY", proxy.url());
  variables.set("ALL_PROXY", proxy.url());
  // A pass-through name in a letter case of its own reaches the bot as written; the launcher's
  // own Python setting does not.
  variables.set("Tmp", (folder.path() / "tmp").string());
  variables.set("PYTHONUTF8", "0");

  // The window builds the default core itself, as in normal mode, and is shown.
  auto owned_view = std::make_unique<QtLauncherView>();
  view = owned_view.get();
  view->set_announcer([this](QAccessibleEvent& event) {
    if (event.object() == w().status) {
      shown.push_back(status());
    }
  });
  launcher = std::make_shared<Launcher>(nullptr, std::move(owned_view), "", /*hidden=*/false);
  ASSERT_EQ(kestrun_unified::settings::LOCAL_ROOT(), local_root)
      << "the launcher's folders were fixed earlier in this process";
  EXPECT_TRUE(view->window()->isVisible());
  const std::string muted = hex_of(COLORS.muted);
  const std::string gold = hex_of(COLORS.gold);
  const std::string green = hex_of(COLORS.green);
  const std::string red = hex_of(COLORS.red);

  {
    SCOPED_TRACE("the catalog loads");
    ASSERT_TRUE(pump_until([this] { return !launcher->busy(); }));
    ASSERT_EQ(w().selector->count(), 2);
    EXPECT_EQ(w().selector->itemText(0), QStringLiteral("Corvane"));
    EXPECT_EQ(w().selector->itemText(1), QStringLiteral("Duskmoor"));
    EXPECT_EQ(w().selector->currentText(), QStringLiteral("Corvane"));
    EXPECT_EQ(w().open_button->text(), QStringLiteral("ABRIR CORVANE"));
    EXPECT_EQ(status(), (Shown{"Selecione o servidor e entre com sua conta.", muted}));
    EXPECT_EQ(request_lines(service), std::vector<std::string>{get(CATALOG_PATH)});
    expect_usable();
  }

  {
    SCOPED_TRACE("a remembered session cannot be sealed here: nothing installed or started");
    service.clear_record();
    choose(Qt::Key_Down, QStringLiteral("Duskmoor"));
    type_into(w().email, TYPED_EMAIL);
    type_into(w().password, std::string(ACCOUNT_PASSWORD));
    ASSERT_FALSE(w().remember_check->isChecked());
    QTest::keyClick(w().remember_check, Qt::Key_Space);
    ASSERT_TRUE(w().remember_check->isChecked());
    const std::vector<Shown> texts = press_and_wait(w().open_button);
    EXPECT_EQ(texts, (std::vector<Shown>{{SIGNING_IN, gold}, {NEEDS_WINDOWS, red}}));
    EXPECT_EQ(status(), (Shown{NEEDS_WINDOWS, red}));
    EXPECT_EQ(request_lines(service), (std::vector<std::string>{LOGIN_LINE, SESSION_LINE}));
    EXPECT_FALSE(fs::exists(user_root / "apps" / "duskmoor"));
    EXPECT_FALSE(fs::exists(data_folder("duskmoor")));
    EXPECT_FALSE(fs::exists(user_root / "settings.json"));
    expect_usable();

    QTest::mouseClick(w().clear_button, Qt::LeftButton);
    EXPECT_EQ(status(), (Shown{SESSION_CLEARED, muted}));
    EXPECT_EQ(w().email->text(), QString());
    EXPECT_FALSE(w().remember_check->isChecked());
  }

  std::string token;
  ProbeReport first_start;
  {
    SCOPED_TRACE("the first open signs in, installs and starts the bot");
    service.clear_record();
    choose(Qt::Key_Up, QStringLiteral("Corvane"));
    type_into(w().email, TYPED_EMAIL);
    type_into(w().password, std::string(ACCOUNT_PASSWORD));
    EXPECT_EQ(w().password->displayText(),
              QString(QString::fromUtf8(ACCOUNT_PASSWORD.data()).size(), QChar(0x25CF)));
    const std::vector<Shown> texts = press_and_wait(w().open_button);
    EXPECT_EQ(texts, (std::vector<Shown>{{SIGNING_IN, gold},
                                         {PREPARING, gold},
                                         {DOWNLOADING, gold},
                                         {CHECKING, gold},
                                         {INSTALLED, gold},
                                         {CORVANE_OPENED, green}}));
    EXPECT_EQ(status(), (Shown{CORVANE_OPENED, green}));
    EXPECT_EQ(w().session_label->text().toStdString(), "Sessão conectada · " + SIGNED_EMAIL);
    EXPECT_EQ(colour_of(w().session_label), green);
    EXPECT_EQ(w().password->text(), QString());
    EXPECT_EQ(w().open_button->text(), QStringLiteral("ABRIR CORVANE"));
    expect_usable();

    const std::vector<std::string> tokens = road->issued_tokens();
    ASSERT_EQ(tokens.size(), 2u);  // the refused remembered run signed in too
    token = tokens.back();
    EXPECT_EQ(
        request_lines(service),
        (std::vector<std::string>{LOGIN_LINE, SESSION_LINE, get(manifest_path("corvane")),
                                  get(package_path("corvane")), get(manifest_path("corvane"))}));
    for (const Request& request : service.requests()) {
      SCOPED_TRACE(request.method + " " + request.path);
      if (request.path == SESSION_PATH) {
        EXPECT_EQ(request.header("Authorization"), "Bearer " + token);
      } else {
        EXPECT_FALSE(request.header("Authorization").has_value());
      }
      if (request.path == LOGIN_PATH) {
        const json::Value body = json::parse(request.body);
        EXPECT_TRUE(body == json::Value(json::Object{{"email", json::Value(SIGNED_EMAIL)},
                                                     {"password", json::Value(ACCOUNT_PASSWORD)}}))
            << request.body;
      }
    }

    const fs::path installed = install_folder("corvane");
    EXPECT_TRUE(fs::is_directory(installed));
    EXPECT_EQ(read_bytes(installed / BOT_EXECUTABLE), read_bytes(KESTRUN_LAUNCH_PROBE));
    EXPECT_TRUE(fs::is_regular_file(installed / README));
    EXPECT_TRUE(fs::is_regular_file(installed / ".kestrun-install.json"));
    std::vector<std::string> product_root;
    for (const auto& entry : fs::directory_iterator(user_root / "apps" / "corvane")) {
      product_root.push_back(entry.path().filename().string());
    }
    std::sort(product_root.begin(), product_root.end());
    EXPECT_EQ(product_root,
              (std::vector<std::string>{".install.lock", installed.filename().string()}))
        << "a staging folder was left behind";

    first_start = ProbeReport::wait_for(data_folder("corvane"));
    expect_bot_started(first_start, "corvane", token);
    EXPECT_EQ(launch_test::probe_starts(data_folder("corvane")).size(), 1u);

    const json::Object saved = settings_file();
    ASSERT_NE(saved.find("email"), nullptr);
    EXPECT_EQ(saved.find("email")->as_string(), SIGNED_EMAIL);
    ASSERT_NE(saved.find("server"), nullptr);
    EXPECT_EQ(saved.find("server")->as_string(), "corvane");
    ASSERT_NE(saved.find("remember"), nullptr);
    EXPECT_FALSE(saved.find("remember")->as_bool());
    EXPECT_FALSE(saved.contains("access_token"));
    EXPECT_FALSE(saved.contains("access_token_protected"));
    expect_no_secret_on_disk();
  }

  {
    SCOPED_TRACE("a second open of the same server only re-validates");
    service.clear_record();
    fs::remove(data_folder("corvane") / "launch-probe-report");
    const std::vector<Shown> texts = press_and_wait(w().open_button);
    EXPECT_EQ(texts,
              (std::vector<Shown>{{SIGNING_IN, gold}, {VERIFIED, gold}, {CORVANE_OPENED, green}}));
    EXPECT_EQ(request_lines(service),
              (std::vector<std::string>{SESSION_LINE, get(manifest_path("corvane")),
                                        get(manifest_path("corvane"))}));
    EXPECT_EQ(road->issued_tokens().size(), 2u);  // the session was reused, not renewed
    const ProbeReport again = ProbeReport::wait_for(data_folder("corvane"));
    expect_bot_started(again, "corvane", token);
    EXPECT_NE(again.pid, first_start.pid);
    EXPECT_EQ(launch_test::probe_starts(data_folder("corvane")).size(), 2u);
  }

  {
    SCOPED_TRACE("a tampered installation is refused and the window stays usable");
    const fs::path readme = install_folder("corvane") / README;
    fs::permissions(readme, fs::perms::owner_write, fs::perm_options::add);
    write_bytes(readme, read_bytes(readme) + "alterado\r\n");
    service.clear_record();
    const std::vector<Shown> texts = press_and_wait(w().open_button);
    EXPECT_EQ(texts, (std::vector<Shown>{{SIGNING_IN, gold}, {FILES_CHANGED, red}}));
    EXPECT_EQ(status(), (Shown{FILES_CHANGED, red}));
    EXPECT_EQ(request_lines(service),
              (std::vector<std::string>{SESSION_LINE, get(manifest_path("corvane"))}));
    EXPECT_EQ(launch_test::probe_starts(data_folder("corvane")).size(), 2u);
    EXPECT_EQ(w().open_button->text(), QStringLiteral("ABRIR CORVANE"));
    expect_usable();

    service.clear_record();
    choose(Qt::Key_Down, QStringLiteral("Duskmoor"));
    const std::vector<Shown> other = press_and_wait(w().open_button);
    EXPECT_EQ(other, (std::vector<Shown>{{SIGNING_IN, gold},
                                         {PREPARING, gold},
                                         {DOWNLOADING, gold},
                                         {CHECKING, gold},
                                         {INSTALLED, gold},
                                         {DUSKMOOR_OPENED, green}}));
    EXPECT_EQ(
        request_lines(service),
        (std::vector<std::string>{SESSION_LINE, get(manifest_path("duskmoor")),
                                  get(package_path("duskmoor")), get(manifest_path("duskmoor"))}));
    expect_bot_started(ProbeReport::wait_for(data_folder("duskmoor")), "duskmoor", token);
    EXPECT_EQ(launch_test::probe_starts(data_folder("corvane")).size(), 2u);
  }

  {
    SCOPED_TRACE("switching the account clears the session on disk");
    QTest::mouseClick(w().clear_button, Qt::LeftButton);
    EXPECT_EQ(status(), (Shown{SESSION_CLEARED, muted}));
    EXPECT_EQ(w().session_label->text(), QStringLiteral("Entre com sua conta Kestrun."));
    EXPECT_EQ(colour_of(w().session_label), muted);
    EXPECT_EQ(w().email->text(), QString());
    const json::Object saved = settings_file();
    EXPECT_FALSE(saved.contains("email"));
    ASSERT_NE(saved.find("remember"), nullptr);
    EXPECT_FALSE(saved.find("remember")->as_bool());
    ASSERT_NE(saved.find("server"), nullptr);
    EXPECT_EQ(saved.find("server")->as_string(), "duskmoor");
    EXPECT_FALSE(saved.contains("access_token"));
    EXPECT_FALSE(saved.contains("access_token_protected"));
    expect_no_secret_on_disk();
  }

  EXPECT_TRUE(proxy.request_lines().empty()) << "the launcher went through the proxy";
  QPointer<QMainWindow> window = view->window();
  window->close();
  ASSERT_TRUE(pump_until([&window] { return window.isNull(); }));
  EXPECT_TRUE(launcher->closed());
  // A started bot is never left as a zombie of the launcher's process.
  EXPECT_TRUE(pump_until([] { return launch_test::zombie_children().empty(); }));
}

}  // namespace
}  // namespace end_to_end
