// The built kestrun-launcher as a process: exit statuses, standard streams and the files it
// leaves in its working folder.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kestrun_unified/common/config.h"
#include "unified_launcher/command_line.h"

// The parent's environment, copied below into the child's with some variables dropped.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// status is the exit code, or 128 plus the signal number when a signal ended the child. It stays
// -1 when spawning failed.
struct Result {
  int status = -1;
  std::string out;
  std::string err;
  double seconds = 0;
};

// Read in binary mode so the bytes compare exactly with the expected report.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Lists every entry under folder, folders included, as relative paths with forward slashes. A
// report at saida/r.json therefore lists both "saida" and "saida/r.json".
std::set<std::string> listing(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    names.insert(fs::relative(entry.path(), folder).generic_string());
  }
  return names;
}

class LauncherProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and the test name make each run's folder unique. remove_all clears anything left
    // over from an earlier run with the same name.
    base = fs::temp_directory_path() /
           ("kestrun-cli-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base);
    cwd = base / "cwd";
    fs::create_directories(cwd);
    // The stream files live beside cwd, not in it, so listing(cwd) shows only what the launcher
    // itself wrote.
    fs::create_directories(base / "streams");
  }
  void TearDown() override { fs::remove_all(base); }

  // Runs the launcher in `cwd` without a display, its streams captured outside `cwd`.
  Result run(const std::vector<std::string>& options) {
    // argv[0] is the program path, followed by the options unchanged.
    std::vector<std::string> args{KESTRUN_LAUNCHER_PATH};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char*> argv;
    // The data() pointers stay valid because args is not resized after this point.
    for (std::string& arg : args) {
      argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    std::vector<std::string> env;
    // Copies the environment, dropping the display variables so the child finds no display, and
    // dropping any LSAN_OPTIONS so it can be replaced below. Each prefix includes the "=", so only
    // exact names match.
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry(*e);
      for (const char* dropped :
           {"DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM=", "LSAN_OPTIONS="}) {
        if (entry.rfind(dropped, 0) == 0) {
          // Leaves the inner loop and skips the push for a dropped entry.
          goto skip;
        }
      }
      env.push_back(entry);
    skip:;
    }
    // The leak sanitizer in the child reads this suppressions file.
    env.push_back(std::string("LSAN_OPTIONS=suppressions=") + KESTRUN_LSAN_SUPPRESSIONS);
    std::vector<char*> envp;
    for (std::string& entry : env) {
      envp.push_back(entry.data());
    }
    envp.push_back(nullptr);

    const std::string out_path = (base / "streams" / "out").string();
    const std::string err_path = (base / "streams" / "err").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // stdin is /dev/null, so a read by the launcher gets end of file at once instead of blocking.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // A non-portable extension that starts the child in cwd, so relative report paths resolve
    // there.
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    Result result;
    const auto started = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int spawned =
        posix_spawn(&pid, KESTRUN_LAUNCHER_PATH, &actions, nullptr, argv.data(), envp.data());
    // The actions are released whether or not the spawn succeeded.
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      ADD_FAILURE() << "posix_spawn: " << std::strerror(spawned);
      return result;
    }
    int wait_status = 0;
    // Waits with no time limit for the child to end.
    waitpid(pid, &wait_status, 0);
    result.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // Example: a child killed by signal 11 gives 139.
    result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    result.out = read(out_path);
    result.err = read(err_path);
    return result;
  }

  fs::path base;
  fs::path cwd;
};

// stderr of every usage error starts with this line, and so does stdout of --help.
const std::string USAGE = unified_launcher::usage_line("kestrun-launcher");

// The report the smoke check must write, with LF line ends. "frozen" follows the FROZEN constant
// of the build under test.
std::string expected_report() {
  return std::string("{\n") + "  \"ok\": true,\n" + "  \"version\": \"1.7.0\",\n" +
         "  \"frozen\": " + (kestrun_unified::FROZEN ? "true" : "false") + ",\n" +
         "  \"isolated\": true,\n" + "  \"real_auth\": false,\n" + "  \"game_opened\": false,\n" +
         "  \"two_server_selection\": true,\n" + "  \"error_recovery\": true,\n" +
         "  \"session_reused\": true,\n" + "  \"launcher_stays_open\": true,\n" +
         "  \"local_logout_preserves_bots\": true\n" + "}\n";
}

