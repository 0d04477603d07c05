// Real processes: the stand-in bot is started with spawn_detached and reports what it got.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "kestrun_unified/platform/environment.h"
#include "kestrun_unified/platform/process.h"
#include "tests/kestrun_unified/launch/probe_report.h"

namespace kestrun_unified::platform {
namespace {

namespace fs = std::filesystem;
using launch_test::ProbeReport;
using launch_test::TemporaryFolder;

// Descriptors opened without O_CLOEXEC, as a careless library in the launcher might leave
// them.
class InheritableDescriptors {
 public:
  // The constructor opens five descriptors without FD_CLOEXEC: a read-only /dev/null, both ends of
  // a pipe, a plain dup of stdout, and a copy of stderr. A launcher that closes nothing would pass
  // all of them on to the child. A failed open, dup or fcntl stores -1, which the case's
  // ASSERT_GE(fd, 3) then stops on. A failed pipe adds no entries at all.
  InheritableDescriptors() {
    fds_.push_back(::open("/dev/null", O_RDONLY));
    int pipe_fds[2] = {-1, -1};
    if (::pipe(pipe_fds) == 0) {
      fds_.push_back(pipe_fds[0]);
      fds_.push_back(pipe_fds[1]);
    }
    fds_.push_back(::dup(STDOUT_FILENO));
    // F_DUPFD takes the lowest free descriptor at or above 40, so one descriptor lies well above
    // the others and the check covers a high number as well as low ones.
    fds_.push_back(::fcntl(STDERR_FILENO, F_DUPFD, 40));
  }
  // Closes every entry that is not -1, so the descriptors do not outlive the case in the test
  // process.
  ~InheritableDescriptors() {
    for (const int fd : fds_) {
      if (fd >= 0) {
        ::close(fd);
      }
    }
  }
  const std::vector<int>& fds() const { return fds_; }

 private:
  std::vector<int> fds_;
};

// The descriptors 0, 1 and 2 that are open in this process, as decimal strings like the report's
// "fd" records. F_GETFD returns -1 on a closed descriptor. The started bot must hold exactly these
// and nothing more.
std::set<std::string> standard_streams_open_here() {
  std::set<std::string> open;
  for (const int fd : {0, 1, 2}) {
    if (::fcntl(fd, F_GETFD) != -1) {
      open.insert(std::to_string(fd));
    }
  }
  return open;
}

class SpawnDetached : public ::testing::Test {
 protected:
  // Each case gets its own copy of the probe under a folder whose path holds a space. Its report,
  // its starts file and its working folder therefore belong to this case alone.
  void SetUp() override {
    bot_folder_ = folder_.path() / "bots dir" / "vale";
    fs::create_directories(bot_folder_);
    bot_ = bot_folder_ / "bot.exe";
    fs::copy_file(KESTRUN_LAUNCH_PROBE, bot_);
  }

  // Options that start `program` exactly as given: argument zero is the program's path, and the
  // working folder is the folder holding it. The environment mixes names that differ only in case
  // (PATH and Path), a value with a space and '=', an empty value, and non-ASCII text with a
  // character outside the basic plane. All of these must reach the child unchanged and in this
  // order.
  LaunchOptions options_for(const fs::path& program) const {
    LaunchOptions options;
    options.program = program;
    options.arguments = {program.string()};
    options.working_folder = program.parent_path();
    options.environment = {{"PATH", "/usr/bin:/bin"},
                           {"Path", "mixed"},
                           {"KESTRUN_ACCESS_TOKEN", "tok en=1"},
                           {"EMPTY", ""},
                           {"UNICODE", "João ação \U0001F600"}};
    return options;
  }

