// kestrun-test-lock-holder PATH: opens PATH (creating it when missing), tries to lock its
// byte 0 without waiting, as the launcher's lock does, writes "1" (locked) or "0" to standard
// output, and holds the lock until standard input closes. The other process of the lock
// tests on Windows (tests/support/foreign_lock_win.cpp).
#include <windows.h>

#include <shellapi.h>

int main() {
  int count = 0;
  wchar_t** arguments = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (arguments == nullptr || count != 2) {
    return 2;
  }
  const HANDLE file = ::CreateFileW(arguments[1], GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ::LocalFree(arguments);
  OVERLAPPED at_zero{};
  const bool locked =
      file != INVALID_HANDLE_VALUE &&
      ::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at_zero);
  const char report = locked ? '1' : '0';
  DWORD written = 0;
  ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), &report, 1, &written, nullptr);
  char byte;
  DWORD got = 0;
  while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), &byte, 1, &got, nullptr) && got > 0) {
  }
  if (file != INVALID_HANDLE_VALUE) {
    ::CloseHandle(file);
  }
  return 0;
}
