// An installation stopped dead in a process of its own, at every step and during a throttled
// download, never blocks the next one: whatever the killed process left, a new process then
// ends with exactly one complete, valid install folder, the lock file and the current record.
// The same test on every platform; the child is started and killed (SIGKILL on POSIX,
// TerminateProcess on Windows) through the test support's child-process runner.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kestrun_unified/common/config.h"
#include "kestrun_unified/common/json.h"
#include "kestrun_unified/install/store.h"
#include "kestrun_unified/platform/environment.h"
#include "kestrun_unified/platform/os.h"
#include "tests/kestrun_unified/install/package_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/kit_access.h"

namespace kestrun_unified::install {
namespace {

namespace fs = std::filesystem;
using kestrun_testing::ChildProgram;
using kestrun_testing::eventually;
using testing::read_bytes;

// The status with which the child ends itself at its stop point.
constexpr int ENDED = 86;
constexpr int KILLED = kestrun_testing::KILLED_STATUS;
constexpr std::chrono::seconds CHILD_LIMIT{120};
const std::string ARCHIVE_PATH = "/pacotes/corvane-1.4.0.zip";
// The throttled archive: this many parts, each sent when the test lets it go.
constexpr std::size_t PARTS = 8;

class StoreCrashTest : public testing::PackageFixture {
 protected:
  StoreCrashTest()
      : archive_(testing::package_bytes(testing::default_files())),
        manifest_(serve_archive(product_, "1.4.0", archive_)) {}
  // A child that installs into the current USER_ROOT and stops at `end` (none when empty),
  // reaching the service as the test does and with nothing else of the test's environment.
  std::unique_ptr<ChildProgram> start_child(const std::string& end) {
    std::vector<std::string> arguments = {utf8(user_root()), url("/manifestos/corvane.json")};
    if (!end.empty()) {
      arguments.push_back(end);
    }
    platform::Environment environment = kestrun_testing::minimal_environment(local_.path());
    for (auto& variable : kestrun_testing::child_reach(service_)) {
      environment.push_back(std::move(variable));
    }
    const fs::path log = local_ / ("child-" + std::to_string(++children_) + ".log");
    return std::make_unique<ChildProgram>(kestrun_testing::built_program(KESTRUN_INSTALL_CHILD),
                                          arguments, environment, log);
  }

  // Runs one child to its end; its exit status.
  int run(const std::string& end) {
    const std::unique_ptr<ChildProgram> child = start_child(end);
    const std::optional<int> status = child->wait(CHILD_LIMIT);
    EXPECT_TRUE(status) << "the child did not end";
    last_output_ = child->output();
    return status.value_or(-1);
  }

  static std::string utf8(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
  }

  // The gate before part `part` (1 to PARTS) of the throttled archive of round `round`;
  // PARTS + 1 is the one after the last part.
  static std::string gate(const std::string& round, std::size_t part) {
    return round + ": part " + std::to_string(part);
  }

  // The archive in PARTS parts, each held at its gate until send_parts lets it go.
  void serve_throttled(const std::string& round) {
    const std::size_t part = (archive_.size() + PARTS - 1) / PARTS;
    kestrun_kit::Response response;
    response.headers = {{"Content-Length", std::to_string(archive_.size())}};
    response.body_script = kestrun_kit::Script{};
    for (std::size_t at = 0, index = 1; at < archive_.size(); at += part, ++index) {
      response.body_script->push_back(kestrun_kit::steps::wait_for(gate(round, index)));
      response.body_script->push_back(kestrun_kit::steps::write(archive_.substr(at, part)));
    }
    response.body_script->push_back(kestrun_kit::steps::wait_for(gate(round, PARTS + 1)));
    service_.answer("GET", ARCHIVE_PATH, response);
  }

  // Lets the first `parts` parts go and returns once they have been written: the script
  // waits at the next gate.
  bool send_parts(const std::string& round, std::size_t parts) {
    for (std::size_t index = 1; index <= parts; ++index) {
      service_.release(gate(round, index));
    }
    return eventually([&] { return service_.reached(gate(round, parts + 1)) > 0; }, CHILD_LIMIT);
  }

  void serve_at_full_speed() {
    service_.answer("GET", ARCHIVE_PATH, testing::body_response(archive_));
  }

  fs::path product_root() const { return _product_root(user_root(), product_); }
  fs::path install_folder() const { return _install_path(user_root(), product_, manifest_); }

