/*
 * Implements the platform file facility on POSIX. A move-only File owns a descriptor, and path
 * queries use lstat so that links are reported rather than followed. The creation, rename and
 * removal calls throw filesystem_error carrying errno. fail() reads errno when it is called, so
 * nothing may touch errno between a failing call and fail(); where a close comes first, errno is
 * saved beforehand. remove_tree opens the parent folder once and does the rest of the walk with
 * openat/unlinkat relative to open descriptors.
 */
#include "kestrun_unified/platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>
#include <utility>

namespace kestrun_unified::platform {
namespace fs = std::filesystem;

namespace {

std::error_code last_error() {
  return {errno, std::generic_category()};
}

// The default `error` is evaluated at the call, so it captures errno from the call that just
// failed.
[[noreturn]] void fail(const char* what, const fs::path& path, int error = errno) {
  throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

[[noreturn]] void fail(const char* what, const fs::path& path, const fs::path& other) {
  throw fs::filesystem_error(what, path, other, last_error());
}

// Closes a descriptor on every path out of a scope.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  int get() const { return fd_; }
  // Sets the stored value to -1 so the destructor skips close, and ownership passes to the caller.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

int as_fd(std::intptr_t handle) {
  return static_cast<int>(handle);
}

// perms::mask keeps the permission and special bits (07777); the process umask still narrows the
// result at creation.
mode_t mode_bits(fs::perms perms) {
  return static_cast<mode_t>(perms & fs::perms::mask);
}

// Removes the entry `name` of the open folder `parent_fd`, recursing into folders opened
// without following links, so a link is always removed as a link.
std::uintmax_t remove_entry_at(int parent_fd, const char* name, const fs::path& shown) {
  // O_NOFOLLOW makes a link fail with ELOOP, and O_DIRECTORY makes any other non-folder fail with
  // ENOTDIR; both fall through to a plain unlinkat of the entry itself.
  const int fd =
      ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno != ENOTDIR && errno != ELOOP) {
      fail("cannot open folder for removal", shown);
    }
    if (::unlinkat(parent_fd, name, 0) != 0) {
      // The entry vanished meanwhile, so it counts as zero removals rather than an error.
      if (errno == ENOENT) {
        return 0;
      }
      fail("cannot remove", shown);
    }
    return 1;
  }
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int error = errno;
    ::close(fd);
    fail("cannot list folder for removal", shown, error);
  }
  // Counts every entry removed, folders included: a folder holding two files yields 3.
  std::uintmax_t removed = 0;
  try {
    while (true) {
      errno = 0;
      const dirent* entry = ::readdir(dir);
      if (entry == nullptr) {
        if (errno != 0) {
          fail("cannot list folder for removal", shown);
        }
        break;
      }
      const std::string_view child = entry->d_name;
      if (child == "." || child == "..") {
        continue;
      }
      // The child is looked up through this open folder's descriptor, so a rename of an ancestor
      // cannot redirect the walk; `shown` serves only the error messages.
      removed += remove_entry_at(::dirfd(dir), entry->d_name, shown / child);
    }
  } catch (...) {
    ::closedir(dir);
    throw;
  }
  ::closedir(dir);
  // The folder is now empty and is removed by name from its parent; ENOENT means another process
  // removed it first.
  if (::unlinkat(parent_fd, name, AT_REMOVEDIR) != 0) {
    if (errno == ENOENT) {
      return removed;
    }
    fail("cannot remove folder", shown);
  }
  return removed + 1;
}

}  // namespace

// Leaves `other` INVALID so that its destructor closes nothing.
File::File(File&& other) noexcept : handle_(std::exchange(other.handle_, INVALID)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = std::exchange(other.handle_, INVALID);
  }
  return *this;
}

File::~File() {
  release();
}

void File::release() noexcept {
  if (handle_ != INVALID) {
    ::close(as_fd(handle_));
    handle_ = INVALID;
  }
}

void File::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    // write may take fewer bytes than offered; the loop advances past what was written and retries
    // on EINTR.
    const ssize_t written = ::write(as_fd(handle_), bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw std::system_error(last_error(), "cannot write file");
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

std::size_t File::read_some(std::span<char> buffer) {
  while (true) {
    const ssize_t got = ::read(as_fd(handle_), buffer.data(), buffer.size());
    if (got >= 0) {
      // 0 means end of file (or an empty buffer).
      return static_cast<std::size_t>(got);
    }
    if (errno != EINTR) {
      throw std::system_error(last_error(), "cannot read file");
    }
  }
}

void File::sync() {
  if (::fsync(as_fd(handle_)) != 0) {
    throw std::system_error(last_error(), "cannot sync file");
  }
}

void File::close() {
  // The handle is cleared before close, so even when close throws, the destructor never closes it
  // a second time.
  const int fd = as_fd(std::exchange(handle_, INVALID));
  // POSIX leaves the descriptor's state unspecified after EINTR; Linux has closed it, so
  // retrying could close a descriptor that another thread has just been given.
  if (::close(fd) != 0 && errno != EINTR) {
    throw std::system_error(last_error(), "cannot close file");
  }
}

std::uint64_t File::size() const {
  struct stat info {};
  if (::fstat(as_fd(handle_), &info) != 0) {
    throw std::system_error(last_error(), "cannot read file attributes");
  }
  return static_cast<std::uint64_t>(info.st_size);
}

bool is_link(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    // A missing entry or a non-folder in the path means there is nothing there, not an error.
    if (errno == ENOENT || errno == ENOTDIR) {
      return false;
    }
    fail("cannot read attributes", path);
  }
  return S_ISLNK(info.st_mode);
}

