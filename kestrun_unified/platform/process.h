// Starting a program as a process of its own that the launcher forgets at once.
//
// A launch is described as a value (LaunchOptions), built and checked by the caller, and
// handed to spawn_detached, the one place where the platform creates a process.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "kestrun_unified/platform/environment.h"

namespace kestrun_unified::platform {

struct LaunchOptions {
  // The file to execute, an absolute path. It is executed as given: never searched for in
  // PATH, never handed to a shell.
  std::filesystem::path program;
  // The argument vector, its first element included (UTF-8 on Windows). On Windows it
  // becomes the command line of windows_command_line.
  std::vector<std::string> arguments;
  // The new process's current folder. Windows takes one of at most 258 characters, even in
  // the extended form and with long paths enabled: a longer one is given in its short (8.3)
  // form, and refused with SpawnError(OPTIONS_REFUSED), before the system is asked, where the
  // volume keeps no short form that fits.
  std::filesystem::path working_folder;
  // The new process's complete environment: nothing else of the launcher's environment
  // reaches it. Names must be non-empty and hold neither "=" nor NUL; values hold no NUL.
  Environment environment;
};

// The system refused to create the process, or the options cannot be handed to it.
// Deliberately not a runtime_error: `code` (an errno value, a Windows error code, or
// OPTIONS_REFUSED) and the text are for the launcher, never for the user.
class SpawnError : public std::exception {
 public:
  // The code of options refused before the system was asked.
  static constexpr int OPTIONS_REFUSED = -1;

  explicit SpawnError(int code) : code_(code) {}
  int code() const { return code_; }
  const char* what() const noexcept override { return "the process could not be created"; }

 private:
  int code_;
};

// Creates the process that `options` describes and returns its identifier. The new
// process inherits no descriptor or handle of the launcher except, on POSIX, the standard
// streams 0, 1 and 2, which are passed on unchanged (never redirected). It starts with an
// empty signal mask and every signal at its default action, whatever the calling thread
// had. The launcher keeps nothing of it: no handle, no wait, no watch, and on POSIX it is
// never left behind as a zombie (see process_posix.cpp). A process that exits at once still
// counts as started. Throws SpawnError when the program cannot be started (missing, not
// executable, a bad working folder, a refused environment); nothing else of the system's
// failure is reported. Any thread.
std::int64_t spawn_detached(const LaunchOptions& options);

// The Windows command line for `arguments`: each argument as written, enclosed in double
// quotes when it is empty or holds a space or a tab (with the backslashes before a quote
// doubled, so that the program reads back exactly its arguments); arguments are separated by
// one space. A Windows path holds no double quote, so for a path this is the path itself, or
// the path in double quotes when it contains a space or a tab. Throws
// SpawnError(OPTIONS_REFUSED) for no arguments or an argument holding NUL. Invalid UTF-8
// becomes U+FFFD. Portable, for the tests.
std::u16string windows_command_line(const std::vector<std::string>& arguments);

// The Unicode environment block that CreateProcessW takes: "name=value" entries, each ended
// by NUL, sorted by name without regard to ASCII letter case (entries whose names compare
// equal keep their order), and one more NUL at the end (two for an empty environment).
// Throws SpawnError(OPTIONS_REFUSED) for a name that is empty or holds "=" or NUL, or a
// value holding NUL.
// Invalid UTF-8 becomes U+FFFD. Portable, for the tests.
std::u16string windows_environment_block(const Environment& environment);

}  // namespace kestrun_unified::platform
