/*
 * Windows implementation of console.h. connect_console attaches the parent's console only when at
 * least one standard stream has no handle. It then fills only those empty streams with CONOUT$, so
 * streams the parent redirected stay as they are. write checks each handle with GetConsoleMode. A
 * console handle gets the text converted to UTF-16 through WriteConsoleW. Any other handle gets
 * the raw bytes through WriteFile.
 */
#include <windows.h>

#include <string>

#include "kestrun_unified/platform/win32_util.h"
#include "unified_launcher/win/console.h"

namespace unified_launcher::windows {

namespace {

bool usable(HANDLE handle) {
  return handle != nullptr && handle != INVALID_HANDLE_VALUE;
}

HANDLE handle_of(Stream stream) {
  return GetStdHandle(stream == Stream::output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
}

// Opens the attached console's output for a stream that the parent did not redirect.
void use_console_output(DWORD which) {
  // A stream the parent redirected already has a handle and must not be replaced by the console.
  if (usable(GetStdHandle(which))) {
    return;
  }
  const HANDLE console =
      CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  if (usable(console)) {
    SetStdHandle(which, console);
  }
}

}  // namespace

void connect_console() {
  const bool output_redirected = usable(GetStdHandle(STD_OUTPUT_HANDLE));
  const bool error_redirected = usable(GetStdHandle(STD_ERROR_HANDLE));
  // Both streams are redirected, so a console would add nothing.
  if (output_redirected && error_redirected) {
    return;
  }
  // This fails when the parent has no console. The empty streams then stay unusable, and write
  // drops their text.
  if (AttachConsole(ATTACH_PARENT_PROCESS)) {
    use_console_output(STD_OUTPUT_HANDLE);
    use_console_output(STD_ERROR_HANDLE);
  }
}

void write(Stream stream, std::string_view text) {
  const HANDLE handle = handle_of(stream);
  if (!usable(handle) || text.empty()) {
    return;
  }
  DWORD mode = 0;
  // GetConsoleMode succeeds only for a console handle, so this chooses between wide console output
  // and raw bytes.
  if (GetConsoleMode(handle, &mode)) {
    const std::wstring wide = kestrun_unified::platform::win32::to_wide(text);
    for (std::size_t done = 0; done < wide.size();) {
      DWORD written = 0;
      // Writes go out in chunks of at most 16384 UTF-16 units. For example, 40000 units are sent
      // as 16384, 16384 and 7232, each time advancing by the count actually written.
      const DWORD want = static_cast<DWORD>(std::min<std::size_t>(wide.size() - done, 16384));
      // An error or a write that makes no progress stops the loop and drops the rest, so it cannot
      // spin forever.
      if (!WriteConsoleW(handle, wide.data() + done, want, &written, nullptr) || written == 0) {
        return;
      }
      done += written;
    }
    return;
  }
  for (std::size_t done = 0; done < text.size();) {
    DWORD written = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(text.size() - done, 1u << 20));
    if (!WriteFile(handle, text.data() + done, want, &written, nullptr) || written == 0) {
      return;
    }
    done += written;
  }
}

}  // namespace unified_launcher::windows
