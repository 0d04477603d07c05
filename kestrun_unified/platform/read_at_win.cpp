// Positional reads with ReadFile and an OVERLAPPED offset. On a handle opened for
// synchronous use the read also moves the file position to the end of what it read; the
// ZIP reader, the one user, reads only by position.
#include <windows.h>

#include <algorithm>
#include <cstddef>

#include "kestrun_unified/platform/read_at.h"
#include "kestrun_unified/platform/win32_util.h"

namespace kestrun_unified::platform {

std::size_t read_at(const File& file, std::uint64_t offset, std::span<char> buffer) {
  const HANDLE handle = reinterpret_cast<HANDLE>(file.native_handle());
  std::size_t done = 0;
  while (done < buffer.size()) {
    const std::uint64_t position = offset + done;
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(position & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(position >> 32);
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buffer.size() - done, 1u << 30));
    DWORD got = 0;
    if (!ReadFile(handle, buffer.data() + done, want, &got, &at)) {
      const DWORD code = win32::last_error_code();
      if (code == ERROR_HANDLE_EOF) {
        break;
      }
      win32::fail_system("cannot read file", code);
    }
    if (got == 0) {
      break;
    }
    done += got;
  }
  return done;
}

}  // namespace kestrun_unified::platform
