// A program of this build run as a child process by a test: a given environment and nothing
// else of the test's, no input, its standard output dropped and its standard error kept,
// and a time limit after which it is killed and the test fails; or started and left
// running, to be waited for or killed dead while it works. One file per platform
// (child_process_posix.cpp with posix_spawn and SIGKILL, child_process_win.cpp with
// CreateProcessW and TerminateProcess).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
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

// The exit status of a child ended by ChildProgram::kill: 128 + SIGKILL as a POSIX shell
// reports it, and the exit code that TerminateProcess gives on Windows.
inline constexpr int KILLED_STATUS = 137;

// A program of this build running as a child process: `arguments` (the program's own name
// is put first), exactly `environment`, no input, standard output and standard error both
// appended to the file `output`. A child still running when its object goes is killed and
// waited for.
class ChildProgram {
 public:
  // Throws std::runtime_error when the program cannot be started.
  ChildProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments,
               const kestrun_unified::platform::Environment& environment,
               const std::filesystem::path& output);
  ChildProgram(const ChildProgram&) = delete;
  ChildProgram& operator=(const ChildProgram&) = delete;
  ~ChildProgram();

  // Its exit status (KILLED_STATUS once kill() ended it; on POSIX 128 + the signal's number
  // for any signal), or nullopt when it still runs after `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit);
  // Ends it at once, wherever it is, with no chance to clean up: SIGKILL on POSIX,
  // TerminateProcess on Windows. Returns without waiting.
  void kill();
  // What it has written on its standard streams so far.
  std::string output() const;
  // Its process identifier.
  std::int64_t id() const;

 private:
  struct Process;  // the platform's handle on the child
  std::unique_ptr<Process> process_;
  std::filesystem::path output_;
};

// Ends the calling process at once with `status`, with no cleanup of any kind: no
// destructor, no atexit handler, no flush of the C streams (_exit on POSIX,
// TerminateProcess of the process itself on Windows). For a child that a test stops dead.
[[noreturn]] void end_process_now(int status);

// The calling program's arguments, its own name first, in UTF-8: argv as given on POSIX; on
// Windows read again from the wide command line, since argv is in the ANSI code page there.
std::vector<std::string> program_arguments(int argc, char** argv);

// Waits until `condition` holds or `limit` passes; returns whether it holds.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Where a program of this build is, given the path the build wrote (on Windows the programs
// lie beside the test program, which may run where the build's paths mean nothing).
std::filesystem::path built_program(std::string_view built_path);

// The few variables a child of this platform needs to run at all (on Windows the system
// folders; on POSIX PATH and the sanitizers' options), with `home` as the user's home
// folder; the caller adds the rest.
kestrun_unified::platform::Environment minimal_environment(const std::filesystem::path& home);

}  // namespace kestrun_testing
