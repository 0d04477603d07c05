/*
 * Runs programs of this build as child processes with posix_spawn. run_program starts one, polls
 * it until it exits or its limit passes, and hands back its exit status with its standard error
 * read from a temporary file. ChildProgram starts one with both output streams appended to the
 * caller's file, and lets the test wait on it, kill it or read its output while it runs. Both
 * build argv and envp from scratch through spawn, so the child sees only the given environment. A
 * ChildProgram caches the status once it has reaped the child, and kill, wait and the destructor
 * all consult that cache.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/child_process.h"
#include "tests/support/temp_folder.h"

namespace kestrun_testing {

namespace {

// Starts `program` with `arguments` after its own name and exactly `environment`, its
// streams as `actions` open them; the child's pid, or -1 with the error in `error`.
pid_t spawn(const std::filesystem::path& program, const std::vector<std::string>& arguments,
            const kestrun_unified::platform::Environment& environment,
            const posix_spawn_file_actions_t& actions, int& error) {
  std::vector<std::string> argument_texts = {program.string()};
  argument_texts.insert(argument_texts.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // argv and envp point into argument_texts and entries, which must stay alive and unchanged until
  // posix_spawn has copied them.
  for (std::string& argument : argument_texts) {
    argv.push_back(argument.data());
  }
  argv.push_back(nullptr);
  std::vector<std::string> entries;
  for (const auto& [name, value] : environment) {
    entries.push_back(name + "=" + value);
  }
  std::vector<char*> envp;
  for (std::string& entry : entries) {
    envp.push_back(entry.data());
  }
  envp.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn reports failure through its return value, an errno number, which the callers keep
  // for their messages.
  error = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  return error == 0 ? pid : -1;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

}  // namespace

ProgramOutcome run_program(const std::filesystem::path& program,
                           const std::vector<std::string>& arguments,
                           const kestrun_unified::platform::Environment& environment,
                           std::chrono::seconds limit) {
  const TempFolder folder("kestrun-child");
  const std::filesystem::path error_file = folder / "stderr.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input and standard output go to /dev/null; standard error is truncated into a file in
  // the temporary folder that only this user can read.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, error_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  int error = 0;
  const pid_t pid = spawn(program, arguments, environment, actions, error);
  posix_spawn_file_actions_destroy(&actions);
  ProgramOutcome outcome;
  // Not started: finished stays false and status stays -1, with the reason in error_output.
  if (pid == -1) {
    outcome.error_output = "cannot start " + program.string();
    return outcome;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int wait_status = 0;
  // With WNOHANG, waitpid returns 0 while the child runs, so this polls every 20 ms without
  // blocking.
  while (::waitpid(pid, &wait_status, WNOHANG) == 0) {
    // Past the limit the child is killed and then reaped with a blocking wait, so no zombie is
    // left; finished stays false.
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &wait_status, 0);
      outcome.error_output = program.string() + " did not finish in time";
      return outcome;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Only a normal exit counts as finished; a child ended by a signal gets status 128, whatever the
  // signal was.
  outcome.finished = WIFEXITED(wait_status);
  outcome.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128;
  // Read before returning, since the folder is removed along with `folder`.
  outcome.error_output = read_file(error_file);
  return outcome;
}

struct ChildProgram::Process {
  pid_t pid = -1;
  // Set once the child has been reaped; after that its pid is never signalled or waited for again.
  std::optional<int> status;
};

ChildProgram::ChildProgram(const std::filesystem::path& program,
                           const std::vector<std::string>& arguments,
                           const kestrun_unified::platform::Environment& environment,
                           const std::filesystem::path& output)
    : process_(std::make_unique<Process>()), output_(output) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0600);
  // Standard error is duplicated from standard output, so both share one open file and its append
  // position and interleave in `output`.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  int error = 0;
  process_->pid = spawn(program, arguments, environment, actions, error);
  posix_spawn_file_actions_destroy(&actions);
  if (process_->pid == -1) {
    throw std::runtime_error("cannot start " + program.string() + ": " + std::strerror(error));
  }
}

// A child that was never reaped is killed and then reaped, so no running or zombie process
// outlives the object.
ChildProgram::~ChildProgram() {
  if (!process_->status) {
    kill();
    int ignored = 0;
    ::waitpid(process_->pid, &ignored, 0);
  }
}

std::optional<int> ChildProgram::wait(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!process_->status) {
    int raw = 0;
    if (::waitpid(process_->pid, &raw, WNOHANG) == process_->pid) {
      // A signal gives 128 plus its number, so SIGKILL's 9 after kill() gives 137, which is
      // KILLED_STATUS.
      process_->status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    } else if (std::chrono::steady_clock::now() > deadline) {
      // Still running at the deadline: the child is left running for a later wait or kill.
      return std::nullopt;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  return process_->status;
}

void ChildProgram::kill() {
  // Does nothing once the status is known, and never waits; wait or the destructor reaps the
  // child.
  if (!process_->status) {
    ::kill(process_->pid, SIGKILL);
  }
}

std::string ChildProgram::output() const {
  return read_file(output_);
}

std::int64_t ChildProgram::id() const {
  return process_->pid;
}

std::vector<std::string> program_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

void end_process_now(int status) {
  ::_exit(status);
}

std::filesystem::path built_program(std::string_view built_path) {
  return std::filesystem::path(built_path);
}

// A fixed PATH and the given HOME; the sanitizer options are passed on only where the test itself
// has them set.
kestrun_unified::platform::Environment minimal_environment(const std::filesystem::path& home) {
  kestrun_unified::platform::Environment environment = {{"PATH", "/usr/bin:/bin"},
                                                        {"HOME", home.string()}};
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) {
      environment.emplace_back(name, value);
    }
  }
  return environment;
}

}  // namespace kestrun_testing
