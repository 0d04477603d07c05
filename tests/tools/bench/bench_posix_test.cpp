// The benchmark's quick mode as a smoke test: it builds both packages, installs, validates and
// runs the three baselines, and ends with one well-formed line per goal. No figure is judged.
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Finished {
  int status = -1;
  std::string output;
};

Finished run(const std::string& command) {
  Finished finished;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) {
    return finished;
  }
  char buffer[4096];
  while (const std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) {
    finished.output.append(buffer, got);
  }
  const int status = ::pclose(pipe);
  finished.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return finished;
}

TEST(Benchmark, QuickRunEndsWithEveryGoal) {
  std::string pattern = (fs::temp_directory_path() / "kestrun-bench-test-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path folder = pattern;
  struct Removal {
    fs::path folder;
    ~Removal() {
      std::error_code ignored;
      fs::remove_all(folder, ignored);
    }
  } removal{folder};

  const Finished finished =
      run(std::string(KESTRUN_BENCH_PATH) + " --quick --runs 1 --dir '" + folder.string() + "'");

  EXPECT_EQ(finished.status, 0) << finished.output;
  std::vector<std::string> goal_lines;
  std::istringstream lines(finished.output);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("goal ")) {
      goal_lines.push_back(line);
    }
  }
  const std::regex form(R"(goal ([A-Za-z0-9_]+) (-?[0-9]+\.[0-9]+) ([0-9]+\.[0-9]+) (met|missed))");
  std::set<std::string> names;
  for (const std::string& line : goal_lines) {
    SCOPED_TRACE(line);
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, form));
    names.insert(match[1]);
  }
  EXPECT_EQ(names, (std::set<std::string>{
                       "install_A_vs_unzip", "install_A_vs_bsdtar", "install_B_vs_unzip",
                       "install_B_vs_bsdtar", "validate_A_vs_sha256sum", "validate_B_vs_sha256sum",
                       "install_A_peak_MiB", "install_B_peak_MiB", "install_B_peak_over_A_MiB",
                       "validate_A_peak_MiB", "validate_B_peak_MiB"}))
      << finished.output;
  // The goal lines end the output.
  ASSERT_FALSE(goal_lines.empty());
  EXPECT_TRUE(finished.output.ends_with(goal_lines.back() + "\n"));
  // Its work folder is gone; nothing else was left in the folder it was given.
  EXPECT_TRUE(fs::is_empty(folder));
}

TEST(Benchmark, UsageErrorsExitWithTwo) {
  for (const char* arguments : {"--runs 0", "--only C", "--frobnicate", "--runs"}) {
    SCOPED_TRACE(arguments);
    const Finished finished = run(std::string(KESTRUN_BENCH_PATH) + " " + arguments);
    EXPECT_EQ(finished.status, 2);
    EXPECT_NE(finished.output.find("usage: kestrun-bench"), std::string::npos);
  }
}

}  // namespace
