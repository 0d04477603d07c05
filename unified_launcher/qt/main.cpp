// kestrun-launcher: reads the command line, then runs exactly one mode: the window (normal
// mode), the smoke check or the TLS self-test.
#include <QApplication>
#include <QMainWindow>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "unified_launcher/command_line.h"
#include "unified_launcher/diagnostics.h"
#include "unified_launcher/launcher.h"
#include "unified_launcher/qt/qt_view.h"

namespace {

using namespace unified_launcher;

// Exit status of a diagnostic mode that failed.
constexpr int DIAGNOSTIC_FAILURE_STATUS = 1;

void write_all(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// The launcher writes nothing to the console in normal operation, and the diagnostic modes
// only their failure: the toolkit's own notes and warnings are dropped, its critical and
// fatal messages still go to standard error.
QtMessageHandler toolkit_handler = nullptr;

void quiet_toolkit(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type != QtCriticalMsg && type != QtFatalMsg) {
    return;
  }
  if (toolkit_handler != nullptr) {
    toolkit_handler(type, context, message);
  } else {
    write_all(stderr, qFormatLogMessage(type, context, message).toStdString() + "\n");
  }
}

void quiet_toolkit_messages() {
  toolkit_handler = qInstallMessageHandler(quiet_toolkit);
}

// Runs one diagnostic mode; any failure is reported on standard error and ends the process
// with a non-zero status, with no report written.
int run_diagnostic(const std::string& program, const std::function<void()>& mode) {
  try {
    mode();
  } catch (...) {
    write_all(stderr, describe_failure(program, std::current_exception()));
    return DIAGNOSTIC_FAILURE_STATUS;
  }
  return 0;
}

int run_smoke_check(int argc, char** argv, const std::string& program,
                    const std::filesystem::path& report_path) {
  use_offscreen_when_headless();
  quiet_toolkit_messages();
  int qt_argc = argc > 0 ? 1 : 0;  // the toolkit never sees the launcher's options
  QApplication application(qt_argc, argv);
  prepare_application();
  return run_diagnostic(program, [&report_path] {
    const kestrun_unified::json::Object report =
        smoke_check([] { return std::make_unique<QtLauncherView>(); });
    _write_report(report_path, report);
  });
}

[[noreturn]] void run_window(int argc, char** argv, const std::string& initial_server) {
  quiet_toolkit_messages();
  int qt_argc = argc > 0 ? 1 : 0;
  QApplication application(qt_argc, argv);
  prepare_application();
  application.setQuitOnLastWindowClosed(false);
  auto view = std::make_unique<QtLauncherView>();
  QObject::connect(view->window(), &QObject::destroyed, &application,
                   [] { QCoreApplication::quit(); });
  const auto window = std::make_shared<Launcher>(nullptr, std::move(view), initial_server);
  application.exec();
  // The window has closed. Workers may still be inside a core call: end at once, without
  // running destructors under them.
  std::fflush(stdout);
  std::fflush(stderr);
  std::quick_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  const ParseOutcome parsed = parse_command_line(args);
  if (!parsed.run) {
    write_all(stdout, parsed.standard_output);
    write_all(stderr, parsed.standard_error);
    return parsed.exit_status;
  }
  const std::string program = program_name(args.empty() ? std::string() : args[0]);
  switch (select_mode(parsed.options)) {
    case Mode::smoke_check:
      return run_smoke_check(argc, argv, program, *parsed.options.report);
    case Mode::tls_self_test:
      return run_diagnostic(program, [&parsed] { tls_self_test(*parsed.options.tls_self_test); });
    case Mode::window:
      run_window(argc, argv, parsed.options.server);
  }
  return 0;
}
