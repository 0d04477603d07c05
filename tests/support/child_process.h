// A program of this build run as a child process by a test: a given environment and nothing
// else of the test's, no input, its standard output dropped and its standard error kept,
// and a time limit after which it is killed and the test fails. One file per platform
// (child_process_posix.cpp with posix_spawn, child_process_win.cpp with CreateProcessW).
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kestrun_unified/platform/environment.h"

namespace kestrun_testing {

struct ProgramOutcome {
  bool finished = false;  // false: it could not start, or was killed at the limit
  int status = -1;        // its exit status when it finished
  std::string error_output;
};

// Runs `program` with `arguments` (the program's own name is put first) and `environment`,
// and waits at most `limit`.
ProgramOutcome run_program(const std::filesystem::path& program,
                           const std::vector<std::string>& arguments,
                           const kestrun_unified::platform::Environment& environment,
                           std::chrono::seconds limit = std::chrono::seconds(120));

// Where a program of this build is, given the path the build wrote (on Windows the programs
// lie beside the test program, which may run where the build's paths mean nothing).
std::filesystem::path built_program(std::string_view built_path);

// The few variables a child of this platform needs to run at all (on Windows the system
// folders; on POSIX PATH and the sanitizers' options), with `home` as the user's home
// folder; the caller adds the rest.
kestrun_unified::platform::Environment minimal_environment(const std::filesystem::path& home);

}  // namespace kestrun_testing
