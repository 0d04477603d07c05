/*
 * Walks the block from GetEnvironmentStringsW, freed by the unique_ptr's deleter on every return,
 * and converts each name and value from UTF-16 to UTF-8.
 */
#include <windows.h>

#include <memory>
#include <string>
#include <string_view>

#include "kestrun_unified/platform/environment.h"
#include "kestrun_unified/platform/win32_util.h"

namespace kestrun_unified::platform {

namespace {

struct EnvironmentStringsDeleter {
  void operator()(wchar_t* block) const { FreeEnvironmentStringsW(block); }
};

}  // namespace

Environment current_environment() {
  Environment variables;
  const std::unique_ptr<wchar_t, EnvironmentStringsDeleter> block(GetEnvironmentStringsW());
  if (!block) {
    return variables;
  }
  // The block is a run of NUL-terminated strings ended by an empty one, so a NUL where an entry
  // would begin ends the loop.
  for (const wchar_t* entry = block.get(); *entry != L'\0';) {
    const std::wstring_view text(entry);
    // Advancing before the checks lets skipped entries move the walk on too.
    entry += text.size() + 1;
    // A leading "=" belongs to the name (the hidden per-drive folders such as "=C:").
    const std::size_t equals = text.find(L'=', 1);
    if (text.front() == L'=' || equals == std::wstring_view::npos) {
      continue;
    }
    variables.emplace_back(win32::to_utf8(text.substr(0, equals)),
                           win32::to_utf8(text.substr(equals + 1)));
  }
  return variables;
}

}  // namespace kestrun_unified::platform
