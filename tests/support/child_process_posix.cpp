#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/child_process.h"
#include "tests/support/temp_folder.h"

namespace kestrun_testing {

ProgramOutcome run_program(const std::filesystem::path& program,
                           const std::vector<std::string>& arguments,
                           const kestrun_unified::platform::Environment& environment,
                           std::chrono::seconds limit) {
  const TempFolder folder("kestrun-child");
  const std::filesystem::path error_file = folder / "stderr.txt";
  std::vector<std::string> argument_texts = {program.string()};
  argument_texts.insert(argument_texts.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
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

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, error_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  pid_t pid = -1;
  const int spawned =
      posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ProgramOutcome outcome;
  if (spawned != 0) {
    outcome.error_output = "cannot start " + program.string();
    return outcome;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int wait_status = 0;
  while (::waitpid(pid, &wait_status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &wait_status, 0);
      outcome.error_output = program.string() + " did not finish in time";
      return outcome;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  outcome.finished = WIFEXITED(wait_status);
  outcome.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128;
  std::ifstream in(error_file, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  outcome.error_output = bytes.str();
  return outcome;
}

std::filesystem::path built_program(std::string_view built_path) {
  return std::filesystem::path(built_path);
}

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
