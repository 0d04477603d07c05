// The delay-load hook that takes every delay-loaded system DLL from the system folder, and
// the process's restriction of DLL searches to it.
#include "kestrun_unified/platform/system_libraries.h"

#include <windows.h>
#include <delayimp.h>

#include <string>

namespace kestrun_unified::platform {

namespace {

// Called by the delay-load helper before it loads a DLL: the module loaded from the system
// folder alone, or null (the helper then tries LoadLibraryA, which the search restriction
// of the entry point also keeps to the system folder). Every other notification is left
// to the helper's default.
FARPROC WINAPI load_from_system_folder(unsigned notification, PDelayLoadInfo info) {
  if (notification != dliNotePreLoadLibrary || info == nullptr || info->szDll == nullptr) {
    return nullptr;
  }
  // The DLL names of the import tables are ASCII.
  const std::string name(info->szDll);
  const std::wstring wide(name.begin(), name.end());
  return reinterpret_cast<FARPROC>(
      LoadLibraryExW(wide.c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
}

}  // namespace

void restrict_library_search() {
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
}

}  // namespace kestrun_unified::platform

// The delay-load helper of the C runtime calls this hook (declared in <delayimp.h>).
PfnDliHook __pfnDliNotifyHook2 = kestrun_unified::platform::load_from_system_folder;
