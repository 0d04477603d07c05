// Whether a Windows test runs under Wine, for the cases that Wine cannot show: they are
// skipped with the reason printed, never passed.
#pragma once

#include <windows.h>

namespace kestrun_testing {

// Wine's ntdll exports wine_get_version; Windows' does not.
inline bool running_under_wine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace kestrun_testing
