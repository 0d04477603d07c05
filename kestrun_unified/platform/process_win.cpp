// Windows process creation with CreateProcessW: the program path as the application name
// (never searched for), the command line of windows_command_line, no handle inherited
// (bInheritHandles FALSE), the Unicode environment block of windows_environment_block, the
// working folder (in its short form beyond 258 characters, refused when even that is too
// long), and no other creation flag than the one that marks the block as Unicode.
// Both handles that CreateProcessW returns are closed before returning, on every path; the
// launcher keeps nothing of the new process.
#include <windows.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kestrun_unified/platform/process.h"
#include "kestrun_unified/platform/win32_util.h"

namespace kestrun_unified::platform {

namespace {

std::wstring to_wide(const std::u16string& text) {
  return std::wstring(text.begin(), text.end());
}

// The program as CreateProcessW takes it: as given while it is short enough for every
// Windows, the extended form beyond that (an installation under a long user folder).
std::wstring program_path(const std::filesystem::path& path) {
  const std::wstring& text = path.native();
  return text.size() < MAX_PATH ? text : win32::extended_path(path);
}

// CreateProcessW refuses a current folder of MAX_PATH - 1 characters or more, in the
// extended form and with long paths enabled alike (only the program may be long).
constexpr std::size_t MAX_WORKING_FOLDER = MAX_PATH - 2;

// The new process's current folder: as given while it is short enough; beyond that its short
// (8.3) form where the volume keeps one that is short enough. Nullopt when neither fits: the
// launch is refused before CreateProcessW is asked.
std::optional<std::wstring> folder_path(const std::filesystem::path& path) {
  const std::wstring& text = path.native();
  if (text.size() <= MAX_WORKING_FOLDER) {
    return text;
  }
  const std::wstring extended = win32::extended_path(path);
  std::wstring short_form(extended.size() + 1, L'\0');
  const DWORD length =
      GetShortPathNameW(extended.c_str(), short_form.data(), static_cast<DWORD>(short_form.size()));
  if (length == 0 || length >= short_form.size()) {
    return std::nullopt;
  }
  short_form.resize(length);
  std::wstring plain = win32::plain_path(short_form);
  if (plain.size() > MAX_WORKING_FOLDER) {
    return std::nullopt;
  }
  return plain;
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
  const std::wstring application = program_path(options.program);
  std::wstring folder;
  if (!options.working_folder.empty()) {
    std::optional<std::wstring> fitting = folder_path(options.working_folder);
    if (!fitting) {
      throw SpawnError(SpawnError::OPTIONS_REFUSED);
    }
    folder = std::move(*fitting);
  }
  const BOOL ok = CreateProcessW(application.c_str(), command_buffer.data(), nullptr, nullptr,
                                 FALSE, CREATE_UNICODE_ENVIRONMENT, environment_block.data(),
                                 folder.empty() ? nullptr : folder.c_str(), &startup, &created);
  if (!ok) {
    throw SpawnError(static_cast<int>(GetLastError()));
  }
  const win32::UniqueHandle process(created.hProcess);
  const win32::UniqueHandle thread(created.hThread);
  return static_cast<std::int64_t>(created.dwProcessId);
}

}  // namespace kestrun_unified::platform
