// The command line: `--server`, `--smoke-check`, `--report`, `--tls-self-test PATH` and
// `-h`/`--help`. Values follow their option as the next argument or after "="; every long
// option may be shortened to any unambiguous prefix. An argument that begins with "-" (but
// "-" alone) is an option, never the value of the one before it, while a value after "="
// is the value whatever it begins with. Parsing happens before any window,
// file or network access, and before the toolkit sees the arguments, so the toolkit's own
// options (such as "-platform") are usage errors too.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace unified_launcher {

// Exit status of a usage error.
inline constexpr int USAGE_ERROR_STATUS = 2;

inline constexpr std::string_view SMOKE_CHECK_NEEDS_REPORT = "--smoke-check exige --report";

struct CommandLine {
  std::string server;  // empty when absent
  bool smoke_check = false;
  std::optional<std::string> report;         // absent when not given
  std::optional<std::string> tls_self_test;  // absent when not given
};

// What parsing decided: run with `options`, or end at once with `exit_status` after
// writing `standard_output` and `standard_error`.
struct ParseOutcome {
  bool run = false;
  CommandLine options;
  int exit_status = 0;
  std::string standard_output;
  std::string standard_error;
};

// The program's name in usage texts: the last component of `argv0`.
std::string program_name(std::string_view argv0);

// The usage line, ending in a line end.
std::string usage_line(std::string_view program);

// The help text: the usage line, the description "Kestrun Launcher" and the option list.
std::string help_text(std::string_view program);

// Parses `args` (args[0] is the program's path). Help: standard output holds help_text,
// status 0. A usage error (an unknown or ambiguous option, a missing value, an option where
// a value should follow, a value given
// to `--smoke-check`, a leftover argument, `--smoke-check` without a non-empty
// `--report`): standard error holds the usage line and then
// "PROGRAM: error: MESSAGE", status 2. Uses getopt_long, so it is not reentrant; call it
// from one thread at a time.
ParseOutcome parse_command_line(std::span<const std::string> args);

// The one mode that a parsed command line runs.
enum class Mode { window, smoke_check, tls_self_test };

// `--smoke-check` wins over `--tls-self-test`; an empty `--tls-self-test` counts as absent;
// `--report` alone changes nothing.
Mode select_mode(const CommandLine& options);

}  // namespace unified_launcher
