/*
 * Forks a child that takes an exclusive, non-blocking flock on the file and reports the outcome as
 * one byte through the ready pipe. The child then blocks reading the let_go pipe. Closing the
 * parent's end of let_go lets the child exit, and the lock goes with it. release closes that end
 * and then reaps the child, and the destructor calls release.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "tests/support/foreign_lock.h"

namespace kestrun_testing {

ForeignLock::ForeignLock(const std::filesystem::path& file) {
  const std::string path = file.string();
  int ready[2];
  int let_go[2];
  if (::pipe(ready) != 0) {
    throw std::runtime_error("foreign lock: no pipe");
  }
  if (::pipe(let_go) != 0) {
    ::close(ready[0]);
    ::close(ready[1]);
    throw std::runtime_error("foreign lock: no pipe");
  }
  const pid_t child = ::fork();
  if (child < 0) {
    throw std::runtime_error("foreign lock: no child");
  }
  if (child == 0) {
    // Only async-signal-safe calls after fork.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // The child reports '1' only when both the open and the lock succeed, so a failed open also
    // reports '0'.
    const char ok = (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) ? '1' : '0';
    ::close(let_go[1]);
    ssize_t ignored = ::write(ready[1], &ok, 1);
    char byte;
    // Returns on end of file once the parent closes its end, so the lock lasts until release.
    ignored = ::read(let_go[0], &byte, 1);
    (void)ignored;
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(let_go[0]);
  child_ = child;
  release_pipe_ = let_go[1];
  char ok = 0;
  // Blocks until the child writes its byte; a result of 0 means the child ended without reporting.
  const ssize_t got = ::read(ready[0], &ok, 1);
  ::close(ready[0]);
  if (got != 1) {
    // Closes the pipe and reaps the child before throwing, because a constructor that throws runs
    // no destructor.
    release();
    throw std::runtime_error("foreign lock: the child did not report");
  }
  held_ = ok == '1';
}

ForeignHold::~ForeignHold() {
  release();
}

void ForeignHold::release() {
  if (release_pipe_ >= 0) {
    ::close(static_cast<int>(release_pipe_));
    release_pipe_ = -1;
  }
  if (child_ > 0) {
    int status = 0;
    ::waitpid(static_cast<pid_t>(child_), &status, 0);
    child_ = -1;
  }
}

}  // namespace kestrun_testing
