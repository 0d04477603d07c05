/*
 * Reads and changes the environment through the C runtime's wide-character calls, converting names
 * and values from UTF-8 to UTF-16 on the way in and back on the way out. Conversion is done in two
 * passes: first the length is measured, then the text is converted.
 */
#include <windows.h>

#include <stdlib.h>

#include <stdexcept>
#include <string>

#include "tests/support/environment.h"

namespace kestrun_testing {

namespace {

std::wstring wide(const std::string& text) {
  // A zero-length conversion returns 0, which the check below would take for an error, so empty
  // text returns early.
  if (text.empty()) {
    return {};
  }
  // A null buffer and a size of 0 ask only for the UTF-16 length; with MB_ERR_INVALID_CHARS, bad
  // UTF-8 makes this length 0 and the call throws.
  const int size = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                         static_cast<int>(text.size()), nullptr, 0);
  if (size <= 0) {
    throw std::runtime_error("environment: text that is not UTF-8");
  }
  std::wstring result(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                        result.data(), size);
  return result;
}

std::string narrow(const std::wstring& text) {
  if (text.empty()) {
    return {};
  }
  // Same length-then-convert passes as wide, but without the invalid-character flag, so nothing
  // here throws.
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
  std::string result(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), size,
                        nullptr, nullptr);
  return result;
}

}  // namespace

std::optional<std::string> environment_variable(const std::string& name) {
  const wchar_t* value = ::_wgetenv(wide(name).c_str());
  // A found value is converted back to UTF-8; an unset variable gives a null pointer and so
  // nullopt.
  return value != nullptr ? std::optional<std::string>(narrow(value)) : std::nullopt;
}

// Windows keeps no empty variables: an empty value removes the variable, as nullopt does.
void set_environment_variable(const std::string& name, const std::optional<std::string>& value) {
  // nullopt is passed as an empty string, so it reaches _wputenv_s exactly as an empty value does.
  const std::wstring content = value ? wide(*value) : std::wstring();
  if (::_wputenv_s(wide(name).c_str(), content.c_str()) != 0) {
    throw std::runtime_error("environment variable " + name + " not changed");
  }
}

}  // namespace kestrun_testing
