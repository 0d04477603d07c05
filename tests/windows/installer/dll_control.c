/* The control of the planted-DLL check: a program that imports the same system DLLs as the
 * installer and does nothing else, after restricting its own DLL search to System32 first
 * thing. Whatever planted DLL still loads into it is loaded by the system DLLs themselves
 * while the process starts (under Wine, its user32 imports version.dll and its comctl32 loads
 * uxtheme.dll from the search path), before any program's code runs; the installer is held
 * to loading nothing more. */
#include <windows.h>
#include <commctrl.h>
#include <shellapi.h>

int wmain(void) {
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  /* One call into each imported DLL, so that the linker keeps every import. */
  InitCommonControls();
  int count = 0;
  LocalFree(CommandLineToArgvW(GetCommandLineW(), &count));
  CoTaskMemFree(NULL);
  HKEY key = NULL;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, L"Software", 0, KEY_READ, &key) == ERROR_SUCCESS) {
    RegCloseKey(key);
  }
  return GetStockObject(WHITE_BRUSH) && GetDesktopWindow() ? 0 : 1;
}
