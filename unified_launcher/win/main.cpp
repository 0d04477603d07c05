// kestrun-launcher.exe: reads the command line, then runs exactly one mode: the window
// (normal mode), the smoke check or the TLS self-test.
#include <windows.h>

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kestrun_unified/platform/files.h"
#include "kestrun_unified/platform/system_libraries.h"
#include "kestrun_unified/platform/win32_util.h"
#include "unified_launcher/command_line.h"
#include "unified_launcher/diagnostics.h"
#include "unified_launcher/launcher.h"
#include "unified_launcher/win/console.h"
#include "unified_launcher/win/win32_view.h"

namespace {

using namespace unified_launcher;
using kestrun_unified::platform::path_from_utf8;
using kestrun_unified::platform::win32::to_utf8;

// Exit status of a diagnostic mode that failed.
constexpr int DIAGNOSTIC_FAILURE_STATUS = 1;

// Runs one diagnostic mode; any failure is reported on standard error and ends the process
// with a non-zero status, with no report written.
int run_diagnostic(const std::string& program, const std::function<void()>& mode) {
  try {
    mode();
  } catch (...) {
    windows::write(windows::Stream::error, describe_failure(program, std::current_exception()));
    return DIAGNOSTIC_FAILURE_STATUS;
  }
  return 0;
}

[[noreturn]] void run_window(const std::string& initial_server) {
  auto view = std::make_unique<windows::Win32LauncherView>();
  windows::Win32LauncherView& window = *view;
  window.quit_when_destroyed();
  const auto launcher = std::make_shared<Launcher>(nullptr, std::move(view), initial_server);
  window.run_message_loop();
  // The window has closed. Workers may still be inside a core call: end at once, without
  // running destructors under them.
  ExitProcess(0);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  kestrun_unified::platform::restrict_library_search();
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) {
    args.push_back(to_utf8(argv[i]));
  }
  const ParseOutcome parsed = parse_command_line(args);
  const std::string program = program_name(args.empty() ? std::string() : args[0]);
  if (!parsed.run) {
    windows::connect_console();
    windows::write(windows::Stream::output, parsed.standard_output);
    windows::write(windows::Stream::error, parsed.standard_error);
    return parsed.exit_status;
  }
  switch (select_mode(parsed.options)) {
    case Mode::tls_self_test:
      windows::connect_console();
      return run_diagnostic(
          program, [&parsed] { tls_self_test(path_from_utf8(*parsed.options.tls_self_test)); });
    case Mode::smoke_check:
      windows::connect_console();
      return run_diagnostic(program, [&parsed] {
        const kestrun_unified::json::Object report =
            smoke_check([] { return std::make_unique<windows::Win32LauncherView>(); });
        _write_report(path_from_utf8(*parsed.options.report), report);
      });
    case Mode::window:
      run_window(parsed.options.server);
  }
  return 0;
}