// Each row must exit with status 2, print nothing on stdout, print the usage and one error line on
// stderr, and create no file. An empty report value counts as missing, --tls-self-test does not
// stand in for --report, an ambiguous prefix names its candidates, and an unknown option is
// reported ahead of the other problems.
TEST_F(LauncherProcessTest, UsageErrorsExitTwoBeforeTouchingAnything) {
  struct Row {
    std::vector<std::string> options;
    std::string message;
  };
  const Row rows[] = {
      {{"--smoke-check"}, "--smoke-check exige --report"},
      {{"--smoke-check", "--report="}, "--smoke-check exige --report"},
      {{"--smoke-check", "--report", ""}, "--smoke-check exige --report"},
      {{"--smoke-check", "--tls-self-test", "t.json"}, "--smoke-check exige --report"},
      {{"-platform", "offscreen"}, "opção não reconhecida: -platform"},
      {{"--s", "--report=r.json"}, "opção ambígua: --s (pode ser --server, --smoke-check)"},
      {{"--bogus", "--smoke-check", "--report=r.json"}, "opção não reconhecida: --bogus"},
      {{"--report"}, "a opção --report exige um valor"},
      {{"--smoke-check", "--report=r.json", "r2.json"}, "argumentos não reconhecidos: r2.json"},
  };
  for (const Row& row : rows) {
    std::string joined;
    for (const std::string& option : row.options) {
      joined += "[" + option + "]";
    }
    // The brackets make an empty argument visible as [] in the failure trace.
    SCOPED_TRACE(joined);
    const Result result = run(row.options);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, USAGE + "kestrun-launcher: error: " + row.message + "\n");
    EXPECT_TRUE(listing(cwd).empty());
  }
}

TEST_F(LauncherProcessTest, HelpPrintsToStandardOutputAndExitsZero) {
  const Result result = run({"--help"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out.rfind(USAGE, 0), 0u);
  EXPECT_NE(result.out.find("Kestrun Launcher"), std::string::npos);
  EXPECT_NE(result.out.find("--tls-self-test PATH"), std::string::npos);
  EXPECT_TRUE(listing(cwd).empty());
}

TEST_F(LauncherProcessTest, TheSmokeCheckRunsHeadlessAndWritesItsReport) {
  // Unique prefixes of the options are accepted: --smoke for --smoke-check and --rep for --report.
  const Result result = run({"--smoke", "--rep=r.json"});
  // The wall time is both recorded in the test report and printed.
  RecordProperty("smoke_check_seconds", std::to_string(result.seconds));
  std::cout << "smoke check wall time: " << result.seconds << " s\n";
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "");
  // The smoke check leaves exactly one file, the report, in its working folder.
  EXPECT_EQ(listing(cwd), std::set<std::string>{"r.json"});
  EXPECT_EQ(read(cwd / "r.json"), expected_report());
}

// When both modes are given, only the smoke check's report appears and no t.json is written.
TEST_F(LauncherProcessTest, TheSmokeCheckWinsOverTheTlsSelfTest) {
  const Result result = run({"--smoke-check", "--report", "r.json", "--tls-self-test", "t.json"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(listing(cwd), std::set<std::string>{"r.json"});
}

TEST_F(LauncherProcessTest, TheReportCreatesMissingFoldersAndReplacesAFile) {
  fs::create_directories(cwd / "saida");
  // A 10000-byte file, longer than the report, shows that the old file is replaced rather than
  // partly overwritten.
  std::ofstream(cwd / "saida" / "r.json") << std::string(10000, 'x');
  Result result = run({"--smoke-check", "--report=saida/r.json"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(read(cwd / "saida" / "r.json"), expected_report());

  // The missing nested folders are created, and a non-ASCII file name is kept as given.
  result = run({"--smoke-check", "--report", "novas/pastas/relatório.json"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(read(cwd / "novas" / "pastas" / "relatório.json"), expected_report());
}

TEST_F(LauncherProcessTest, AReportThatCannotBeWrittenFailsTheMode) {
  // A folder at the report's path makes the write fail. The launcher must exit nonzero with a
  // prefixed error, leave the folder as it was, and create nothing else.
  fs::create_directories(cwd / "r.json");
  const Result result = run({"--smoke-check", "--report=r.json"});
  EXPECT_NE(result.status, 0);
  EXPECT_EQ(result.err.rfind("kestrun-launcher: ", 0), 0u) << result.err;
  EXPECT_TRUE(fs::is_directory(cwd / "r.json"));
  EXPECT_EQ(listing(cwd), std::set<std::string>{"r.json"});
}

}  // namespace
