/*
 * Runs programs of this build as child processes with CreateProcessW. Inheritable file and NUL
 * handles become the child's standard streams. start builds the command line, plus a UTF-16
 * environment block holding only the given variables. run_program waits within a time limit, while
 * ChildProgram keeps the process handle for later waits and kills and caches the exit code once
 * seen. Alongside, it recovers UTF-8 arguments from the wide command line, finds built programs
 * beside the test program, and gathers the few system variables a child needs.
 */
#include <windows.h>

#include <shellapi.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "kestrun_unified/platform/process.h"
#include "kestrun_unified/platform/win32_util.h"
#include "tests/support/child_process.h"
#include "tests/support/environment.h"
#include "tests/support/temp_folder.h"

namespace kestrun_testing {

namespace win32 = kestrun_unified::platform::win32;

namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// An inheritable handle that appends to the file `path`, opened or created as `disposition`
// says.
win32::UniqueHandle inheritable_stream(const std::filesystem::path& path, DWORD disposition) {
  // bInheritHandle set to TRUE lets the child receive the handle, since start passes TRUE for
  // inheritance.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  // FILE_APPEND_DATA without write access sends every write to the end of the file. The sharing
  // flags let the test read and delete the file while the child holds it open.
  return win32::UniqueHandle(CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                         &inheritable, disposition, FILE_ATTRIBUTE_NORMAL,
                                         nullptr));
}

// One inheritable NUL handle, both readable and writable, so the same handle can serve as empty
// input and as discarded output.
win32::UniqueHandle null_device() {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return win32::UniqueHandle(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                         OPEN_EXISTING, 0, nullptr));
}

// Starts `program` with `arguments` after its own name and exactly `environment`, its
// standard streams given; the process handle, or an invalid one with the reason in `error`.
win32::UniqueHandle start(const std::filesystem::path& program,
                          const std::vector<std::string>& arguments,
                          const kestrun_unified::platform::Environment& environment, HANDLE input,
                          HANDLE output, HANDLE error_stream, std::string& error) {
  std::vector<std::string> argument_texts = {win32::to_utf8(program.native())};
  argument_texts.insert(argument_texts.end(), arguments.begin(), arguments.end());
  const std::u16string line = kestrun_unified::platform::windows_command_line(argument_texts);
  // Widened unit by unit: wchar_t is 16 bits on Windows, so the UTF-16 code units pass over
  // unchanged.
  std::wstring command(line.begin(), line.end());
  // CREATE_UNICODE_ENVIRONMENT below tells the system that this block is UTF-16.
  const std::u16string block = kestrun_unified::platform::windows_environment_block(environment);
  std::wstring environment_block(block.begin(), block.end());

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  // STARTF_USESTDHANDLES makes the child use these three handles; they are valid in the child only
  // because handle inheritance is on.
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input;
  startup.hStdOutput = output;
  startup.hStdError = error_stream;
  PROCESS_INFORMATION created{};
  // command.data() is passed as a writable buffer because CreateProcessW may alter the command
  // line it is given.
  if (!CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE,
                      CREATE_UNICODE_ENVIRONMENT, environment_block.data(), nullptr, &startup,
                      &created)) {
    error = "cannot start " + win32::to_utf8(program.native()) + " (Windows error " +
            std::to_string(GetLastError()) + ")";
    return win32::UniqueHandle();
  }
  // The thread handle is not needed; the process handle is kept so the child can be waited on and
  // terminated.
  CloseHandle(created.hThread);
  return win32::UniqueHandle(created.hProcess);
}

}  // namespace

ProgramOutcome run_program(const std::filesystem::path& program,
                           const std::vector<std::string>& arguments,
                           const kestrun_unified::platform::Environment& environment,
                           std::chrono::seconds limit) {
  const TempFolder folder("kestrun-child");
  const std::filesystem::path error_file = folder.path() / L"stderr.txt";
  // CREATE_ALWAYS truncates anything left in the standard error file.
  const win32::UniqueHandle error = inheritable_stream(error_file, CREATE_ALWAYS);
  const win32::UniqueHandle nothing = null_device();
  ProgramOutcome outcome;
  // Streams not opened: no child is started, finished stays false and status stays -1.
  if (!error.valid() || !nothing.valid()) {
    outcome.error_output = "cannot prepare the child's streams";
    return outcome;
  }
  const win32::UniqueHandle process = start(program, arguments, environment, nothing.get(),
                                            nothing.get(), error.get(), outcome.error_output);
  if (!process.valid()) {
    return outcome;
  }
  // Any result but WAIT_OBJECT_0, whether a timeout or a failed wait, is handled as running past
  // the limit.
  if (WaitForSingleObject(process.get(),
                          static_cast<DWORD>(std::chrono::milliseconds(limit).count())) !=
      WAIT_OBJECT_0) {
    // Terminated with code 128 and then waited for, so the child has ended before the folder
    // holding its standard error is removed.
    TerminateProcess(process.get(), 128);
    WaitForSingleObject(process.get(), INFINITE);
    outcome.error_output = win32::to_utf8(program.native()) + " did not finish in time";
    return outcome;
  }
  DWORD code = 0;
  GetExitCodeProcess(process.get(), &code);
  // Every exit code counts as finished here, since Windows gives no separate signal status.
  outcome.finished = true;
  outcome.status = static_cast<int>(code);
  outcome.error_output = read_file(error_file);
  return outcome;
}

