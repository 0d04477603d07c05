// The product lock on Windows: LockFileEx on the byte at offset 0, exclusive and failing at
// once when another handle holds it (in this process or another).
#include <windows.h>

#include <system_error>

#include "kestrun_unified/platform/file_lock.h"
#include "kestrun_unified/platform/win32_util.h"

namespace kestrun_unified::platform {
namespace fs = std::filesystem;

namespace {

HANDLE handle_of(const File& file) {
  return reinterpret_cast<HANDLE>(file.native_handle());
}

OVERLAPPED first_byte() {
  OVERLAPPED at{};  // offset 0
  return at;
}

}  // namespace

std::optional<FileLock> FileLock::try_acquire(const fs::path& path) {
  // The lock file itself, never what a link in its place points to.
  win32::UniqueHandle handle(
      CreateFileW(win32::extended_path(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                  FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!handle.valid()) {
    win32::fail("cannot open lock file", path, win32::last_error_code());
  }
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (!GetFileInformationByHandleEx(handle.get(), FileAttributeTagInfo, &info, sizeof info)) {
    win32::fail("cannot read attributes", path, win32::last_error_code());
  }
  if ((info.FileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    win32::fail("cannot open lock file", path, ERROR_CANT_RESOLVE_FILENAME);
  }
  File file = File::adopt(reinterpret_cast<std::intptr_t>(handle.release()));
  if (file.size() == 0) {
    file.write_all(std::string_view("\0", 1));
    file.sync();
  }
  LARGE_INTEGER start{};
  if (!SetFilePointerEx(handle_of(file), start, nullptr, FILE_BEGIN)) {
    win32::fail("cannot position lock file", path, win32::last_error_code());
  }
  OVERLAPPED at = first_byte();
  if (!LockFileEx(handle_of(file), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                  &at)) {
    const DWORD code = win32::last_error_code();
    if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) {
      return std::nullopt;
    }
    win32::fail("cannot lock file", path, code);
  }
  return FileLock(std::move(file));
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    file_ = std::move(other.file_);
  }
  return *this;
}

FileLock::~FileLock() {
  release();
}

void FileLock::release() noexcept {
  if (!file_.is_open()) {
    return;
  }
  OVERLAPPED at = first_byte();
  UnlockFileEx(handle_of(file_), 0, 1, 0, &at);
  try {
    file_.close();
  } catch (...) {
    // The lock went with the unlock above; a failed close of the lock file loses nothing.
  }
}

}  // namespace kestrun_unified::platform
