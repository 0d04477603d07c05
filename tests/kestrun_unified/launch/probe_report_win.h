// The Windows stand-in bot's report (probe/launch_probe_win.cpp) for the tests that start it:
// the records it writes, the wait for them, and the comparison of its environment block with
// the one it was given, apart from what the system adds on its own.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kestrun_unified/platform/environment.h"
#include "kestrun_unified/platform/files.h"
#include "kestrun_unified/platform/win32_util.h"
#include "tests/kestrun_unified/launch/probe_records.h"

namespace launch_test {

// Long enough for a loaded machine; only an upper bound for a wait, never measured.
inline constexpr std::chrono::seconds PATIENCE{60};

// What the stand-in bot wrote into "launch-probe-report" of its folder.
struct ProbeReport {
  std::int64_t pid = 0;
  std::string command_line;
  std::vector<std::string> arguments;
  std::string folder;
  kestrun_unified::platform::Environment environment;
  // The handle the bot was told to look for: its final path when the bot holds it, empty
  // when it does not; none when it was told of no handle.
  std::optional<std::string> inherited;

  static ProbeReport parse(const std::string& text) {
    ProbeReport report;
    for_each_probe_record(text, [&report](const std::string& tag, const std::string& bytes) {
      if (tag == "pid") {
        report.pid = std::stoll(bytes);
      } else if (tag == "cmdline") {
        report.command_line = bytes;
      } else if (tag == "arg") {
        report.arguments.push_back(bytes);
      } else if (tag == "cwd") {
        report.folder = bytes;
      } else if (tag == "env") {
        // A name may begin with "=" (the per-drive folders).
        const std::size_t equals = bytes.find('=', 1);
        report.environment.emplace_back(bytes.substr(0, equals), bytes.substr(equals + 1));
      } else if (tag == "inherited") {
        report.inherited = bytes;
      }
    });
    return report;
  }

  // Waits up to `patience` for the report in `folder`; fails the test when none comes.
  static ProbeReport wait_for(const std::filesystem::path& folder,
                              std::chrono::seconds patience = PATIENCE) {
    namespace platform = kestrun_unified::platform;
    const std::filesystem::path file = folder / L"launch-probe-report";
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!platform::entry_kind(file)) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the probe wrote no report in "
                      << platform::win32::to_utf8(folder.native());
        return {};
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return parse(platform::read_capped(file, 1 << 20).value_or(""));
  }
};

// The identifiers in "launch-probe-starts" of `folder`, one per probe started there.
inline std::vector<std::int64_t> probe_starts(const std::filesystem::path& folder) {
  std::vector<std::int64_t> starts;
  const std::string text =
      kestrun_unified::platform::read_capped(folder / L"launch-probe-starts", 1 << 20).value_or("");
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    if (end > at) {
      starts.push_back(std::stoll(text.substr(at, end - at)));
    }
    at = end + 1;
  }
  return starts;
}

// Whether two variable names are the same to Windows (ordinal, without regard to case).
inline bool names_equal(const std::string& a, const std::string& b) {
  namespace win32 = kestrun_unified::platform::win32;
  return CompareStringOrdinal(win32::to_wide(a).c_str(), -1, win32::to_wide(b).c_str(), -1, TRUE) ==
         CSTR_EQUAL;
}

// What the system adds to a child's environment on its own: Windows nothing; Wine its WINE*
// variables and SystemDrive (it also moves SystemRoot to a place of its own, so SystemRoot is
// compared apart from its position).
inline bool added_by_the_system(const std::string& name,
                                const kestrun_unified::platform::Environment& given) {
  const bool given_name = std::any_of(given.begin(), given.end(), [&](const auto& variable) {
    return names_equal(variable.first, name);
  });
  std::string upper = name;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; });
  return !given_name && (upper.starts_with("WINE") || upper == "SYSTEMDRIVE");
}

// `environment` without the variable `name`.
inline kestrun_unified::platform::Environment without(
    const kestrun_unified::platform::Environment& environment, const std::string& name) {
  kestrun_unified::platform::Environment rest;
  for (const auto& variable : environment) {
    if (!names_equal(variable.first, name)) {
      rest.push_back(variable);
    }
  }
  return rest;
}

// `seen` (a child's block) without what the system added, as `given` must read it.
inline kestrun_unified::platform::Environment without_system_additions(
    const kestrun_unified::platform::Environment& seen,
    const kestrun_unified::platform::Environment& given) {
  kestrun_unified::platform::Environment rest;
  for (const auto& variable : seen) {
    if (!added_by_the_system(variable.first, given)) {
      rest.push_back(variable);
    }
  }
  return rest;
}

}  // namespace launch_test