std::optional<EntryKind> entry_kind(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      return std::nullopt;
    }
    fail("cannot read attributes", path);
  }
  if (S_ISLNK(info.st_mode)) {
    return EntryKind::link;
  }
  if (S_ISDIR(info.st_mode)) {
    return EntryKind::folder;
  }
  // Pipes, sockets and devices all count as `other`.
  return S_ISREG(info.st_mode) ? EntryKind::regular : EntryKind::other;
}

void create_folders(const fs::path& path) {
  fs::create_directories(path);
}

bool remove_file(const fs::path& path) {
  if (::unlink(path.c_str()) == 0) {
    return true;
  }
  if (errno == ENOENT) {
    return false;
  }
  fail("cannot remove", path);
}

File open_for_reading(const fs::path& path) {
  // O_NONBLOCK keeps a pipe in the file's place from blocking the open; it has no effect on
  // regular files, the only kind accepted.
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    fail("cannot open file", path);
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    fail("cannot read attributes", path);
  }
  if (!S_ISREG(info.st_mode)) {
    // A folder reports EISDIR; any other non-regular kind reports EINVAL.
    fail("not a regular file", path, S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
  }
  // The descriptor is handed over only after every check has passed; any throw above closes it
  // through Descriptor.
  return File::adopt(fd.release());
}

File create_exclusive(const fs::path& path, fs::perms perms) {
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode_bits(perms));
  if (fd < 0) {
    fail("cannot create file", path);
  }
  return File::adopt(fd);
}

void create_directory_new(const fs::path& path) {
  if (::mkdir(path.c_str(), 0777) != 0) {
    fail("cannot create folder", path);
  }
}

fs::path create_unique_directory(const fs::path& parent, std::string_view prefix) {
  // Only EEXIST leads to another random name, up to MAX_NAME_DRAWS tries; mode 0700 keeps the
  // folder to its owner.
  for (int draw = 1;; ++draw) {
    fs::path path = parent / (std::string(prefix) + random_name());
    if (::mkdir(path.c_str(), 0700) == 0) {
      return path;
    }
    if (errno != EEXIST || draw == MAX_NAME_DRAWS) {
      fail("cannot create folder", path);
    }
  }
}

void replace_file(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    fail("cannot replace file", from, to);
  }
}

void rename_path(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    fail("cannot rename", from, to);
  }
}

void rename_no_replace(const fs::path& from, const fs::path& to, RetryBudget) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    // EINVAL: the file system takes no flags; anything but an exclusive rename could replace.
    const int error = errno == EINVAL ? EOPNOTSUPP : errno;
    throw fs::filesystem_error("cannot rename without replacing", from, to,
                               std::error_code(error, std::generic_category()));
  }
}

std::uintmax_t remove_tree(const fs::path& path, RetryBudget) {
  struct stat info {};
  // lstat does not follow a final link, so a link to a folder is unlinked below and not walked.
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) {
      return 0;
    }
    fail("cannot read attributes", path);
  }
  if (!S_ISDIR(info.st_mode)) {
    if (::unlink(path.c_str()) != 0) {
      fail("cannot remove", path);
    }
    return 1;
  }
  // The folder is reached through its parent, opened once, so the walk below never leaves
  // the tree whatever is renamed meanwhile.
  const fs::path name = path.filename().empty() ? path.parent_path().filename() : path.filename();
  const fs::path parent =
      path.filename().empty() ? path.parent_path().parent_path() : path.parent_path();
  // For "/", both the filename and parent_path().filename() are empty, so the root is refused with
  // EINVAL, as are "." and "..".
  if (name.empty() || name == "." || name == "..") {
    fail("cannot remove", path, EINVAL);
  }
  Descriptor parent_fd(
      ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent_fd.get() < 0) {
    fail("cannot open folder", parent);
  }
  return remove_entry_at(parent_fd.get(), name.c_str(), path);
}

fs::path resolve(const fs::path& path) {
  // Links and ".." in the existing leading part are resolved, and the rest is appended lexically.
  return fs::weakly_canonical(fs::absolute(path));
}

bool same_path(const fs::path& a, const fs::path& b) {
  // An exact comparison, so case differences make two paths distinct.
  return a == b;
}

void secure_random(std::span<unsigned char> out) {
  while (!out.empty()) {
    // getrandom may return fewer bytes than asked; the span advances and the call is retried on
    // EINTR.
    const ssize_t got = ::getrandom(out.data(), out.size(), 0);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw std::system_error(last_error(), "cannot read the secure random source");
    }
    out = out.subspan(static_cast<std::size_t>(got));
  }
}

}  // namespace kestrun_unified::platform
