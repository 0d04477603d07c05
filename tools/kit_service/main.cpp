// kestrun-kit: the kit server (kit_server.h) as a program, for test programs that cannot
// hold the kit in their own process (the Windows tests under Wine). It serves until an
// interrupt or termination request, a "stop" call, the end of its parent, or, when its
// standard input is a pipe or a socket, the close of that input.
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "kestrun_unified/common/config.h"
#include "tools/kit_service/kit_server.h"
#include "tools/local_service/identity_store.h"

namespace {

constexpr int USAGE_STATUS = 2;
constexpr int FAILURE_STATUS = 1;
// How often the program looks at its input, its parent and the stop request.
constexpr long CHECK_MILLISECONDS = 100;

constexpr const char* USAGE =
    "usage: kestrun-kit [--identity-folder DIR] [--ready-file FILE]\n"
    "       kestrun-kit --identity-folder DIR --identity-only\n"
    "\n"
    "Serves the local HTTPS service kit on 127.0.0.1, scripted through its control port\n"
    "(one JSON call per line), for test programs in other processes. Set KESTRUN_KIT to\n"
    "127.0.0.1:<control port> for them.\n"
    "\n"
    "  --identity-folder DIR  keep the CA and the service certificate here and reuse them\n"
    "                         on the next start (default: a CA for this run only)\n"
    "  --ready-file FILE      once listening, write key=value lines (control, kit,\n"
    "                         service_port, proxy_port, ca_bundle, pid) to FILE; removed\n"
    "                         again on a clean stop\n"
    "  --identity-only        only create the identity folder (or keep it when it is still\n"
    "                         good), print the path of its CA bundle and exit: the CA to\n"
    "                         trust before the first start\n"
    "  --help                 show this help\n"
    "\n"
    "Ends on SIGINT or SIGTERM, on a \"stop\" call, when its parent ends, and when standard\n"
    "input is a pipe or a socket and it closes.\n";

struct Arguments {
  kestrun_kit::KitServerOptions server;
  std::optional<std::filesystem::path> ready_file;
  bool identity_only = false;
};

[[noreturn]] void usage_error(const std::string& message) {
  std::fprintf(stderr, "kestrun-kit: %s\n%s", message.c_str(), USAGE);
  std::exit(USAGE_STATUS);
}

Arguments parse(int argc, char** argv) {
  Arguments arguments;
  const std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& option = args[i];
    auto value = [&]() -> const std::string& {
      if (i + 1 >= args.size() || args[i + 1].empty()) {
        usage_error(option + " needs a value");
      }
      return args[++i];
    };
    if (option == "--help" || option == "-h") {
      std::fputs(USAGE, stdout);
      std::exit(0);
    } else if (option == "--identity-folder") {
      arguments.server.identity_folder = std::filesystem::path(value());
    } else if (option == "--ready-file") {
      arguments.ready_file = std::filesystem::path(value());
    } else if (option == "--identity-only") {
      arguments.identity_only = true;
    } else {
      usage_error("unknown argument " + option);
    }
  }
  if (arguments.identity_only && (!arguments.server.identity_folder || arguments.ready_file)) {
    usage_error("--identity-only needs --identity-folder and nothing else");
  }
  return arguments;
}

std::string ready_text(const kestrun_kit::KitServer& server) {
  std::string text;
  text += "control=127.0.0.1:" + std::to_string(server.control_port()) + "\n";
  text += "control_port=" + std::to_string(server.control_port()) + "\n";
  text += "service_port=" + std::to_string(server.service_port()) + "\n";
  text += "proxy_port=" + std::to_string(server.proxy_port()) + "\n";
  text += "ca_bundle=" + server.ca_bundle().string() + "\n";
  text += "pid=" + std::to_string(::getpid()) + "\n";
  return text;
}

// Through a temporary file and a rename, so that a script polling for the file never reads
// half of it.
void write_ready_file(const std::filesystem::path& path, const std::string& text) {
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path());
  }
  const std::filesystem::path temporary = path.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) {
      throw std::runtime_error("cannot write " + temporary.string());
    }
  }
  std::filesystem::rename(temporary, path);
}

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

// Blocks the stop signals before any thread exists, so that they reach the wait below alone;
// asks for a termination request when the parent ends.
void prepare_stop_requests() {
  const sigset_t set = stop_signals();
  for (const int number : {SIGINT, SIGTERM, SIGHUP}) {
    ::signal(number, SIG_DFL);
  }
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
#if defined(__linux__)
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
#endif
}

// Standard input counts as the parent's line to the kit only when it is a pipe or a socket;
// a terminal or /dev/null (a shell's background job) does not end the kit.
bool input_is_a_line() {
  struct stat status {};
  return ::fstat(STDIN_FILENO, &status) == 0 &&
         (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode));
}

// True when the line has closed; reads and drops whatever arrives.
bool input_closed() {
  pollfd input{STDIN_FILENO, POLLIN, 0};
  if (::poll(&input, 1, 0) <= 0) {
    return false;
  }
  char buffer[256];
  const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
  return got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN);
}

void wait_for_stop(kestrun_kit::KitServer& server, pid_t parent) {
  const sigset_t set = stop_signals();
  const bool watch_input = input_is_a_line();
  const timespec interval{0, CHECK_MILLISECONDS * 1000 * 1000};
  while (::getppid() == parent) {
    if (::sigtimedwait(&set, nullptr, &interval) > 0) {
      return;
    }
    if (server.wait_for_stop_request(std::chrono::milliseconds(0))) {
      return;
    }
    if (watch_input && input_closed()) {
      return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Arguments arguments = parse(argc, argv);
  if (arguments.identity_only) {
    try {
      const auto stored = kestrun_tools::load_or_create_identities(
          *arguments.server.identity_folder, std::string(kestrun_unified::SERVICE_HOST));
      std::printf("%s\n", std::filesystem::absolute(stored.ca_bundle).string().c_str());
    } catch (const std::exception& error) {
      std::fprintf(stderr, "kestrun-kit: %s\n", error.what());
      return FAILURE_STATUS;
    }
    return 0;
  }
  const pid_t parent = ::getppid();
  prepare_stop_requests();
  try {
    kestrun_kit::KitServer server(arguments.server);
    std::printf("kestrun-kit: control 127.0.0.1:%u, service port %u, proxy port %u\n",
                static_cast<unsigned>(server.control_port()),
                static_cast<unsigned>(server.service_port()),
                static_cast<unsigned>(server.proxy_port()));
    std::fflush(stdout);
    if (arguments.ready_file) {
      write_ready_file(*arguments.ready_file, ready_text(server));
    }
    wait_for_stop(server, parent);
    server.stop();
    if (arguments.ready_file) {
      std::error_code ignored;
      std::filesystem::remove(*arguments.ready_file, ignored);
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "kestrun-kit: %s\n", error.what());
    return FAILURE_STATUS;
  }
  return 0;
}
