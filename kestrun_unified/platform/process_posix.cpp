// POSIX process creation by double fork.
//
// The launcher forks a short-lived intermediate process; the intermediate starts the
// program with posix_spawn, sends the new process's identifier (or posix_spawn's error)
// back through a close-on-exec pipe and exits at once; the launcher reaps the intermediate
// straight away. The program is thereby re-parented to the system's reaper (init or a
// subreaper) the moment it starts: the launcher never has it as a child, so it never waits
// for it, can never leave it as a zombie, receives no SIGCHLD for it, and keeps no thread
// per started bot. (A reaper thread blocked in waitpid for every bot would do the same job
// but would tie one launcher thread to each running bot and make the launcher a waiter.)
//
// The fork happens in a multi-threaded process, so the intermediate does nothing but call
// posix_spawn, write(2) and _exit(2): everything posix_spawn reads (the argument and
// environment arrays, the file actions, the attributes) is built before the fork, and
// glibc's posix_spawn takes no lock and allocates nothing on the heap (it clones with
// CLONE_VFORK onto an mmap'ed stack).
//
// The file actions change to the working folder and then close every descriptor above 2
// (posix_spawn_file_actions_addclosefrom_np, glibc 2.34 and later, close_range underneath),
// so nothing of the launcher reaches the program whether or not it was opened with
// O_CLOEXEC; the standard streams stay as the launcher has them.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "kestrun_unified/platform/process.h"

namespace kestrun_unified::platform {

namespace {

class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { reset(); }

  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

 private:
  int fd_ = -1;
};

class SpawnFileActions {
 public:
  SpawnFileActions() {
    if (const int error = posix_spawn_file_actions_init(&actions_); error != 0) {
      throw SpawnError(error);
    }
  }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;
  ~SpawnFileActions() { posix_spawn_file_actions_destroy(&actions_); }

  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
 public:
  SpawnAttributes() {
    if (const int error = posix_spawnattr_init(&attributes_); error != 0) {
      throw SpawnError(error);
    }
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }

  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

// What the intermediate process sends back: posix_spawn's result and the new identifier.
struct SpawnReport {
  int error;
  pid_t pid;
};

void check(int error) {
  if (error != 0) {
    throw SpawnError(error);
  }
}

bool holds_nul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

// The intermediate process: only async-signal-safe work from here to _exit.
[[noreturn]] void run_intermediate(int report_fd, const char* program,
                                   const posix_spawn_file_actions_t* actions,
                                   const posix_spawnattr_t* attributes, char* const* argv,
                                   char* const* envp) {
  SpawnReport report{0, 0};
  report.error = posix_spawn(&report.pid, program, actions, attributes, argv, envp);
  const char* bytes = reinterpret_cast<const char*>(&report);
  std::size_t written = 0;
  while (written < sizeof report) {
    const ssize_t result = ::write(report_fd, bytes + written, sizeof report - written);
    if (result < 0 && errno == EINTR) {
      continue;
    }
    if (result <= 0) {
      break;
    }
    written += static_cast<std::size_t>(result);
  }
  _exit(0);
}

void reap(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::int64_t spawn_detached(const LaunchOptions& options) {
  const std::string& program = options.program.native();
  if (program.empty() || !options.program.is_absolute() || holds_nul(program) ||
      options.arguments.empty() || holds_nul(options.working_folder.native())) {
    throw SpawnError(SpawnError::OPTIONS_REFUSED);
  }

  std::vector<char*> argv;
  argv.reserve(options.arguments.size() + 1);
  for (const std::string& argument : options.arguments) {
    if (holds_nul(argument)) {
      throw SpawnError(SpawnError::OPTIONS_REFUSED);
    }
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);

  std::vector<std::string> entries;
  entries.reserve(options.environment.size());
  for (const auto& [name, value] : options.environment) {
    if (name.empty() || name.find('=') != std::string::npos || holds_nul(name) ||
        holds_nul(value)) {
      throw SpawnError(SpawnError::OPTIONS_REFUSED);
    }
    entries.push_back(name + "=" + value);
  }
  std::vector<char*> envp;
  envp.reserve(entries.size() + 1);
  for (std::string& entry : entries) {
    envp.push_back(entry.data());
  }
  envp.push_back(nullptr);

  SpawnFileActions actions;
  if (!options.working_folder.empty()) {
    check(posix_spawn_file_actions_addchdir_np(actions.get(), options.working_folder.c_str()));
  }
  check(posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1));

  SpawnAttributes attributes;
  sigset_t signals;
  sigemptyset(&signals);
  check(posix_spawnattr_setsigmask(attributes.get(), &signals));
  sigfillset(&signals);
  check(posix_spawnattr_setsigdefault(attributes.get(), &signals));
  check(posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    throw SpawnError(errno);
  }
  FileDescriptor read_end(pipe_fds[0]);
  FileDescriptor write_end(pipe_fds[1]);

  const pid_t intermediate = ::fork();
  if (intermediate < 0) {
    throw SpawnError(errno);
  }
  if (intermediate == 0) {
    run_intermediate(write_end.get(), program.c_str(), actions.get(), attributes.get(), argv.data(),
                     envp.data());
  }
  write_end.reset();

  SpawnReport report{0, 0};
  char* bytes = reinterpret_cast<char*>(&report);
  std::size_t received = 0;
  while (received < sizeof report) {
    const ssize_t result = ::read(read_end.get(), bytes + received, sizeof report - received);
    if (result < 0 && errno == EINTR) {
      continue;
    }
    if (result <= 0) {
      break;
    }
    received += static_cast<std::size_t>(result);
  }
  reap(intermediate);

  if (received != sizeof report) {
    throw SpawnError(EIO);
  }
  if (report.error != 0) {
    throw SpawnError(report.error);
  }
  return report.pid;
}

}  // namespace kestrun_unified::platform
