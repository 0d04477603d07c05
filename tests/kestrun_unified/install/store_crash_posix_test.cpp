// An installation stopped dead in a process of its own, at every step and during a throttled
// download, never blocks the next one: whatever the killed process left, a new process then
// ends with exactly one complete, valid install folder, the lock file and the current record.
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kestrun_unified/common/config.h"
#include "kestrun_unified/common/json.h"
#include "kestrun_unified/install/store.h"
#include "tests/kestrun_unified/install/package_fixture.h"
#include "tests/tools/dev_service/child_process.h"

namespace kestrun_unified::install {
namespace {

namespace fs = std::filesystem;
using kestrun_tools::testing::ChildProcess;
using kestrun_tools::testing::eventually;
using testing::read_bytes;

// The status with which the child ends itself at its stop point.
constexpr int ENDED = 86;
constexpr int KILLED = 128 + SIGKILL;
constexpr std::chrono::seconds CHILD_LIMIT{120};
const std::string ARCHIVE_PATH = "/pacotes/corvane-1.4.0.zip";
// The throttled archive: this many parts, each after a pause.
constexpr std::size_t PARTS = 8;
constexpr std::chrono::milliseconds PART_PAUSE{100};

class StoreCrashTest : public testing::PackageFixture {
 protected:
  StoreCrashTest()
      : archive_(testing::package_bytes(testing::default_files())),
        manifest_(serve_archive(product_, "1.4.0", archive_)) {}
  // The throttled route reads this fixture's members: no answer may outlive them.
  ~StoreCrashTest() override { service_.stop(); }

  std::vector<std::string> arguments(const std::string& end) const {
    std::vector<std::string> arguments = {KESTRUN_INSTALL_CHILD, user_root().string(),
                                          url("/manifestos/corvane.json"), service_.connect_to(),
                                          service_.ca_bundle().string()};
    if (!end.empty()) {
      arguments.push_back(end);
    }
    return arguments;
  }

  fs::path next_log() { return local_ / ("child-" + std::to_string(++children_) + ".log"); }

  // Runs one child to its end; its exit status (128 + the signal when one ended it).
  int run(const std::string& end) {
    const fs::path log = next_log();
    ChildProcess child(arguments(end), {}, log);
    const std::optional<int> status = child.wait(CHILD_LIMIT);
    EXPECT_TRUE(status) << "the child did not end";
    last_output_ = child.output();
    return status.value_or(-1);
  }

  // The archive in PARTS parts, each after PART_PAUSE; parts_sent_ counts those written.
  void serve_throttled() {
    parts_sent_ = 0;
    service_.route("GET", ARCHIVE_PATH, [this](const kestrun_tools::Request&) {
      kestrun_tools::Response response;
      response.headers = {{"Content-Length", std::to_string(archive_.size())}};
      response.body_writer = [this](kestrun_tools::Sink& sink) {
        const std::size_t part = (archive_.size() + PARTS - 1) / PARTS;
        for (std::size_t at = 0; at < archive_.size(); at += part) {
          if (!sink.pause(PART_PAUSE) || !sink.write(std::string_view(archive_).substr(at, part))) {
            return;
          }
          ++parts_sent_;
        }
      };
      return response;
    });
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
    EXPECT_EQ(last_output_, (install_folder() / "bin" / "bot.exe").string() + "\n");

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
                                    {"directory", json::Value(install_folder().string())}}));
  }

  std::string archive_;
  Product product_ = product_named("corvane");
  Manifest manifest_;
  std::atomic<std::size_t> parts_sent_{0};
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
    serve_throttled();
    {
      ChildProcess child(arguments(""), {}, next_log());
      ASSERT_TRUE(eventually([&] { return parts_sent_ >= row.parts; }, CHILD_LIMIT));
      std::this_thread::sleep_for(row.later);
      child.signal(SIGKILL);
      const std::optional<int> status = child.wait(CHILD_LIMIT);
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