  // A new process installs (or only validates) and leaves the one state every round must end
  // in, whatever the killed process left behind.
  void install_again_and_check() {
    ASSERT_EQ(run(""), 0) << last_output_;
    // One line, ended as the platform's text streams end it.
    EXPECT_EQ(last_output_,
              utf8(install_folder() / "bin" / "bot.exe") + std::string(platform::NATIVE_NEWLINE));

    // The product root: the lock file, exactly one install folder, and nothing else but
    // staging folders of killed attempts.
    std::size_t install_folders = 0;
    for (const std::string& name : names_in(product_root())) {
      if (name == LOCK_FILE) {
        continue;
      }
      if (name == install_folder().filename().string()) {
        ++install_folders;
        continue;
      }
      EXPECT_TRUE(name.starts_with(STAGING_PREFIX) &&
                  name.size() == STAGING_PREFIX.size() + platform::RANDOM_NAME_LENGTH &&
                  fs::is_directory(product_root() / name))
          << name;
    }
    EXPECT_EQ(install_folders, 1u);
    EXPECT_EQ(read_bytes(product_root() / LOCK_FILE), std::string(1, '\0'));
    // Complete and valid: every file re-hashed against the marker.
    EXPECT_EQ(_validate_install(user_root(), product_, install_folder(), manifest_),
              install_folder() / "bin" / "bot.exe");
    const json::Object record =
        json::parse(read_bytes(user_root() / "current" / "corvane.json")).as_object();
    EXPECT_EQ(record, (json::Object{{"schema", json::Value(1)},
                                    {"product", json::Value("corvane")},
                                    {"version", json::Value("1.4.0")},
                                    {"sha256", json::Value(manifest_.sha256())},
                                    {"directory", json::Value(utf8(install_folder()))}}));
  }

  std::string archive_;
  Product product_ = product_named("corvane");
  Manifest manifest_;
  int children_ = 0;
  std::string last_output_;
};

TEST_F(StoreCrashTest, AProcessEndedAtAnyStepBlocksNothing) {
  if (!DEV_SEAMS) {
    GTEST_SKIP() << "the step seam exists in development builds only";
  }
  for (const char* step :
       {"create_staging", "create_payload", "download", "extract", "write_marker", "publish",
        "validate", "record_current", "report_installed", "clean_up"}) {
    SCOPED_TRACE(step);
    context_.user_root = local_ / step;
    ASSERT_EQ(run(std::string("step:") + step), ENDED) << last_output_;
    install_again_and_check();
  }
}

TEST_F(StoreCrashTest, AProcessEndedInsideAnAtomicWriteBlocksNothing) {
  for (const char* file : {".kestrun-install.json", "corvane.json"}) {
    SCOPED_TRACE(file);
    context_.user_root = local_ / file;
    ASSERT_EQ(run(std::string("write:") + file), ENDED) << last_output_;
    install_again_and_check();
  }
}

TEST_F(StoreCrashTest, AProcessKilledDuringAThrottledDownloadBlocksNothing) {
  struct Row {
    const char* name;
    std::size_t parts;                // killed once this many parts have been sent
    std::chrono::milliseconds later;  // and this much later
  };
  const std::vector<Row> rows = {
      {"after the first part", 1, std::chrono::milliseconds(0)},
      {"halfway", PARTS / 2, std::chrono::milliseconds(0)},
      {"before the last part", PARTS - 1, std::chrono::milliseconds(30)},
      // Past the download: wherever the kill lands in unpacking or publishing.
      {"with the last part", PARTS, std::chrono::milliseconds(0)},
      {"a moment after the last part", PARTS, std::chrono::milliseconds(40)},
      {"later still", PARTS, std::chrono::milliseconds(150)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    context_.user_root = local_ / row.name;
    serve_throttled(row.name);
    {
      const std::unique_ptr<ChildProgram> child = start_child("");
      ASSERT_TRUE(eventually([&] { return service_.reached(gate(row.name, 1)) > 0; }, CHILD_LIMIT));
      ASSERT_TRUE(send_parts(row.name, row.parts));
      std::this_thread::sleep_for(row.later);
      child->kill();
      const std::optional<int> status = child->wait(CHILD_LIMIT);
      ASSERT_TRUE(status);
      if (row.parts < PARTS) {
        EXPECT_EQ(*status, KILLED);  // still waiting for the rest of the archive
      } else {
        EXPECT_TRUE(*status == KILLED || *status == 0) << *status;
      }
    }
    serve_at_full_speed();
    install_again_and_check();
  }
}

}  // namespace
}  // namespace kestrun_unified::install
