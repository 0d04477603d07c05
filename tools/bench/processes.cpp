/*
 * Runs a command in a given folder through fork and execvp, and waits for it. Standard output goes
 * either to a pipe the parent drains into the result or to /dev/null. wait4 supplies the exit
 * status and the child's peak resident memory, and wall time is measured around the whole run. The
 * child exits with 126 when chdir or the redirect fails and 127 when exec fails, and a signal
 * death is reported as -1.
 */
#include "tools/bench/processes.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

namespace kestrun_bench {

RunResult run_process(const std::vector<std::string>& arguments,
                      const std::filesystem::path& folder, bool capture_output) {
  std::vector<char*> argv;
  for (const std::string& argument : arguments) {
    // The pointers refer into arguments, which must outlive the exec; const_cast is needed because
    // execvp takes non-const strings.
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);
  // Built before fork so the child does no allocation.
  const std::string folder_text = folder.string();

  int pipe_fds[2] = {-1, -1};
  // O_CLOEXEC keeps the pipe ends out of the exec'd program; dup2 gives the copy on stdout no such
  // flag, so the output still flows.
  if (capture_output && ::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::generic_category(), "pipe");
  }
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = ::fork();
  if (child < 0) {
    throw std::system_error(errno, std::generic_category(), "fork");
  }
  if (child == 0) {
    // Only async-signal-safe calls: the parent runs service threads.
    if (::chdir(folder_text.c_str()) != 0) {
      ::_exit(126);
    }
    const int out = capture_output ? pipe_fds[1] : ::open("/dev/null", O_WRONLY);
    if (out < 0 || ::dup2(out, STDOUT_FILENO) < 0) {
      ::_exit(126);
    }
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  RunResult result;
  if (capture_output) {
    ::close(pipe_fds[1]);
    char buffer[4096];
    while (true) {
      // Draining before waiting keeps a child with much output from blocking on a full pipe.
      const ssize_t got = ::read(pipe_fds[0], buffer, sizeof buffer);
      if (got > 0) {
        result.output.append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        break;
      }
    }
    ::close(pipe_fds[0]);
  }
  int status = 0;
  struct rusage usage {};
  while (::wait4(child, &status, 0, &usage) < 0) {
    if (errno != EINTR) {
      throw std::system_error(errno, std::generic_category(), "wait4");
    }
  }
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // ru_maxrss in KiB over 1024 gives MiB.
  result.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;  // KiB on Linux
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace kestrun_bench
