// Helpers of the launch tests on POSIX: temporary folders, the stand-in bot's report, and
// the processes the test process leaves behind.
#pragma once

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kestrun_unified/platform/environment.h"
#include "tests/kestrun_unified/launch/probe_records.h"
#include "tests/support/temp_folder.h"

namespace launch_test {

namespace fs = std::filesystem;

using TemporaryFolder = kestrun_testing::TempFolder;

// Long enough for a loaded machine; only an upper bound for a wait, never measured.
inline constexpr std::chrono::seconds PATIENCE{60};

// What the stand-in bot wrote into "launch-probe-report" of its folder.
struct ProbeReport {
  std::int64_t pid = 0;
  std::vector<std::string> arguments;
  std::string folder;
  kestrun_unified::platform::Environment environment;
  std::set<std::string> descriptors;

  static ProbeReport parse(const std::string& text) {
    ProbeReport report;
    for_each_probe_record(text, [&report](const std::string& tag, const std::string& bytes) {
      if (tag == "pid") {
        report.pid = std::stoll(bytes);
      } else if (tag == "arg") {
        report.arguments.push_back(bytes);
      } else if (tag == "cwd") {
        report.folder = bytes;
      } else if (tag == "env") {
        const std::size_t equals = bytes.find('=');
        report.environment.emplace_back(
            bytes.substr(0, equals), equals == std::string::npos ? "" : bytes.substr(equals + 1));
      } else if (tag == "fd") {
        report.descriptors.insert(bytes);
      } else {
        throw std::runtime_error("unknown record in probe report: " + tag);
      }
    });
    return report;
  }

  // Waits for the report in `folder`; fails the test when none comes.
  static ProbeReport wait_for(const fs::path& folder) {
    const fs::path file = folder / "launch-probe-report";
    const auto deadline = std::chrono::steady_clock::now() + PATIENCE;
    while (!fs::exists(file)) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the probe wrote no report in " << folder;
        return {};
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ifstream in(file, std::ios::binary);
    return parse(std::string(std::istreambuf_iterator<char>(in), {}));
  }
};

// The identifiers in "launch-probe-starts" of `folder`, one per probe started there.
inline std::vector<std::int64_t> probe_starts(const fs::path& folder) {
  std::vector<std::int64_t> starts;
  std::ifstream in(folder / "launch-probe-starts");
  for (std::string line; std::getline(in, line);) {
    starts.push_back(std::stoll(line));
  }
  return starts;
}

// The state letter and parent of process `pid` from /proc, or nullopt when it is gone.
inline std::optional<std::pair<char, std::int64_t>> process_state(std::int64_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  const std::size_t name_end = stat.rfind(')');
  if (!in.good() && stat.empty()) {
    return std::nullopt;
  }
  if (name_end == std::string::npos || name_end + 4 > stat.size()) {
    return std::nullopt;
  }
  const char state = stat[name_end + 2];
  const std::int64_t parent = std::stoll(stat.substr(name_end + 4));
  return std::make_pair(state, parent);
}

// Waits until process `pid` has ended (gone, or a zombie of whichever process adopted it).
inline void wait_until_gone(std::int64_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + PATIENCE;
  for (;;) {
    const auto state = process_state(pid);
    if (!state || state->first == 'Z' || state->first == 'X') {
      return;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "process " << pid << " did not end";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The identifiers of the test process's children that have ended but were never reaped.
inline std::vector<std::int64_t> zombie_children() {
  std::vector<std::int64_t> zombies;
  const std::int64_t self = ::getpid();
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    const std::int64_t pid = std::stoll(name);
    const auto state = process_state(pid);
    if (state && state->second == self && state->first == 'Z') {
      zombies.push_back(pid);
    }
  }
  return zombies;
}

}  // namespace launch_test
