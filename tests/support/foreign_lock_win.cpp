/*
 * Runs the holder program as a child whose standard input and output are two anonymous pipes. The
 * code reads one byte from the child's output to learn whether the hold succeeded. It keeps the
 * write end of the child's input, whose close tells the child to let go. The process handle and
 * that pipe handle are stored as integers in the ForeignHold fields, with -1 meaning none, and
 * let_go undoes both in that order.
 */
#include <windows.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/foreign_lock.h"

namespace kestrun_testing {

namespace {

constexpr const wchar_t* HOLDER_NAME = L"kestrun-test-lock-holder.exe";
// One minute for the holder to end after it is let go; past that it is terminated.
constexpr DWORD PATIENCE_MS = 60000;

// Reads GetLastError at the moment it is called, so it must follow the failing call directly, or
// come after SetLastError has put the code back.
[[noreturn]] void failure(const std::string& what) {
  throw std::runtime_error("foreign lock: " + what + ", error " + std::to_string(::GetLastError()));
}

// The holder program beside this test program.
std::wstring holder_path() {
  // 32768 wide characters covers the longest extended-length path; a returned length equal to the
  // buffer size means the name was cut.
  std::vector<wchar_t> buffer(32768);
  const DWORD length =
      ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  if (length == 0 || length >= buffer.size()) {
    failure("no module file name");
  }
  std::wstring path(buffer.data(), length);
  // Keeps everything up to and including the last slash or backslash; with neither present, npos
  // plus one wraps to 0 and only the holder's name is left.
  return path.substr(0, path.find_last_of(L"\\/") + 1) + HOLDER_NAME;
}

// Closes the pipe that keeps the holder holding and waits for it to end.
void let_go(std::intptr_t& child, std::intptr_t& release_pipe) {
  // The pipe must close first: the holder waits for end of file on its input, so waiting before
  // the close would always run to the time-out.
  if (release_pipe != -1) {
    ::CloseHandle(reinterpret_cast<HANDLE>(release_pipe));
    release_pipe = -1;
  }
  if (child != -1) {
    const HANDLE process = reinterpret_cast<HANDLE>(child);
    // A holder still running after PATIENCE_MS is killed, so release never waits longer than that.
    if (::WaitForSingleObject(process, PATIENCE_MS) != WAIT_OBJECT_0) {
      ::TerminateProcess(process, 1);
    }
    ::CloseHandle(process);
    child = -1;
  }
}

// Starts the holder with `arguments` and returns whether it reports success ("1"); its
// process and the pipe whose close lets it go are kept in `child` and `release_pipe`.
bool start_holder(const std::wstring& arguments, std::intptr_t& child,
                  std::intptr_t& release_pipe) {
  // Both pipes start inheritable, and the parent's ends are then made non-inheritable, so the
  // child holds only the ends it uses.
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
  // The program path is quoted so that spaces survive; CreateProcessW may write into the command
  // buffer, so it gets a mutable data() pointer.
  std::wstring command = L"\"" + program + L"\" " + arguments;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = to_child_read;
  startup.hStdOutput = from_child_write;
  startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process{};
  const BOOL started = ::CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE,
                                        CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process);
  // Saved before CloseHandle can overwrite it, and restored below so that failure reports why the
  // start failed.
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
  child = reinterpret_cast<std::intptr_t>(process.hProcess);
  release_pipe = reinterpret_cast<std::intptr_t>(to_child_write);

  char ok = 0;
  DWORD got = 0;
  // Blocks until the holder writes its byte or its output closes.
  const BOOL read = ::ReadFile(from_child_read, &ok, 1, &got, nullptr);
  ::CloseHandle(from_child_read);
  if (!read || got != 1) {
    let_go(child, release_pipe);
    failure("the holder did not report");
  }
  return ok == '1';
}

std::wstring quoted(const std::filesystem::path& path) {
  return L"\"" + path.wstring() + L"\"";
}

}  // namespace

ForeignLock::ForeignLock(const std::filesystem::path& file) {
  // A plain quoted path selects the holder's lock mode.
  held_ = start_holder(quoted(file), child_, release_pipe_);
}

ForeignHold::~ForeignHold() {
  release();
}

void ForeignHold::release() {
  let_go(child_, release_pipe_);
}

ForeignOpenHandle::ForeignOpenHandle(const std::filesystem::path& path) {
  // The --open flag selects the holder's scanner-like open.
  held_ = start_holder(L"--open " + quoted(path), child_, release_pipe_);
}

}  // namespace kestrun_testing
