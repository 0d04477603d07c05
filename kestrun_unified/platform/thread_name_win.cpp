// Thread names on Windows (SetThreadDescription, Windows 10 1607 and newer): kept whole, as
// debuggers and crash dumps show them. Windows has no 15-byte limit.
#include <windows.h>

#include <memory>

#include "kestrun_unified/platform/thread_name.h"
#include "kestrun_unified/platform/win32_util.h"

// Declared by newer SDKs' processthreadsapi.h; the import library already has both.
extern "C" {
WINBASEAPI HRESULT WINAPI SetThreadDescription(HANDLE thread, PCWSTR description);
WINBASEAPI HRESULT WINAPI GetThreadDescription(HANDLE thread, PWSTR* description);
}

namespace kestrun_unified::platform {

void set_current_thread_name(std::string_view name) noexcept {
  try {
    SetThreadDescription(GetCurrentThread(), win32::to_wide(name).c_str());
  } catch (...) {
    // Naming is a courtesy; a conversion that runs out of memory leaves the thread unnamed.
  }
}

std::string current_thread_name() {
  PWSTR description = nullptr;
  if (FAILED(GetThreadDescription(GetCurrentThread(), &description)) || description == nullptr) {
    return {};
  }
  // The system allocated the text with LocalAlloc; it is freed on every path.
  const std::unique_ptr<wchar_t, decltype(&::LocalFree)> owned(description, &::LocalFree);
  return win32::to_utf8(owned.get());
}

}  // namespace kestrun_unified::platform