  TemporaryFolder folder_;
  fs::path bot_folder_;
  fs::path bot_;
};

TEST_F(SpawnDetached, StartsTheProgramWithExactlyItsOptionsAndNothingOfTheLauncher) {
  const InheritableDescriptors inheritable;
  // Preconditions of the case: every extra descriptor lies above the standard streams and is
  // inheritable. If the report then lacks them, the launcher itself closed or masked them.
  for (const int fd : inheritable.fds()) {
    ASSERT_GE(fd, 3);
    ASSERT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  }
  const LaunchOptions options = options_for(bot_);

  const std::int64_t pid = spawn_detached(options);

  // If the probe never writes, wait_for records a failure after PATIENCE and returns an empty
  // report, so the checks below fail rather than hang.
  const ProbeReport report = ProbeReport::wait_for(bot_folder_);
  EXPECT_EQ(report.pid, pid);
  EXPECT_EQ(report.arguments, std::vector<std::string>{bot_.string()});
  // The reported folder is compared with the canonical path of the bot folder rather than with the
  // path as built.
  EXPECT_EQ(fs::path(report.folder), fs::canonical(bot_folder_));
  // Exact equality, order and both PATH and Path included: nothing of the test process's own
  // environment may reach the child.
  EXPECT_EQ(report.environment, options.environment);
  // None of the five inheritable descriptors may appear; only the standard streams open here may
  // be open in the child.
  EXPECT_EQ(report.descriptors, standard_streams_open_here());

  // Once the bot has ended, an unreaped child of this process would be a zombie whose parent is
  // the test process, so the list must be empty.
  launch_test::wait_until_gone(pid);
  EXPECT_EQ(launch_test::zombie_children(), std::vector<std::int64_t>{});
}

TEST_F(SpawnDetached, AnEmptyEnvironmentStaysEmpty) {
  LaunchOptions options = options_for(bot_);
  // A cleared environment must reach the child as none at all, not as the launcher's own
  // variables.
  options.environment.clear();

  const std::int64_t pid = spawn_detached(options);

  const ProbeReport report = ProbeReport::wait_for(bot_folder_);
  EXPECT_EQ(report.pid, pid);
  EXPECT_EQ(report.environment, Environment{});
  launch_test::wait_until_gone(pid);
}

TEST_F(SpawnDetached, RefusalsAreReportedAndLeaveNoProcessBehind) {
  const fs::path not_executable = bot_folder_ / "readme.exe";
  // A regular file with only owner read and write exists but cannot be executed, so starting it
  // must give EACCES.
  std::ofstream(not_executable) << "not a program";
  fs::permissions(not_executable, fs::perms::owner_read | fs::perms::owner_write);
  const fs::path folder_as_program = bot_folder_;

  struct Row {
    const char* name;
    LaunchOptions options;
    int code;
  };
  // Each row must throw SpawnError with its code: an errno from the attempted start, or
  // OPTIONS_REFUSED for options rejected before any start. Rows 3, 5, 6 and 7 begin as valid
  // options for the bot and are each broken below, so the indices there must follow this order.
  Row rows[] = {
      {"missing program", options_for(bot_folder_ / "missing.exe"), ENOENT},
      {"program without execute permission", options_for(not_executable), EACCES},
      {"a folder as the program", options_for(folder_as_program), EACCES},
      {"missing working folder", options_for(bot_), ENOENT},
      {"relative program", options_for("bot.exe"), SpawnError::OPTIONS_REFUSED},
      {"no arguments", options_for(bot_), SpawnError::OPTIONS_REFUSED},
      {"a name holding =", options_for(bot_), SpawnError::OPTIONS_REFUSED},
      {"an empty name", options_for(bot_), SpawnError::OPTIONS_REFUSED},
  };
  rows[3].options.working_folder = bot_folder_ / "missing";
  rows[5].options.arguments.clear();
  rows[6].options.environment.emplace_back("A=B", "c");
  rows[7].options.environment.emplace_back("", "c");

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    try {
      spawn_detached(row.options);
      ADD_FAILURE() << "started";
    } catch (const SpawnError& error) {
      EXPECT_EQ(error.code(), row.code);
    }
  }
  // No row got as far as running the probe, which would have written its report here.
  EXPECT_FALSE(fs::exists(bot_folder_ / "launch-probe-report"));
  // A failed start must not leave a child behind unreaped either.
  EXPECT_EQ(launch_test::zombie_children(), std::vector<std::int64_t>{});
}

TEST(CurrentEnvironment, ListsTheVariablesAsTheSystemHoldsThemInOrder) {
  ASSERT_EQ(::setenv("KESTRUN_LAUNCH_TEST_VALUE", "a=b=c", 1), 0);
  ASSERT_EQ(::setenv("KESTRUN_LAUNCH_TEST_EMPTY", "", 1), 0);
  std::vector<std::string> expected;
  // environ is read after both setenv calls and before current_environment, so both see the same
  // list. The two variables are unset right after the read, so later cases find the environment as
  // it was.
  for (char** entry = environ; *entry != nullptr; ++entry) {
    expected.emplace_back(*entry);
  }
  const Environment environment = current_environment();
  ::unsetenv("KESTRUN_LAUNCH_TEST_VALUE");
  ::unsetenv("KESTRUN_LAUNCH_TEST_EMPTY");

  std::vector<std::string> listed;
  // Joining with '=' rebuilds each environ entry only when current_environment splits at the first
  // '='. For example, the name "KESTRUN_LAUNCH_TEST_VALUE" with the value "a=b=c" gives back the
  // entry that setenv made.
  for (const auto& [name, value] : environment) {
    listed.push_back(name + "=" + value);
  }
  EXPECT_EQ(listed, expected);
  // Both variables must also appear as split pairs: the value with '=' kept whole, and the empty
  // value kept rather than dropped.
  for (const auto& variable :
       {std::pair<std::string, std::string>("KESTRUN_LAUNCH_TEST_VALUE", "a=b=c"),
        std::pair<std::string, std::string>("KESTRUN_LAUNCH_TEST_EMPTY", "")}) {
    SCOPED_TRACE(variable.first);
    EXPECT_NE(std::find(environment.begin(), environment.end(), variable), environment.end());
  }
}

}  // namespace
}  // namespace kestrun_unified::platform
