// kestrun-dev-service: the development service (dev_service.h) as a program. It prints
// where it listens and the demo account, optionally writes the same facts into a ready file
// for scripts, and serves until Ctrl+C, a termination request or the end of its parent.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "kestrun_unified/common/config.h"
#include "tools/dev_service/dev_service.h"
#include "tools/dev_service/stop_signal.h"

namespace {

using namespace kestrun_tools;

// 2 for a bad command line (usage_error), 1 for a failure once running (main's catch).
constexpr int USAGE_STATUS = 2;
constexpr int FAILURE_STATUS = 1;

// The defaults are spliced in from the build's KESTRUN_DEV_STATE_DIR and KESTRUN_DEMO_BOT_PATH,
// which must therefore be string literals.
constexpr const char* USAGE =
    "usage: kestrun-dev-service [--port N] [--state-dir DIR] [--ready-file FILE]\n"
    "                           [--bot FILE] [--new-version] [--slow] [--proxy]\n"
    "\n"
    "Serves the catalog, manifests, packages, sign-in and TLS self-test document of the\n"
    "service origin over HTTPS on 127.0.0.1, for a development build of the launcher.\n"
    "\n"
    "  --port N          listen on this loopback port (default: a free one)\n"
    "  --state-dir DIR   keep the CA and the certificate here (default: " KESTRUN_DEV_STATE_DIR
    ")\n"
    "  --ready-file FILE once listening, write key=value lines (port, connect_to, ca_bundle,\n"
    "                    email, password, ...) to FILE; removed again on a clean stop\n"
    "  --bot FILE        the demo bot to pack (default: " KESTRUN_DEMO_BOT_PATH
    ")\n"
    "  --new-version     publish package version 1.1.0 (1.0.0 stays downloadable)\n"
    "  --slow            send each package in 100 parts, 50 ms apart\n"
    "  --proxy           also run a CONNECT proxy on 127.0.0.1 that tunnels to this service\n"
    "                    (https_proxy for a Windows build under Wine); its URL is printed\n"
    "  --help            show this help\n";

struct Arguments {
  DevServiceOptions service;
  // Set only when --ready-file is given; main writes and removes the file only then.
  std::optional<std::filesystem::path> ready_file;
};

// Prints the reason and the whole usage to standard error and exits with status 2, so parse never
// returns a half-read result.
[[noreturn]] void usage_error(const std::string& message) {
  std::fprintf(stderr, "kestrun-dev-service: %s\n%s", message.c_str(), USAGE);
  std::exit(USAGE_STATUS);
}

std::uint16_t parse_port(const std::string& text) {
  // At most five characters, all digits, so std::stoul cannot overflow or meet a sign or space.
  // The range check then rejects "0" and "70000"; a free port is had by leaving out --port.
  if (text.empty() || text.size() > 5 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    usage_error("--port needs a number from 1 to 65535");
  }
  const unsigned long value = std::stoul(text);
  if (value < 1 || value > 65535) {
    usage_error("--port needs a number from 1 to 65535");
  }
  return static_cast<std::uint16_t>(value);
}

Arguments parse(int argc, char** argv) {
  Arguments arguments;
  // Defaults come first, so options override them; a repeated option keeps its last value.
  arguments.service.state_folder = KESTRUN_DEV_STATE_DIR;
  arguments.service.bot_binary = KESTRUN_DEMO_BOT_PATH;
  const std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& option = args[i];
    // Consumes the next argument by advancing i, so the loop skips it; a missing or empty next
    // argument is a usage error.
    auto value = [&]() -> const std::string& {
      if (i + 1 >= args.size() || args[i + 1].empty()) {
        usage_error(option + " needs a value");
      }
      return args[++i];
    };
    // Exits at once with status 0 and looks at no later argument; an unknown argument before it
    // has already failed.
    if (option == "--help" || option == "-h") {
      std::fputs(USAGE, stdout);
      std::exit(0);
    } else if (option == "--port") {
      arguments.service.port = parse_port(value());
    } else if (option == "--state-dir") {
      arguments.service.state_folder = value();
    } else if (option == "--ready-file") {
      arguments.ready_file = std::filesystem::path(value());
    } else if (option == "--bot") {
      arguments.service.bot_binary = value();
    } else if (option == "--new-version") {
      arguments.service.new_version = true;
    } else if (option == "--slow") {
      arguments.service.slow = true;
    } else if (option == "--proxy") {
      arguments.service.proxy = true;
    } else {
      usage_error("unknown argument " + option);
    }
  }
  return arguments;
}

