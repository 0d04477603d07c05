// launch_bot end to end on POSIX: a real package from the local HTTPS service, installed by
// the installation store, started as the stand-in bot, which reports what it got.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kestrun_unified/install/download.h"
#include "kestrun_unified/install/manifest.h"
#include "kestrun_unified/install/store.h"
#include "kestrun_unified/launch/launch.h"
#include "kestrun_unified/platform/https.h"
#include "kestrun_unified/service/client.h"
#include "kestrun_unified/service/validation.h"
#include "kestrun_unified/settings/paths.h"
#include "tests/kestrun_unified/launch/probe_report.h"
#include "tests/support/environment.h"
#include "tests/support/kit_access.h"
#include "tools/kit_client/kit_client.h"

namespace kestrun_unified::launch {
namespace {

namespace fs = std::filesystem;
using kestrun_kit::KitService;
using kestrun_testing::EnvironmentChange;
using launch_test::ProbeReport;
using launch_test::TemporaryFolder;

// The access token passed to every launch; the first test expects exactly this value to reach the
// child as KESTRUN_ACCESS_TOKEN, replacing the value that the launcher's own environment holds.
constexpr const char* TOKEN = "sessao.de-teste_123";

// Reads the whole file as bytes; if the file cannot be opened, the stream fails without throwing
// and the result is an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Changes the test process's current folder, and changes it back.
class CurrentFolderChange {
 public:
  // saved_ is captured before the folder changes, so the destructor can return there; if
  // fs::current_path(folder) throws, construction fails and no restore is attempted.
  explicit CurrentFolderChange(const fs::path& folder) : saved_(fs::current_path()) {
    fs::current_path(folder);
  }
  ~CurrentFolderChange() { fs::current_path(saved_); }

 private:
  fs::path saved_;
};

// Builds the manifest by plain concatenation with no escaping, so the values must not contain
// quotes or backslashes. `extra` is pasted right after the size and must start with a comma: ",
// \"notes\": \"x\"" gives {..., "size": 42, "notes": "x"}.
std::string manifest_json(const std::string& version, const std::string& download,
                          const std::string& sha256, std::int64_t size,
                          const std::string& extra = "") {
  return "{\"version\": \"" + version + "\", \"download\": \"" + download + "\", \"sha256\": \"" +
         sha256 + "\", \"size\": " + std::to_string(size) + extra + "}";
}

// Each test gets a fresh temporary folder, local kit service, HTTPS client and roots. The proxy
// variables are removed for the fixture's lifetime before the kit and client are created.
class LaunchBot : public ::testing::Test {
 protected:
  // Members are built in declaration order, not list order: folder_ exists before roots_ uses its
  // path, service_ before client_ reaches it, and client_ and roots_ before context_ refers to
  // them.
  LaunchBot()
      : proxies_cleared_({{"http_proxy", std::nullopt},
                          {"https_proxy", std::nullopt},
                          {"HTTPS_PROXY", std::nullopt},
                          {"all_proxy", std::nullopt},
                          {"ALL_PROXY", std::nullopt}}),
        kit_(kestrun_testing::open_kit()),
        service_(kit_.service()),
        client_(platform::make_https_transport(kestrun_testing::reach(service_))),
        roots_{folder_.path() / "Local", settings::user_root_for(folder_.path() / "Local")},
        context_{client_, roots_} {}

