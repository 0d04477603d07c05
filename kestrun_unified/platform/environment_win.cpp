#include <windows.h>

#include <memory>
#include <string>
#include <string_view>

#include "kestrun_unified/platform/environment.h"

namespace kestrun_unified::platform {

namespace {

struct EnvironmentStringsDeleter {
  void operator()(wchar_t* block) const { FreeEnvironmentStringsW(block); }
};

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD, as the system's own conversion
// does without WC_ERR_INVALID_CHARS.
std::string to_utf8(std::wstring_view wide) {
  if (wide.empty()) {
    return {};
  }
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

}  // namespace

Environment current_environment() {
  Environment variables;
  const std::unique_ptr<wchar_t, EnvironmentStringsDeleter> block(GetEnvironmentStringsW());
  if (!block) {
    return variables;
  }
  for (const wchar_t* entry = block.get(); *entry != L'\0';) {
    const std::wstring_view text(entry);
    entry += text.size() + 1;
    // A leading "=" belongs to the name (the hidden per-drive folders such as "=C:").
    const std::size_t equals = text.find(L'=', 1);
    if (text.front() == L'=' || equals == std::wstring_view::npos) {
      continue;
    }
    variables.emplace_back(to_utf8(text.substr(0, equals)), to_utf8(text.substr(equals + 1)));
  }
  return variables;
}

}  // namespace kestrun_unified::platform
