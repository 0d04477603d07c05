/*
 * Win32 helpers for the platform layer: UTF-8 and UTF-16 conversion, turning any path into an
 * absolute extended-length path and back, mapping Windows error codes onto portable error codes
 * and exceptions, and a bounded backoff for retrying sharing failures. extended_path resolves a
 * path itself, asking the system only for the current folder, and join_normal cleans up the
 * components; plain_path removes the two prefixes that extended_path adds. The fail functions take
 * their message from describe and their code from error_code, so each thrown error carries both
 * the raw Windows number and, where one fits, a std::errc.
 */
#include "kestrun_unified/platform/win32_util.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "kestrun_unified/platform/files.h"

namespace kestrun_unified::platform::win32 {

namespace fs = std::filesystem;

namespace {

constexpr std::wstring_view EXTENDED_PREFIX = L"\\\\?\\";
constexpr std::wstring_view EXTENDED_UNC_PREFIX = L"\\\\?\\UNC\\";

}  // namespace

// The first call only measures and the second fills a buffer of exactly that size; because the
// input length is passed explicitly, no terminating null is counted or written.
std::wstring to_wide(std::string_view utf8) {
  if (utf8.empty()) {
    return {};
  }
  // Without MB_ERR_INVALID_CHARS an invalid sequence becomes U+FFFD.
  const int length =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  // A failed measurement gives an empty string, the same as empty input.
  if (length <= 0) {
    return {};
  }
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), length);
  return wide;
}

std::string to_utf8(std::wstring_view wide) {
  if (wide.empty()) {
    return {};
  }
  // Same two-pass measure-then-fill scheme as to_wide; the two trailing nulls are the
  // default-character arguments, which UTF-8 conversion does not use.
  const int length = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                         nullptr, 0, nullptr, nullptr);
  if (length <= 0) {
    return {};
  }
  std::string narrow(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), narrow.data(), length,
                      nullptr, nullptr);
  return narrow;
}

namespace {

bool is_separator(wchar_t c) {
  return c == L'\\' || c == L'/';
}

bool is_drive_letter(wchar_t c) {
  return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z');
}

// `root` followed by the components of `rest` with "." and ".." resolved and every separator
// a single "\"; ".." never climbs above the root.
std::wstring join_normal(std::wstring root, std::wstring_view rest) {
  std::vector<std::wstring_view> parts;
  // Runs while at equals rest.size() too, so a final component with no trailing separator is still
  // taken; empty parts from doubled separators are skipped. Example: root "\\?\C:\" with rest
  // "a\.\b\..\c" gives parts a and c, so the result is "\\?\C:\a\c".
  for (std::size_t at = 0; at <= rest.size();) {
    std::size_t end = at;
    while (end < rest.size() && !is_separator(rest[end])) {
      ++end;
    }
    const std::wstring_view part = rest.substr(at, end - at);
    at = end + 1;
    if (part.empty() || part == L".") {
      continue;
    }
    if (part == L"..") {
      // A ".." at the top is dropped rather than kept, so the result always stays under root.
      if (!parts.empty()) {
        parts.pop_back();
      }
      continue;
    }
    parts.push_back(part);
  }
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) {
      root += L'\\';
    }
    root += parts[i];
  }
  return root;
}

}  // namespace

std::wstring extended_path(const fs::path& path) {
  const std::wstring& text = path.native();
  // An already extended path is returned untouched, without normalizing.
  if (text.starts_with(EXTENDED_PREFIX)) {
    return text;
  }
  // Put together here, with only the current folder asked of the system, so that no
  // full-path conversion of Win32's ever sees the package's own names.
  if (text.size() >= 2 && is_separator(text[0]) && is_separator(text[1])) {
    // A share, "\\server\share\...": server and share stay the root.
    std::size_t at = 2;
    // Steps over the server name and its separator, then over the share name. For
    // "\\srv\share\dir", at ends at the separator before "dir", so the root becomes
    // "\\?\UNC\srv\share" and the result is "\\?\UNC\srv\share\dir".
    for (int part = 0; part < 2; ++part) {
      while (at < text.size() && !is_separator(text[at])) {
        ++at;
      }
      if (part == 0 && at < text.size()) {
        ++at;
      }
    }
    std::wstring root = std::wstring(EXTENDED_UNC_PREFIX) + text.substr(2, at - 2);
    for (wchar_t& c : root) {
      if (c == L'/') {
        c = L'\\';
      }
    }
    // std::min keeps substr in range when the text ends inside the server or share name.
    return join_normal(root + L'\\', std::wstring_view(text).substr(std::min(at, text.size())));
  }
  // Drive-absolute form "C:\...": the drive is the root and the rest is normalized after it.
  if (text.size() >= 3 && is_drive_letter(text[0]) && text[1] == L':' && is_separator(text[2])) {
    return join_normal(std::wstring(EXTENDED_PREFIX) + text.substr(0, 2) + L'\\',
                       std::wstring_view(text).substr(3));
  }
  const std::wstring current = fs::current_path().native();
  if (text.size() >= 2 && is_drive_letter(text[0]) && text[1] == L':') {
    // "C:name": relative to the current folder when that is on the same drive.
    const bool same_drive =
        current.size() >= 2 && current[1] == L':' && (current[0] | 0x20) == (text[0] | 0x20);
    // Each branch builds an absolute path, so the recursive call ends in the UNC or drive branch.
    return extended_path(same_drive ? fs::path(current + L'\\' + text.substr(2))
                                    : fs::path(text.substr(0, 2) + L'\\' + text.substr(2)));
  }
  if (!text.empty() && is_separator(text[0])) {
    // "\\name": the root of the current folder's drive or share.
    return extended_path(fs::path(fs::path(current).root_name().native() + text));
  }
  return extended_path(fs::path(current + L'\\' + text));
}

