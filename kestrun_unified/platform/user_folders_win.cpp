// The user's folders on Windows, read from the wide-character environment (the narrow one
// is in the ANSI code page and would garble "C:\Users\joão").
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <string>
#include <system_error>

#include "kestrun_unified/platform/user_folders.h"
#include "kestrun_unified/platform/win32_util.h"

namespace kestrun_unified::platform {

std::optional<std::filesystem::path> environment_path(const char* name) {
  const std::wstring wide_name = win32::to_wide(name);
  std::wstring value(256, L'\0');
  while (true) {
    SetLastError(ERROR_SUCCESS);
    const DWORD length =
        GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (length == 0) {
      // Unset (ERROR_ENVVAR_NOT_FOUND) or empty.
      return std::nullopt;
    }
    // A length below the buffer size counts the value's characters without its NUL; otherwise it
    // is the size needed including the NUL, and the loop tries again.
    if (length < value.size()) {
      value.resize(length);
      return std::filesystem::path(value);
    }
    // Example: a 300-character value first returns 301, the buffer grows to 301, and the next call
    // returns 300.
    value.resize(length);
  }
}

std::filesystem::path home_folder() {
  if (auto home = environment_path("USERPROFILE")) {
    return *home;
  }
  PWSTR profile = nullptr;
  const HRESULT result = SHGetKnownFolderPath(FOLDERID_Profile, KF_FLAG_DEFAULT, nullptr, &profile);
  // The string from SHGetKnownFolderPath is freed with CoTaskMemFree even on failure, and
  // CoTaskMemFree accepts null.
  if (FAILED(result) || profile == nullptr) {
    CoTaskMemFree(profile);
    throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory),
                            "cannot find the home folder");
  }
  std::filesystem::path folder;
  // Building the path can throw, for example when memory runs out, so the string is freed before
  // the exception is rethrown.
  try {
    folder = std::filesystem::path(profile);
  } catch (...) {
    CoTaskMemFree(profile);
    throw;
  }
  CoTaskMemFree(profile);
  return folder;
}

}  // namespace kestrun_unified::platform