  // Publishes a package holding `files` (relative path → content; "bot/bot.exe" is the
  // probe unless given) for product `id`, version `version`, and returns the product.
  Product publish(const std::string& id, const std::string& version,
                  std::map<std::string, std::string> files = {}) {
    // Defaults the executable to the probe program's bytes, so a launch produces a report unless a
    // test supplies other content.
    if (!files.contains("bot/bot.exe")) {
      files["bot/bot.exe"] = read_file(KESTRUN_LAUNCH_PROBE);
    }
    // A second file is always packaged; later tests alter it, or pass it as a path that is not the
    // executable.
    if (!files.contains("bot/readme.txt")) {
      files["bot/readme.txt"] = "leia-me";
    }
    // Staging is per id and version, so publishing another package never mixes files into an
    // earlier archive.
    const fs::path staging = folder_.path() / ("package-" + id + "-" + version);
    for (const auto& [path, content] : files) {
      fs::create_directories((staging / path).parent_path());
      std::ofstream(staging / path, std::ios::binary) << content;
    }
    const fs::path archive = folder_.path() / (id + "-" + version + ".zip");
    // Zipping from inside staging keeps the entry names relative, such as "bot/bot.exe". -X drops
    // extra file attributes, -D omits directory entries and -r recurses.
    const std::string command =
        "cd '" + staging.string() + "' && zip -q -X -D -r '" + archive.string() + "' .";
    // This is EXPECT, not ASSERT, so a failed zip is reported and the test goes on with whatever
    // archive bytes exist.
    EXPECT_EQ(std::system(command.c_str()), 0);
    const std::string bytes = read_file(archive);
    const std::string download = KitService::url("/packages/" + id + "-" + version + ".zip");
    service_.answer("GET", "/packages/" + id + "-" + version + ".zip",
                    kestrun_kit::body_response(bytes));
    // Digest, size and URL are kept per id, so tests can build altered manifests from the real
    // values. Publishing the same id again overwrites them.
    sha256_[id] = install::_sha(archive);
    size_[id] = static_cast<std::int64_t>(bytes.size());
    download_[id] = download;
    serve_manifest(id, manifest_json(version, download, sha256_[id], size_[id]));
    // The manifest URL matches the one served above, and "bot/bot.exe" is the executable path
    // inside the package.
    return service::make_product(id, "Servidor " + id, "Bot de teste",
                                 KitService::url("/servers/" + id),
                                 KitService::url("/manifests/" + id + ".json"), "bot/bot.exe");
  }

  void serve_manifest(const std::string& id, const std::string& body) {
    service_.answer("GET", "/manifests/" + id + ".json", kestrun_kit::json_response(body));
  }

  // Installs under the user root through the real installation path and returns the installed
  // executable, which the tests then pass as the given path.
  fs::path install(const Product& product) {
    return install::ensure_installed(install::InstallContext{client_, roots_.user_root}, product,
                                     {});
  }

  // The probe writes its report and start records into this folder, which is derived from the
  // product and the roots.
  fs::path data_folder(const Product& product) const { return _data_directory(product, roots_); }

  // Launches and waits for the probe's report; the report's pid must be the result.
  ProbeReport launch_and_report(const Product& product, const fs::path& given) {
    // The previous report file is removed first, so a report left by an earlier launch is not
    // taken for this one.
    fs::remove(data_folder(product) / "launch-probe-report");
    const std::int64_t pid = launch_bot(context_, product, given, TOKEN);
    ProbeReport report = ProbeReport::wait_for(data_folder(product));
    // Matching pids ties the report to this launch. Waiting for the process to end keeps the next
    // launch or the fixture teardown from overlapping it.
    EXPECT_EQ(report.pid, pid);
    launch_test::wait_until_gone(pid);
    return report;
  }

  // The sentence of the LauncherError that launch_bot throws, or a marker.
  std::string refusal(const Product& product, const fs::path& given,
                      const std::string& token = TOKEN) {
    // A successful start returns a marker rather than throwing, so a path that should have been
    // refused fails the comparison instead of ending the test. Such a started process is not
    // waited for.
    try {
      launch_bot(context_, product, given, token);
      return "<started>";
    } catch (const LauncherError& error) {
      return error.what();
    } catch (const std::exception& error) {
      // Any non-LauncherError exception is prefixed, so it can never equal an expected launcher
      // sentence.
      return std::string("<other error> ") + error.what();
    }
  }

  // After refusals: one proper launch, whose probe must be the only one ever started.
  void expect_only_this_start(const Product& product, const fs::path& executable) {
    // probe_starts lists every start recorded in the data folder. It must hold only this pid,
    // which shows that none of the earlier refusals started the probe.
    const ProbeReport report = launch_and_report(product, executable);
    EXPECT_EQ(launch_test::probe_starts(data_folder(product)),
              std::vector<std::int64_t>{report.pid});
  }