std::wstring plain_path(std::wstring_view path) {
  if (path.starts_with(EXTENDED_UNC_PREFIX)) {
    return L"\\\\" + std::wstring(path.substr(EXTENDED_UNC_PREFIX.size()));
  }
  // std::min keeps substr in range for inputs shorter than the prefix.
  const std::wstring_view rest = path.substr(std::min(path.size(), EXTENDED_PREFIX.size()));
  // Only the drive form loses its prefix; other extended forms, such as device names, come back as
  // given.
  if (path.starts_with(EXTENDED_PREFIX) && rest.size() >= 2 && is_drive_letter(rest[0]) &&
      rest[1] == L':') {
    return std::wstring(rest);
  }
  return std::wstring(path);
}

unsigned long last_error_code() {
  return GetLastError();
}

// Common codes become portable std::errc values, so callers can compare against std::errc; any
// other code keeps its raw number under system_category.
std::error_code error_code(unsigned long code) {
  switch (code) {
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return std::make_error_code(std::errc::file_exists);
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_NETPATH:
    case ERROR_INVALID_DRIVE:
      return std::make_error_code(std::errc::no_such_file_or_directory);
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
      return std::make_error_code(std::errc::permission_denied);
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return std::make_error_code(std::errc::device_or_resource_busy);
    case ERROR_DIR_NOT_EMPTY:
      return std::make_error_code(std::errc::directory_not_empty);
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return std::make_error_code(std::errc::no_space_on_device);
    case ERROR_DIRECTORY:
      return std::make_error_code(std::errc::not_a_directory);
    case ERROR_CANT_RESOLVE_FILENAME:
      return std::make_error_code(std::errc::too_many_symbolic_link_levels);
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_PARAMETER:
      return std::make_error_code(std::errc::invalid_argument);
    case ERROR_NOT_SAME_DEVICE:
      return std::make_error_code(std::errc::cross_device_link);
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return std::make_error_code(std::errc::not_enough_memory);
    default:
      return {static_cast<int>(code), std::system_category()};
  }
}

// Example: describe("open", 5) gives "open (Windows error 5)".
std::string describe(const char* what, unsigned long code) {
  return std::string(what) + " (Windows error " + std::to_string(code) + ")";
}

void fail(const char* what, const fs::path& path, unsigned long code) {
  throw fs::filesystem_error(describe(what, code), path, error_code(code));
}

void fail(const char* what, const fs::path& path, const fs::path& other, unsigned long code) {
  throw fs::filesystem_error(describe(what, code), path, other, error_code(code));
}

void fail_system(const char* what, unsigned long code) {
  throw std::system_error(error_code(code), describe(what, code));
}

bool is_transient_sharing_error(unsigned long code) {
  return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION ||
         code == ERROR_ACCESS_DENIED;
}

// Returns false without sleeping once the budget is spent. Otherwise the pause is
// FIRST_RETRY_PAUSE times 2^retry, capped at MAX_RETRY_PAUSE (retry 3 gives eight times the first
// pause), and is then cut to what remains of the budget, which is reduced in place. The summed
// sleeps therefore never exceed the starting budget.
bool wait_before_retry(int retry, std::chrono::milliseconds& budget) {
  if (budget <= std::chrono::milliseconds::zero()) {
    return false;
  }
  std::chrono::milliseconds pause = MAX_RETRY_PAUSE;
  // Outside 0 to 15 the shift is skipped and the maximum pause is used, so 1 << retry never
  // overflows.
  if (retry >= 0 && retry < 16) {
    pause = std::min(FIRST_RETRY_PAUSE * (1 << retry), MAX_RETRY_PAUSE);
  }
  pause = std::min(pause, budget);
  std::this_thread::sleep_for(pause);
  budget -= pause;
  return true;
}

void close_handle(void* handle) {
  CloseHandle(handle);
}

void free_local(void* memory) {
  LocalFree(memory);
}

void free_global(void* memory) {
  GlobalFree(memory);
}

// Win32 reports a failed handle as either null or INVALID_HANDLE_VALUE depending on the function,
// so both count as not open.
bool is_open_handle(void* const& handle) {
  return handle != nullptr && handle != INVALID_HANDLE_VALUE;
}

}  // namespace kestrun_unified::platform::win32
