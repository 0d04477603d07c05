// kestrun-test-lock-holder PATH: opens PATH (creating it when missing), tries to lock its
// byte 0 without waiting, as the launcher's lock does, writes "1" (locked) or "0" to standard
// output, and holds the lock until standard input closes.
// kestrun-test-lock-holder --open PATH: opens the existing file or folder PATH as a virus
// scanner opens a new file (reading, deletion not shared), writes "1" (opened) or "0", and
// holds it open until standard input closes.
// kestrun-test-lock-holder --load NAME: loads the DLL NAME in the standard search order, as
// a program that imports it would, and exits at once: 0 when it was loaded, 1 when not.
// The other process of the lock and sharing tests on Windows (tests/support/foreign_lock_win.cpp).
#include <windows.h>

#include <shellapi.h>

#include <string_view>

namespace {

HANDLE open_locked(const wchar_t* path) {
  const HANDLE file = ::CreateFileW(path, GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  OVERLAPPED at_zero{};
  if (file != INVALID_HANDLE_VALUE &&
      !::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at_zero)) {
    ::CloseHandle(file);
    return INVALID_HANDLE_VALUE;
  }
  return file;
}

HANDLE open_like_a_scanner(const wchar_t* path) {
  return ::CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

}  // namespace

int main() {
  int count = 0;
  wchar_t** arguments = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  const bool scanner = count == 3 && std::wstring_view(arguments[1]) == L"--open";
  if (count == 3 && std::wstring_view(arguments[1]) == L"--load") {
    const bool loaded = ::LoadLibraryW(arguments[2]) != nullptr;
    ::LocalFree(arguments);
    return loaded ? 0 : 1;
  }
  if (arguments == nullptr || (count != 2 && !scanner)) {
    return 2;
  }
  const HANDLE file = scanner ? open_like_a_scanner(arguments[2]) : open_locked(arguments[1]);
  ::LocalFree(arguments);
  const char report = file != INVALID_HANDLE_VALUE ? '1' : '0';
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
