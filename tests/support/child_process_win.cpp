#include <windows.h>

#include <fstream>
#include <sstream>

#include "kestrun_unified/platform/process.h"
#include "kestrun_unified/platform/win32_util.h"
#include "tests/support/child_process.h"
#include "tests/support/environment.h"
#include "tests/support/temp_folder.h"

namespace kestrun_testing {

namespace win32 = kestrun_unified::platform::win32;

ProgramOutcome run_program(const std::filesystem::path& program,
                           const std::vector<std::string>& arguments,
                           const kestrun_unified::platform::Environment& environment,
                           std::chrono::seconds limit) {
  const TempFolder folder("kestrun-child");
  const std::filesystem::path error_file = folder.path() / L"stderr.txt";
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const win32::UniqueHandle error(CreateFileW(error_file.c_str(), GENERIC_WRITE,
                                              FILE_SHARE_READ | FILE_SHARE_DELETE, &inheritable,
                                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  const win32::UniqueHandle nothing(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                                FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                                OPEN_EXISTING, 0, nullptr));
  ProgramOutcome outcome;
  if (!error.valid() || !nothing.valid()) {
    outcome.error_output = "cannot prepare the child's streams";
    return outcome;
  }
  std::vector<std::string> argument_texts = {win32::to_utf8(program.native())};
  argument_texts.insert(argument_texts.end(), arguments.begin(), arguments.end());
  const std::u16string line = kestrun_unified::platform::windows_command_line(argument_texts);
  std::wstring command(line.begin(), line.end());
  const std::u16string block = kestrun_unified::platform::windows_environment_block(environment);
  std::wstring environment_block(block.begin(), block.end());

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nothing.get();
  startup.hStdOutput = nothing.get();
  startup.hStdError = error.get();
  PROCESS_INFORMATION created{};
  if (!CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE,
                      CREATE_UNICODE_ENVIRONMENT, environment_block.data(), nullptr, &startup,
                      &created)) {
    outcome.error_output = "cannot start " + win32::to_utf8(program.native()) + " (Windows error " +
                           std::to_string(GetLastError()) + ")";
    return outcome;
  }
  const win32::UniqueHandle process(created.hProcess);
  const win32::UniqueHandle thread(created.hThread);
  if (WaitForSingleObject(created.hProcess,
                          static_cast<DWORD>(std::chrono::milliseconds(limit).count())) !=
      WAIT_OBJECT_0) {
    TerminateProcess(created.hProcess, 128);
    WaitForSingleObject(created.hProcess, INFINITE);
    outcome.error_output = win32::to_utf8(program.native()) + " did not finish in time";
    return outcome;
  }
  DWORD code = 0;
  GetExitCodeProcess(created.hProcess, &code);
  outcome.finished = true;
  outcome.status = static_cast<int>(code);
  std::ifstream in(error_file, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  outcome.error_output = bytes.str();
  return outcome;
}

std::filesystem::path built_program(std::string_view built_path) {
  wchar_t self[32768];
  const DWORD length = GetModuleFileNameW(nullptr, self, 32768);
  const std::filesystem::path name =
      std::filesystem::path(std::u8string(built_path.begin(), built_path.end())).filename();
  return std::filesystem::path(std::wstring(self, length)).parent_path() / name;
}

kestrun_unified::platform::Environment minimal_environment(const std::filesystem::path& home) {
  kestrun_unified::platform::Environment environment;
  for (const char* name : {"SystemRoot", "windir", "SystemDrive", "TEMP", "TMP"}) {
    if (const auto value = environment_variable(name)) {
      environment.emplace_back(name, *value);
    }
  }
  environment.emplace_back("USERPROFILE", win32::to_utf8(home.native()));
  return environment;
}

}  // namespace kestrun_testing
