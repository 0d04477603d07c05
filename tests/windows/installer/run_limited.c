/* Runs a program as an administrator's programs run under User Account Control when they are
 * not elevated: with the limited token linked to this process's (elevated) token. Wine starts
 * every process elevated; the installer refuses that, so its tests start it through this.
 * Waits for the program and ends with its exit code.
 *
 *   run_limited.exe PROGRAM [ARGUMENT...]
 *
 * The arguments are joined with single spaces as they are, never quoted, so that an argument
 * such as the uninstaller's _?=C:\some folder reaches the program unquoted. A failure of this
 * helper itself ends it with 125 and a line on standard error. */
#include <windows.h>
#include <stdio.h>
#include <wchar.h>

#define HELPER_FAILED 125

static int fail(const char* what) {
  fprintf(stderr, "run_limited: %s failed (%lu)\n", what, GetLastError());
  return HELPER_FAILED;
}

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: run_limited.exe PROGRAM [ARGUMENT...]\n");
    return HELPER_FAILED;
  }
  size_t length = wcslen(argv[1]) + 3;
  for (int i = 2; i < argc; ++i)
    length += wcslen(argv[i]) + 1;
  wchar_t* command = calloc(length + 1, sizeof *command);
  if (!command)
    return fail("calloc");
  swprintf(command, length + 1, L"\"%ls\"", argv[1]);
  for (int i = 2; i < argc; ++i) {
    wcscat(command, L" ");
    wcscat(command, argv[i]);
  }

  HANDLE own = NULL;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &own))
    return fail("OpenProcessToken");
  TOKEN_LINKED_TOKEN linked = {0};
  DWORD size = 0;
  BOOL has_linked = GetTokenInformation(own, TokenLinkedToken, &linked, sizeof linked, &size);
  CloseHandle(own);
  HANDLE limited = NULL;
  if (has_linked) {
    if (!DuplicateTokenEx(linked.LinkedToken, MAXIMUM_ALLOWED, NULL, SecurityImpersonation,
                          TokenPrimary, &limited))
      return fail("DuplicateTokenEx");
    CloseHandle(linked.LinkedToken);
    TOKEN_ELEVATION elevation = {0};
    if (!GetTokenInformation(limited, TokenElevation, &elevation, sizeof elevation, &size) ||
        elevation.TokenIsElevated) {
      fprintf(stderr, "run_limited: the linked token is elevated too\n");
      return HELPER_FAILED;
    }
  }

  STARTUPINFOW startup;
  ZeroMemory(&startup, sizeof startup);
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process;
  BOOL started =
      limited ? CreateProcessAsUserW(limited, NULL, command, NULL, NULL, FALSE, 0, NULL, NULL,
                                     &startup, &process)
              : CreateProcessW(NULL, command, NULL, NULL, FALSE, 0, NULL, NULL, &startup, &process);
  if (!started)
    return fail("CreateProcess");
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = HELPER_FAILED;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  if (limited)
    CloseHandle(limited);
  free(command);
  return (int)code;
}
