#include <windows.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/foreign_lock.h"

namespace kestrun_testing {

namespace {

constexpr const wchar_t* HOLDER_NAME = L"kestrun-test-lock-holder.exe";
constexpr DWORD PATIENCE_MS = 60000;

[[noreturn]] void failure(const std::string& what) {
  throw std::runtime_error("foreign lock: " + what + ", error " + std::to_string(::GetLastError()));
}

// The holder program beside this test program.
std::wstring holder_path() {
  std::vector<wchar_t> buffer(32768);
  const DWORD length =
      ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  if (length == 0 || length >= buffer.size()) {
    failure("no module file name");
  }
  std::wstring path(buffer.data(), length);
  return path.substr(0, path.find_last_of(L"\\/") + 1) + HOLDER_NAME;
}

}  // namespace

ForeignLock::ForeignLock(const std::filesystem::path& file) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE to_child_read = nullptr;
  HANDLE to_child_write = nullptr;
  HANDLE from_child_read = nullptr;
  HANDLE from_child_write = nullptr;
  if (!::CreatePipe(&to_child_read, &to_child_write, &inheritable, 0)) {
    failure("no pipe");
  }
  if (!::CreatePipe(&from_child_read, &from_child_write, &inheritable, 0)) {
    ::CloseHandle(to_child_read);
    ::CloseHandle(to_child_write);
    failure("no pipe");
  }
  // Only the child's ends are inherited.
  ::SetHandleInformation(to_child_write, HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(from_child_read, HANDLE_FLAG_INHERIT, 0);

  const std::wstring program = holder_path();
  std::wstring command = L"\"" + program + L"\" \"" + file.wstring() + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = to_child_read;
  startup.hStdOutput = from_child_write;
  startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process{};
  const BOOL started = ::CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE,
                                        CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process);
  const DWORD start_error = ::GetLastError();
  ::CloseHandle(to_child_read);
  ::CloseHandle(from_child_write);
  if (!started) {
    ::CloseHandle(to_child_write);
    ::CloseHandle(from_child_read);
    ::SetLastError(start_error);
    failure("cannot start kestrun-test-lock-holder");
  }
  ::CloseHandle(process.hThread);
  child_ = reinterpret_cast<std::intptr_t>(process.hProcess);
  release_pipe_ = reinterpret_cast<std::intptr_t>(to_child_write);

  char ok = 0;
  DWORD got = 0;
  const BOOL read = ::ReadFile(from_child_read, &ok, 1, &got, nullptr);
  ::CloseHandle(from_child_read);
  if (!read || got != 1) {
    release();
    failure("the holder did not report");
  }
  held_ = ok == '1';
}

ForeignLock::~ForeignLock() {
  release();
}

void ForeignLock::release() {
  if (release_pipe_ != -1) {
    ::CloseHandle(reinterpret_cast<HANDLE>(release_pipe_));
    release_pipe_ = -1;
  }
  if (child_ != -1) {
    const HANDLE process = reinterpret_cast<HANDLE>(child_);
    if (::WaitForSingleObject(process, PATIENCE_MS) != WAIT_OBJECT_0) {
      ::TerminateProcess(process, 1);
    }
    ::CloseHandle(process);
    child_ = -1;
  }
}

}  // namespace kestrun_testing
