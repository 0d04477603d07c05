// A stand-in for a system DLL planted beside a program (a DLL preloading attack). It exports
// nothing of the library it is named after. When a process loads it, it appends one line, the
// full path it was loaded from in UTF-8, to the file named by the environment variable
// PLANTED_DLL_MARK (when that is set), and does nothing else. A test builds it once, copies it
// beside the program under each name it plants, runs the program and reads the mark: an empty
// or missing mark file means no planted copy was loaded.
#include <windows.h>

static void leave_mark(HINSTANCE instance) {
  wchar_t mark[MAX_PATH];
  const DWORD mark_length = GetEnvironmentVariableW(L"PLANTED_DLL_MARK", mark, MAX_PATH);
  if (mark_length == 0 || mark_length >= MAX_PATH) {
    return;
  }
  wchar_t self[MAX_PATH];
  const DWORD self_length = GetModuleFileNameW(instance, self, MAX_PATH);
  if (self_length == 0 || self_length >= MAX_PATH) {
    return;
  }
  char line[4 * MAX_PATH + 2];
  int bytes = WideCharToMultiByte(CP_UTF8, 0, self, (int)self_length, line, 4 * MAX_PATH, NULL,
                                  NULL);
  if (bytes <= 0) {
    return;
  }
  line[bytes++] = '\n';
  const HANDLE file = CreateFileW(mark, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  NULL, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
  if (file == INVALID_HANDLE_VALUE) {
    return;
  }
  DWORD written = 0;
  WriteFile(file, line, (DWORD)bytes, &written, NULL);
  CloseHandle(file);
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)reserved;
  if (reason == DLL_PROCESS_ATTACH) {
    leave_mark(instance);
  }
  return TRUE;
}
