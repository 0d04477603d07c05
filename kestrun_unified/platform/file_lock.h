// A non-blocking exclusive lock held on one file: on Windows a byte-range lock on the byte at
// offset 0, elsewhere an advisory lock on the whole file. The lock belongs to the open file,
// so a second attempt in the same process, which opens the file anew, is refused just like
// one in another process.
#pragma once

#include <filesystem>
#include <optional>
#include <utility>

#include "kestrun_unified/platform/files.h"

namespace kestrun_unified::platform {

class FileLock {
 public:
  // Opens `path` for reading and writing in raw bytes, never following a final link, and
  // creates it when missing (permission bits 0600 on POSIX). When the file is empty, writes
  // the single byte 0x00 and syncs it. Then positions the file at offset 0 and takes the
  // exclusive lock without waiting. Returns nullopt at once, with the file closed, when
  // another holder has the lock. Throws std::filesystem::filesystem_error (or
  // std::system_error) for any other failure, with the file closed.
  static std::optional<FileLock> try_acquire(const std::filesystem::path& path);

  FileLock(FileLock&& other) noexcept = default;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  // Releases the lock (at offset 0) and closes the file. The file stays on disk.
  ~FileLock();

 private:
  explicit FileLock(File file) : file_(std::move(file)) {}
  void release() noexcept;

  File file_;
};

}  // namespace kestrun_unified::platform