struct ChildProgram::Process {
  win32::UniqueHandle handle;
  std::optional<int> status;
};

ChildProgram::ChildProgram(const std::filesystem::path& program,
                           const std::vector<std::string>& arguments,
                           const kestrun_unified::platform::Environment& environment,
                           const std::filesystem::path& output)
    : process_(std::make_unique<Process>()), output_(output) {
  // OPEN_ALWAYS keeps any earlier content and the handle appends, with one handle serving both
  // output streams. The local handles close when the constructor returns; the child keeps its
  // inherited copies.
  const win32::UniqueHandle streams = inheritable_stream(output, OPEN_ALWAYS);
  const win32::UniqueHandle nothing = null_device();
  if (!streams.valid() || !nothing.valid()) {
    throw std::runtime_error("cannot prepare the streams of " + win32::to_utf8(program.native()));
  }
  std::string error;
  process_->handle =
      start(program, arguments, environment, nothing.get(), streams.get(), streams.get(), error);
  if (!process_->handle.valid()) {
    throw std::runtime_error(error);
  }
}

ChildProgram::~ChildProgram() {
  // Kills and then waits, so no child outlives its object; the handle check skips this when no
  // process was started.
  if (!process_->status && process_->handle.valid()) {
    kill();
    WaitForSingleObject(process_->handle.get(), INFINITE);
  }
}

std::optional<int> ChildProgram::wait(std::chrono::milliseconds limit) {
  if (!process_->status) {
    if (WaitForSingleObject(process_->handle.get(), static_cast<DWORD>(limit.count())) !=
        WAIT_OBJECT_0) {
      return std::nullopt;
    }
    DWORD code = 0;
    GetExitCodeProcess(process_->handle.get(), &code);
    // After kill() this is KILLED_STATUS, the code passed to TerminateProcess.
    process_->status = static_cast<int>(code);
  }
  return process_->status;
}

void ChildProgram::kill() {
  if (!process_->status) {
    // Does nothing once the exit code is known, and returns without waiting.
    TerminateProcess(process_->handle.get(), KILLED_STATUS);
  }
}

std::string ChildProgram::output() const {
  return read_file(output_);
}

std::int64_t ChildProgram::id() const {
  return static_cast<std::int64_t>(GetProcessId(process_->handle.get()));
}

// argc and argv are ignored; the arguments come from the wide command line and are converted to
// UTF-8. The array is freed with LocalFree, as CommandLineToArgvW requires.
std::vector<std::string> program_arguments(int, char**) {
  struct Free {
    void operator()(wchar_t** block) const { LocalFree(block); }
  };
  int count = 0;
  const std::unique_ptr<wchar_t*, Free> wide(CommandLineToArgvW(GetCommandLineW(), &count));
  if (!wide) {
    throw std::runtime_error("cannot read the command line");
  }
  std::vector<std::string> arguments;
  for (int i = 0; i < count; ++i) {
    arguments.push_back(win32::to_utf8(wide.get()[i]));
  }
  return arguments;
}

void end_process_now(int status) {
  // No DLL detach, no atexit handler, no flush: as abrupt as a kill from outside.
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
  // TerminateProcess of the process itself does not return; should it ever, end anyway.
  ExitProcess(static_cast<UINT>(status));
}

std::filesystem::path built_program(std::string_view built_path) {
  wchar_t self[32768];
  // The full path of the running test program; only its folder is kept.
  const DWORD length = GetModuleFileNameW(nullptr, self, 32768);
  // The bytes of built_path are read as UTF-8 through u8string, and only its file name is joined
  // to the test program's folder.
  const std::filesystem::path name =
      std::filesystem::path(std::u8string(built_path.begin(), built_path.end())).filename();
  return std::filesystem::path(std::wstring(self, length)).parent_path() / name;
}

kestrun_unified::platform::Environment minimal_environment(const std::filesystem::path& home) {
  kestrun_unified::platform::Environment environment;
  // Each system variable is copied from the test's own environment only when it is set;
  // USERPROFILE is then set to the given home.
  for (const char* name : {"SystemRoot", "windir", "SystemDrive", "TEMP", "TMP"}) {
    if (const auto value = environment_variable(name)) {
      environment.emplace_back(name, *value);
    }
  }
  environment.emplace_back("USERPROFILE", win32::to_utf8(home.native()));
  return environment;
}

}  // namespace kestrun_testing
