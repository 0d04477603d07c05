/*
 * Implements FileLock with flock on a descriptor from open(2), adopted into File so that the lock
 * lasts as long as that descriptor. try_acquire opens the file, gives an empty file one byte, then
 * tries the lock without waiting. Release unlocks and then closes. Move-assignment first gives up
 * the lock it holds.
 */
#include "kestrun_unified/platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace kestrun_unified::platform {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const char* what, const fs::path& path) {
  // errno is read when this throws, so it must be called right after the failing system call.
  throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

int fd_of(const File& file) {
  return static_cast<int>(file.native_handle());
}

}  // namespace

std::optional<FileLock> FileLock::try_acquire(const fs::path& path) {
  // O_NOFOLLOW makes the open fail on a final link; O_CLOEXEC keeps the descriptor, and with it
  // the lock, out of started programs.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    fail("cannot open lock file", path);
  }
  // Adopted before any further step, so every later throw closes the descriptor.
  File file = File::adopt(fd);
  if (file.size() == 0) {
    // The length is given explicitly because "\0" read as C text would be empty.
    file.write_all(std::string_view("\0", 1));
    file.sync();
  }
  if (::lseek(fd, 0, SEEK_SET) < 0) {
    fail("cannot position lock file", path);
  }
  // EINTR tries again; EWOULDBLOCK means another open of the file holds the lock.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      return std::nullopt;
    }
    if (errno != EINTR) {
      fail("cannot lock file", path);
    }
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
  ::lseek(fd_of(file_), 0, SEEK_SET);
  ::flock(fd_of(file_), LOCK_UN);
  try {
    file_.close();
  } catch (...) {
    // The lock went with the unlock above; a failed close of the lock file loses nothing.
  }
}

}  // namespace kestrun_unified::platform
