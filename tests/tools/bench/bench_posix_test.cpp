// The benchmark's quick mode as a smoke test: it builds both packages, installs, validates and
// runs the three baselines, and ends with one well-formed line per goal. No figure is judged.
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "kestrun_unified/common/json.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Status stays -1 when the pipe cannot be opened or the child does not exit normally, so a crash
// or a kill never compares equal to 0 or 2.
struct Finished {
  int status = -1;
  std::string output;
};

// Runs `command` through the shell with standard error merged into standard output, reads until
// fread returns 0, then pclose waits for the child and yields its wait status.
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
  // mkdtemp rewrites the six X's in place, so the pattern must be a writable string passed by
  // data().
  std::string pattern = (fs::temp_directory_path() / "kestrun-bench-test-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path folder = pattern;
  // Declared only after mkdtemp succeeded, so there is always a folder to remove; the destructor
  // runs even when a later ASSERT returns early, and the error_code overload keeps cleanup from
  // throwing.
  struct Removal {
    fs::path folder;
    ~Removal() {
      std::error_code ignored;
      fs::remove_all(folder, ignored);
    }
  } removal{folder};

  // The figures go in a second folder so that the JSON file does not count against the final check
  // that the work folder is empty.
  std::string figures_pattern =
      (fs::temp_directory_path() / "kestrun-bench-figures-XXXXXX").string();
  ASSERT_NE(::mkdtemp(figures_pattern.data()), nullptr);
  const Removal figures_removal{figures_pattern};
  const fs::path figures = fs::path(figures_pattern) / "figures.json";

  // The command goes through the shell, so the paths are wrapped in single quotes.
  const Finished finished = run(std::string(KESTRUN_BENCH_PATH) + " --quick --runs 1 --dir '" +
                                folder.string() + "' --json '" + figures.string() + "'");

  EXPECT_EQ(finished.status, 0) << finished.output;
  std::vector<std::string> goal_lines;
  std::istringstream lines(finished.output);
  // Only lines that begin with "goal " are collected; everything else the benchmark prints is
  // ignored here.
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("goal ")) {
      goal_lines.push_back(line);
    }
  }
  // The whole line must match: a name, a figure that may be negative, an unsigned figure, and a
  // verdict; "goal install_A_vs_unzip 1.25 2.00 met" matches, while "1" without a decimal point
  // does not.
  const std::regex form(R"(goal ([A-Za-z0-9_]+) (-?[0-9]+\.[0-9]+) ([0-9]+\.[0-9]+) (met|missed))");
  std::set<std::string> names;
  for (const std::string& line : goal_lines) {
    SCOPED_TRACE(line);
    std::smatch match;
    // The first malformed line ends the test; the set then holds each name once, so the comparison
    // below checks which goals appear, not how often.
    ASSERT_TRUE(std::regex_match(line, match, form));
    names.insert(match[1]);
  }
  EXPECT_EQ(names, (std::set<std::string>{
                       "install_A_vs_unzip", "install_A_vs_bsdtar", "install_B_vs_unzip",
                       "install_B_vs_bsdtar", "validate_A_vs_sha256sum", "validate_B_vs_sha256sum",
                       "install_A_above_idle_MiB", "install_B_above_idle_MiB",
                       "install_25000_above_idle_MiB", "validate_A_above_idle_MiB",
                       "validate_B_above_idle_MiB", "validate_25000_above_idle_MiB",
                       "install_per_file_25000_vs_2500", "validate_per_file_25000_vs_2500",
                       "install_memory_per_entry_bytes", "validate_memory_per_entry_bytes"}))
      << finished.output;
  // The JSON figures hold every package of the run and the same goals as the lines.
  std::ifstream in(figures, std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const kestrun_unified::json::Value document = kestrun_unified::json::parse(text);
  ASSERT_TRUE(document.is_object());
  const kestrun_unified::json::Object& root = document.as_object();
  ASSERT_NE(root.find("packages"), nullptr);
  std::set<std::string> packages;
  for (const auto& [name, package] : root.find("packages")->as_object()) {
    packages.insert(name);
    SCOPED_TRACE(name);
    // With --runs 1, each package's install timings hold exactly one entry.
    EXPECT_EQ(package.as_object().find("seconds")->as_object().find("install")->as_array().size(),
              1u);
  }
  EXPECT_EQ(packages, (std::set<std::string>{"A", "B", "E", "N2500", "N10000", "N25000"}));
  EXPECT_EQ(root.find("per_file")->as_object().size(), 3u);
  std::set<std::string> json_goals;
  for (const auto& goal : root.find("goals")->as_array()) {
    json_goals.insert(goal.as_object().find("name")->as_string());
  }
  EXPECT_EQ(json_goals, names);
  // The goal lines end the output.
  ASSERT_FALSE(goal_lines.empty());
  // The last goal line must be the final line of output, ended by a newline.
  EXPECT_TRUE(finished.output.ends_with(goal_lines.back() + "\n"));
  // Its work folder is gone; nothing else was left in the folder it was given.
  EXPECT_TRUE(fs::is_empty(folder));
}

// Each case must exit with 2 and print the usage text: zero runs, an unknown package, an unknown
// option, and --runs with no value.
TEST(Benchmark, UsageErrorsExitWithTwo) {
  for (const char* arguments : {"--runs 0", "--only C", "--frobnicate", "--runs"}) {
    SCOPED_TRACE(arguments);
    const Finished finished = run(std::string(KESTRUN_BENCH_PATH) + " " + arguments);
    EXPECT_EQ(finished.status, 2);
    EXPECT_NE(finished.output.find("usage: kestrun-bench"), std::string::npos);
  }
}

}  // namespace
