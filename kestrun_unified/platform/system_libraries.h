// Where the launcher's system libraries come from, on Windows (the facility has no POSIX
// side: shared libraries there are found by the dynamic linker in the system's folders).
//
// Started from a folder that also holds a file named like a system DLL (a downloads folder,
// say), Windows loads that file in place of every statically imported DLL that is not one
// of its known DLLs. The executable therefore imports only known DLLs and comctl32 (taken
// from the side-by-side store through the manifest); winhttp, bcrypt, crypt32, uxtheme and
// oleacc are delay-loaded (cmake/DelayLoad.cmake), and the delay-load hook of
// system_libraries_win.cpp, linked into every program of the platform, loads each of them
// from the system folder alone (LoadLibraryExW with LOAD_LIBRARY_SEARCH_SYSTEM32), with
// their own dependencies.
#pragma once

namespace kestrun_unified::platform {

// Restricts every later load of a DLL by name in this process, by the system's own DLLs
// too, to the system folder (SetDefaultDllDirectories with LOAD_LIBRARY_SEARCH_SYSTEM32).
// Called first thing in the Windows entry point; the delay-load hook does not depend on it.
// Failing is not fatal: the hook still loads the delay-loaded DLLs from the system folder.
void restrict_library_search();

}  // namespace kestrun_unified::platform