  // Declaration order here is the construction order that the constructor relies on.
  TemporaryFolder folder_;
  EnvironmentChange proxies_cleared_;
  kestrun_kit::Kit kit_;
  KitService service_;
  service::ServiceClient client_;
  Roots roots_;
  LaunchContext context_;
  std::map<std::string, std::string> sha256_;
  std::map<std::string, std::int64_t> size_;
  std::map<std::string, std::string> download_;
};

TEST_F(LaunchBot, StartsTheVerifiedBotWithItsFilteredEnvironmentAndForgetsIt) {
  const Product product = publish("vale", "1.0.0");
  const fs::path executable = install(product);
  // Applied after installing and before launching, so only the launch sees these values. TEMP is
  // removed and the others are set.
  const EnvironmentChange launcher_environment({{"PYTHONUTF8", "0"},
                                                {"PYTHONPATH", "/nowhere"},
                                                {"PYINSTALLER_RESET_ENVIRONMENT", "0"},
                                                {"HTTP_PROXY", "http://127.0.0.1:9"},
                                                {"KESTRUN_ACCESS_TOKEN", "roubado"},
                                                {"Path", "/mixed/case"},
                                                {"TEMP", std::nullopt},
                                                {"TMP", "/tmp"}});

  const ProbeReport report = launch_and_report(product, executable);

  EXPECT_EQ(report.arguments, std::vector<std::string>{executable.string()});
  EXPECT_EQ(fs::path(report.folder), fs::canonical(executable.parent_path()));
  // The whole environment must equal what _child_environment computes from the current
  // environment; the lines below pin down the individual rules.
  EXPECT_EQ(report.environment,
            _child_environment(product, TOKEN, platform::current_environment(), roots_));
  // Values are grouped by name, so a name sent twice shows up as two entries and fails the
  // single-value checks.
  std::map<std::string, std::vector<std::string>> seen;
  for (const auto& [name, value] : report.environment) {
    seen[name].push_back(value);
  }
  using Values = std::vector<std::string>;
  // Both are forced to "1" even though the launcher had "0".
  EXPECT_EQ(seen["PYTHONUTF8"], Values{"1"});
  EXPECT_EQ(seen["PYINSTALLER_RESET_ENVIRONMENT"], Values{"1"});
  EXPECT_EQ(seen["KESTRUN_ACCESS_TOKEN"], Values{TOKEN});
  // The mixed-case name Path is passed through under its own spelling, with its value unchanged.
  EXPECT_EQ(seen["Path"], Values{"/mixed/case"});
  EXPECT_EQ(seen["TMP"], Values{"/tmp"});
  EXPECT_EQ(seen["KESTRUN_LAB_DATA_DIR"], Values{data_folder(product).string()});
  EXPECT_EQ(seen["KESTRUN_DESKTOP_DATA_DIR"], Values{data_folder(product).string()});
  EXPECT_EQ(seen["KESTRUN_PRODUCT_ID"], Values{"vale"});
  // These are set or removed in the launcher's environment, and none of them may reach the child.
  for (const char* dropped : {"PYTHONPATH", "HTTP_PROXY", "TEMP"}) {
    SCOPED_TRACE(dropped);
    EXPECT_FALSE(seen.contains(dropped));
  }
  // Collects only the standard descriptors open in the test process. The child must report exactly
  // those, so no other descriptor is inherited.
  std::set<std::string> standard_streams;
  for (const int fd : {0, 1, 2}) {
    if (::fcntl(fd, F_GETFD) != -1) {
      standard_streams.insert(std::to_string(fd));
    }
  }
  EXPECT_EQ(report.descriptors, standard_streams);
  // An empty list means the ended child was reaped and left no zombie.
  EXPECT_EQ(launch_test::zombie_children(), std::vector<std::int64_t>{});
  // The launch changed nothing in the installation: it still validates.
  const install::Manifest manifest = install::_manifest(client_, product);
  EXPECT_EQ(install::_validate_install(roots_.user_root, product,
                                       install::_install_path(roots_.user_root, product, manifest),
                                       manifest),
            executable);
}

TEST_F(LaunchBot, AcceptsTheValidatedExecutableUnderAnyWindowsSpelling) {
  const Product product = publish("vale", "1.0.0");
  const fs::path executable = install(product);
  const std::string exact = executable.string();
  std::string upper = exact;
  for (char& c : upper) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  std::string backslashes = exact;
  std::replace(backslashes.begin(), backslashes.end(), '/', '\\');
  std::string doubled;
  for (const char c : exact) {
    // Every '/' becomes "//./", so "/a/b" turns into "//./a//./b". A trailing "/." is appended
    // below.
    doubled += c == '/' ? std::string("//./") : std::string(1, c);
  }
  // Relative to the temporary folder the path starts at "Local", so the relative rows resolve only
  // after moving into that folder.
  const fs::path relative = executable.lexically_relative(folder_.path());
  ASSERT_EQ(relative.begin()->string(), "Local");

  struct Row {
    const char* name;
    std::string given;
    bool from_temporary_folder;
  };
  const Row rows[] = {
      {"exact", exact, false},
      {"letter case", upper, false},
      {"backslashes", backslashes, false},
      {"doubled separators and dot components", doubled + "/.", false},
      {"relative to the current folder", relative.string(), true},
      {"relative with a dot", "./" + relative.string(), true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Declared inside the loop, so the folder change is undone at the end of each row.
    std::optional<CurrentFolderChange> moved;
    if (row.from_temporary_folder) {
      moved.emplace(folder_.path());
    }
    const ProbeReport report = launch_and_report(product, row.given);
    // The process always comes from the validated path, never from the given spelling.
    EXPECT_EQ(report.arguments, std::vector<std::string>{exact});
  }
}

TEST_F(LaunchBot, RefusesAnyOtherPathAndALink) {
  const Product product = publish("vale", "1.0.0");
  const fs::path executable = install(product);
  const fs::path copy = folder_.path() / "copy.exe";
  fs::copy_file(executable, copy);
  const fs::path outside_link = folder_.path() / "link.exe";
  fs::create_symlink(executable, outside_link);
  // A link whose path names the validated executable under Windows rules (another letter
  // case), while the installation itself stays untouched.
  std::string upper = executable.string();
  for (char& c : upper) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  const std::string temporary = folder_.path().string();
  // Keeps the temporary-folder prefix in its real case and upper-cases the rest. For temp "/t/x",
  // "/t/x/Local/.../bot/bot.exe" becomes "/t/x/LOCAL/.../BOT/BOT.EXE", a separate path holding a
  // link.
  const fs::path equal_link = temporary + upper.substr(temporary.size());
  fs::create_directories(equal_link.parent_path());
  fs::create_symlink(executable, equal_link);

  const fs::path dot_dot = executable.parent_path() / ".." / "bot" / "bot.exe";
  // Asserts that the dot-dot path really reaches the executable, so its refusal concerns the
  // spelling, not a missing file.
  ASSERT_TRUE(fs::equivalent(dot_dot, executable));
  const std::pair<const char*, fs::path> rows[] = {
      {"dot-dot reaching the same file", dot_dot},
      {"another file of the installation", executable.parent_path() / "readme.txt"},
      {"the install folder", executable.parent_path().parent_path()},
      {"a copy outside the installation", copy},
      {"a link outside the installation", outside_link},
      {"a link that compares equal", equal_link},
      {"empty", fs::path()},
  };
  for (const auto& [name, given] : rows) {
    SCOPED_TRACE(name);
    EXPECT_EQ(refusal(product, given), FOREIGN_EXECUTABLE);
  }
  // After all refusals, the real executable still starts, and it is the only start ever recorded.
  expect_only_this_start(product, executable);
}

TEST_F(LaunchBot, AManifestThatNamesAnotherPackageRefusesToStart) {
  const Product product = publish("vale", "1.0.0");
  const fs::path executable = install(product);
  const std::string sha = sha256_["vale"];
  const std::string download = download_["vale"];
  const std::int64_t size = size_["vale"];
  std::string early_digest = sha;
  // Flips the first hex character; the change at index 63 below flips the last one. The two are
  // expected to yield different messages.
  early_digest[0] = early_digest[0] == 'a' ? 'b' : 'a';
  std::string late_digest = sha;
  late_digest[63] = late_digest[63] == 'a' ? 'b' : 'a';

  struct Row {
    const char* name;
    std::string manifest;
    std::string message;
  };
  const Row rows[] = {
      {"another version", manifest_json("1.0.1", download, sha, size),
       std::string(install::INVALID_INSTALL)},
      {"another digest", manifest_json("1.0.0", download, early_digest, size),
       std::string(install::INVALID_INSTALL)},
      {"another digest in the same folder", manifest_json("1.0.0", download, late_digest, size),
       std::string(install::INSTALL_MISMATCH)},
      {"another size", manifest_json("1.0.0", download, sha, size + 1),
       std::string(install::INSTALL_MISMATCH)},
      {"an invalid manifest", "{\"version\": \"1.0.0\"}", std::string(install::INVALID_MANIFEST)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row replaces the served manifest before trying the launch.
    serve_manifest("vale", row.manifest);
    EXPECT_EQ(refusal(product, executable), row.message);
  }
  // A 404 for the manifest surfaces as the service client's text for that status.
  service_.answer("GET", "/manifests/vale.json", kestrun_kit::json_response("{}", 404));
  EXPECT_EQ(refusal(product, executable), service::APIError::text_for(404));

  // Other members alone change nothing: the same package starts.
  serve_manifest("vale", manifest_json("1.0.0", KitService::url("/elsewhere/other.zip"), sha, size,
                                       ", \"notes\": \"novidades\""));
  expect_only_this_start(product, executable);
}

TEST_F(LaunchBot, AnAlteredInstallationRefusesToStart) {
  const Product product = publish("vale", "1.0.0");
  const fs::path executable = install(product);
  // Appending one byte to a packaged file must be detected at launch.
  std::ofstream(executable.parent_path() / "readme.txt", std::ios::binary | std::ios::app) << "!";

  EXPECT_EQ(refusal(product, executable), install::FILES_CHANGED);
  // Nothing is created in the data folder when the check fails, so the installation check runs
  // before that folder is made.
  EXPECT_FALSE(fs::exists(data_folder(product)));
}

TEST_F(LaunchBot, ChecksTheTokenBeforeAnyRequest) {
  const Product product = publish("vale", "1.0.0");
  const fs::path executable = install(product);
  // The request record is cleared and the connection count noted, so any traffic from the bad
  // tokens would show.
  service_.clear_record();
  const std::size_t connections = service_.connections();
  // Empty, containing a space, containing a tab, and 8193 characters long: all four are refused
  // with the same sentence.
  const std::vector<std::string> tokens = {"", "com espaço", "tab\tinside", std::string(8193, 'a')};
  for (const std::string& token : tokens) {
    SCOPED_TRACE(token.substr(0, 20));
    EXPECT_EQ(refusal(product, executable, token), "Sessão inválida. Entre novamente.");
  }
  // No request and no new connection, so the token is rejected before the service is contacted.
  EXPECT_TRUE(service_.requests().empty());
  EXPECT_EQ(service_.connections(), connections);
}

TEST_F(LaunchBot, ASystemRefusalIsReportedInItsOwnWords) {
  // The package's executable is plain text, so installing it succeeds and the failure only appears
  // when the system is asked to run it.
  const Product product = publish("texto", "1.0.0", {{"bot/bot.exe", "não é um programa\n"}});
  const fs::path executable = install(product);

  EXPECT_EQ(refusal(product, executable), BOT_NOT_STARTED);
  // A failed start must not leave a zombie child either.
  EXPECT_EQ(launch_test::zombie_children(), std::vector<std::int64_t>{});
}

}  // namespace
}  // namespace kestrun_unified::launch
