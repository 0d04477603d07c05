// The stand-in bot of the Windows launch tests, the counterpart of launch_probe.cpp. It writes,
// into "launch-probe-report" of its data folder (KESTRUN_LAB_DATA_DIR, created when missing)
// or, without one, of its current folder, what it was started with: its process identifier,
// its command line and the arguments Windows reads from it, its current folder, its
// environment block in order, and whether the handle named by KESTRUN_TEST_INHERITABLE (a
// handle value of the parent's, made inheritable there) exists in this process. A launcher
// passes no such variable on to its bot, so a test may name the handle in the file
// "launch-probe-inheritable" of the data folder instead. It appends
// its identifier to "launch-probe-starts". Records are "<tag> <byte count>\n<bytes>\n" in
// UTF-8; the report is written under a temporary name and renamed.
#include <windows.h>
#include <shellapi.h>

#include <cstdint>
#include <cwchar>
#include <string>

namespace {

std::string utf8(std::wstring_view wide) {
  if (wide.empty()) {
    return {};
  }
  const int length = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                         nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), length,
                      nullptr, nullptr);
  return text;
}

void record(std::string& report, const char* tag, const std::string& bytes) {
  report += tag;
  report += ' ';
  report += std::to_string(bytes.size());
  report += '\n';
  report += bytes;
  report += '\n';
}

std::wstring variable(const wchar_t* name) {
  wchar_t value[32768];
  const DWORD length = GetEnvironmentVariableW(name, value, 32768);
  return length > 0 && length < 32768 ? std::wstring(value, length) : std::wstring();
}

bool write_whole(const std::wstring& path, const std::string& bytes, DWORD disposition,
                 DWORD access) {
  HANDLE file = CreateFileW(path.c_str(), access, 0, nullptr, disposition, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return false;
  }
  DWORD written = 0;
  const BOOL ok =
      WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  return CloseHandle(file) && ok && written == bytes.size();
}

// The first bytes of a small ASCII file, or nothing when it cannot be read.
std::wstring read_small(const std::wstring& path) {
  HANDLE file =
      CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return {};
  }
  char bytes[64] = {};
  DWORD read = 0;
  const BOOL ok = ReadFile(file, bytes, sizeof bytes - 1, &read, nullptr);
  CloseHandle(file);
  return ok ? std::wstring(bytes, bytes + read) : std::wstring();
}

}  // namespace

int wmain() {
  std::string report;
  record(report, "pid", std::to_string(GetCurrentProcessId()));
  const wchar_t* command_line = GetCommandLineW();
  record(report, "cmdline", utf8(command_line));
  int count = 0;
  if (wchar_t** arguments = CommandLineToArgvW(command_line, &count)) {
    for (int i = 0; i < count; ++i) {
      record(report, "arg", utf8(arguments[i]));
    }
    LocalFree(arguments);
  }
  wchar_t folder[32768];
  const DWORD folder_length = GetCurrentDirectoryW(32768, folder);
  record(report, "cwd", utf8(std::wstring_view(folder, folder_length)));
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
      record(report, "env", utf8(entry));
    }
    FreeEnvironmentStringsW(block);
  }
  std::wstring data = variable(L"KESTRUN_LAB_DATA_DIR");
  if (data.empty()) {
    data = L".";
  } else {
    CreateDirectoryW(data.c_str(), nullptr);
  }
  std::wstring inheritable = variable(L"KESTRUN_TEST_INHERITABLE");
  if (inheritable.empty()) {
    inheritable = read_small(data + L"\\launch-probe-inheritable");
  }
  if (!inheritable.empty()) {
    const auto value = static_cast<std::uintptr_t>(std::wcstoull(inheritable.c_str(), nullptr, 10));
    const HANDLE handle = reinterpret_cast<HANDLE>(value);
    DWORD flags = 0;
    wchar_t name[32768];
    const bool present = GetHandleInformation(handle, &flags) &&
                         GetFinalPathNameByHandleW(handle, name, 32768, 0) > 0;
    record(report, "inherited", present ? utf8(name) : std::string());
  }

  const std::string start = std::to_string(GetCurrentProcessId()) + "\n";
  if (!write_whole(data + L"\\launch-probe-starts", start, OPEN_ALWAYS, FILE_APPEND_DATA)) {
    return 6;
  }
  const std::wstring partial = data + L"\\launch-probe-report.partial";
  if (!write_whole(partial, report, CREATE_ALWAYS, GENERIC_WRITE)) {
    return 3;
  }
  return MoveFileExW(partial.c_str(), (data + L"\\launch-probe-report").c_str(),
                     MOVEFILE_REPLACE_EXISTING)
             ? 0
             : 5;
}
