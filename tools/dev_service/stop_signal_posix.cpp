#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <initializer_list>

#include "tools/dev_service/stop_signal.h"
#if defined(__linux__)
#include <sys/prctl.h>
#endif

namespace kestrun_tools {

namespace {

// How often the parent is looked at where the system cannot tell us.
constexpr long PARENT_CHECK_SECONDS = 1;

pid_t original_parent = 0;

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void prepare_stop_requests() {
  const sigset_t set = stop_signals();
  // A shell starts background commands with SIGINT ignored; a blocked signal at its default
  // action still reaches sigtimedwait.
  for (const int number : {SIGINT, SIGTERM, SIGHUP}) {
    ::signal(number, SIG_DFL);
  }
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  original_parent = ::getppid();
#if defined(__linux__)
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
#endif
}

void wait_for_stop() {
  const sigset_t set = stop_signals();
  const timespec interval{PARENT_CHECK_SECONDS, 0};
  // A parent that ended before the death signal was asked for is caught by the first check.
  while (::getppid() == original_parent) {
    const int received = ::sigtimedwait(&set, nullptr, &interval);
    if (received > 0) {
      return;
    }
    if (received < 0 && errno != EAGAIN && errno != EINTR) {
      return;
    }
  }
}

}  // namespace kestrun_tools
