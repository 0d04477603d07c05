// Windows process creation with CreateProcessW: the program path as the application name
// (never searched for), the command line of windows_command_line, no handle inherited
// (bInheritHandles FALSE), the Unicode environment block of windows_environment_block, the
// working folder, and no other creation flag than the one that marks the block as Unicode.
// Both handles that CreateProcessW returns are closed before returning, on every path; the
// launcher keeps nothing of the new process.
#include <windows.h>

#include <string>
#include <vector>

#include "kestrun_unified/platform/process.h"

namespace kestrun_unified::platform {

namespace {

class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) {
      CloseHandle(handle_);
    }
  }

 private:
  HANDLE handle_;
};

std::wstring to_wide(const std::u16string& text) {
  return std::wstring(text.begin(), text.end());
}

}  // namespace

std::int64_t spawn_detached(const LaunchOptions& options) {
  const std::wstring& program = options.program.native();
  if (program.empty() || !options.program.is_absolute() ||
      program.find(L'\0') != std::wstring::npos ||
      options.working_folder.native().find(L'\0') != std::wstring::npos) {
    throw SpawnError(SpawnError::OPTIONS_REFUSED);
  }
  // CreateProcessW may write into the command line, so it gets a buffer of its own.
  std::wstring command_line = to_wide(windows_command_line(options.arguments));
  std::vector<wchar_t> command_buffer(command_line.begin(), command_line.end());
  command_buffer.push_back(L'\0');
  std::wstring environment_block = to_wide(windows_environment_block(options.environment));

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION created{};
  const BOOL ok =
      CreateProcessW(program.c_str(), command_buffer.data(), nullptr, nullptr, FALSE,
                     CREATE_UNICODE_ENVIRONMENT, environment_block.data(),
                     options.working_folder.empty() ? nullptr : options.working_folder.c_str(),
                     &startup, &created);
  if (!ok) {
    throw SpawnError(static_cast<int>(GetLastError()));
  }
  const Handle process(created.hProcess);
  const Handle thread(created.hThread);
  return static_cast<std::int64_t>(created.dwProcessId);
}

}  // namespace kestrun_unified::platform