std::string ready_text(const DevService& service) {
  const std::string port = std::to_string(service.port());
  std::string text;
  text += "url=https://127.0.0.1:" + port + "\n";
  text += "port=" + port + "\n";
  text += "connect_to=" + service.connect_to() + "\n";
  // Made absolute so a script running in another folder can still open it.
  text += "ca_bundle=" + std::filesystem::absolute(service.ca_bundle()).string() + "\n";
  text += "api=" + kestrun_unified::API + "\n";
  text += "email=" + std::string(DEMO_EMAIL) + "\n";
  text += "password=" + std::string(DEMO_PASSWORD) + "\n";
  // The first server's current version; the list is never empty, since it holds one package per
  // demo server and there are two.
  text += "version=" + service.current_packages().front().version + "\n";
  // The process id, so a script can send the termination request itself.
  text += "pid=" + std::to_string(::getpid()) + "\n";
  if (!service.proxy_url().empty()) {
    text += "proxy=" + service.proxy_url() + "\n";
  }
  return text;
}

// Through a temporary file and a rename, so that a script polling for the file never reads
// half of it.
void write_ready_file(const std::filesystem::path& path, const std::string& text) {
  // Missing folders are created. A failure here or in the rename throws
  // std::filesystem::filesystem_error, which main reports with status 1.
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path());
  }
  // FILE.tmp beside the target, so the rename stays in one folder and replaces an older ready
  // file.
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

void print_banner(const DevService& service, const DevServiceOptions& options) {
  const std::string ca = std::filesystem::absolute(service.ca_bundle()).string();
  // The port is widened to unsigned to match %u.
  std::printf(
      "Kestrun development service\n"
      "  listening on    https://127.0.0.1:%u  (serving %s)\n"
      "  connect-to      KESTRUN_DEV_CONNECT_TO=%s\n"
      "  CA bundle       KESTRUN_DEV_CA_BUNDLE=%s\n"
      "  demo account    e-mail %s  password %s\n"
      "  packages        version %s%s\n",
      static_cast<unsigned>(service.port()), kestrun_unified::API.c_str(),
      service.connect_to().c_str(), ca.c_str(), std::string(DEMO_EMAIL).c_str(),
      std::string(DEMO_PASSWORD).c_str(), service.current_packages().front().version.c_str(),
      options.slow ? ", slow downloads" : "");
  if (!service.proxy_url().empty()) {
    std::printf("  proxy           https_proxy=%s  (tunnels every host to this service)\n",
                service.proxy_url().c_str());
  }
  std::printf("Stop with Ctrl+C.\n");
  // Flushed so a reader on a pipe sees the banner at once, not when the buffer fills.
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const Arguments arguments = parse(argc, argv);
  // Called before DevService exists, so every thread it starts inherits the blocked stop signals.
  prepare_stop_requests();
  try {
    DevService service(arguments.service);
    print_banner(service, arguments.service);
    // Written only once the service listens and the banner is out, so the file's appearance means
    // the service is ready.
    if (arguments.ready_file) {
      write_ready_file(*arguments.ready_file, ready_text(service));
    }
    wait_for_stop();
    // The service stops first; then the ready file goes, and a file that is already gone is not an
    // error.
    service.stop();
    if (arguments.ready_file) {
      std::error_code ignored;
      std::filesystem::remove(*arguments.ready_file, ignored);
    }
    std::printf("Kestrun development service stopped.\n");
    std::fflush(stdout);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "kestrun-dev-service: %s\n", error.what());
    return FAILURE_STATUS;
  }
  return 0;
}
