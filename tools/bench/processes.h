// Running one measured process: wall time from start to end, peak resident memory from the
// kernel's accounting of that process, and what it wrote on standard output. POSIX.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kestrun_bench {

struct RunResult {
  int exit_status = -1;  // -1: killed by a signal
  double seconds = 0;
  double peak_mib = 0;  // the process's peak resident set
  std::string output;   // standard output, when captured

  bool succeeded() const { return exit_status == 0; }
};

// Starts `arguments[0]` (searched in PATH when it has no "/") with those arguments in
// `folder`, standard output captured (or sent to /dev/null), standard error inherited, and
// waits for it. Throws std::system_error when the process cannot be started.
RunResult run_process(const std::vector<std::string>& arguments,
                      const std::filesystem::path& folder, bool capture_output = false);

}  // namespace kestrun_bench
