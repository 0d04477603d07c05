#include "kestrun_unified/platform/folder_reader.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <string>
#include <system_error>
#include <utility>

namespace kestrun_unified::platform {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const char* what, const fs::path& path, int error = errno) {
  throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

EntryKind kind_of_mode(mode_t mode) {
  if (S_ISLNK(mode)) {
    return EntryKind::link;
  }
  if (S_ISDIR(mode)) {
    return EntryKind::folder;
  }
  if (S_ISREG(mode)) {
    return EntryKind::regular;
  }
  return EntryKind::other;
}

}  // namespace

FolderReader FolderReader::open(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    fail("cannot open folder", path);
  }
  return FolderReader(fd, path);
}

FolderReader::FolderReader(FolderReader&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)),
      path_(std::move(other.path_)),
      listed_(other.listed_) {}

FolderReader& FolderReader::operator=(FolderReader&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) {
      ::close(static_cast<int>(handle_));
    }
    handle_ = std::exchange(other.handle_, -1);
    path_ = std::move(other.path_);
    listed_ = other.listed_;
  }
  return *this;
}

FolderReader::~FolderReader() {
  if (handle_ >= 0) {
    ::close(static_cast<int>(handle_));
  }
}

std::vector<FolderEntry> FolderReader::entries() const {
  const int fd = static_cast<int>(handle_);
  // The listing reads through the folder's own descriptor (no second descriptor, no
  // directory stream): rewound first for a listing after the first.
  if (listed_ && ::lseek(fd, 0, SEEK_SET) < 0) {
    fail("cannot list folder", path_);
  }
  listed_ = true;
  std::vector<FolderEntry> result;
  alignas(8) char buffer[32768];
  while (true) {
    const ssize_t got = ::getdents64(fd, buffer, sizeof buffer);
    if (got < 0) {
      fail("cannot list folder", path_);
    }
    if (got == 0) {
      break;
    }
    for (ssize_t offset = 0; offset < got;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + offset);
      offset += entry->d_reclen;
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") {
        continue;
      }
      EntryKind kind;
      switch (entry->d_type) {
        case DT_LNK:
          kind = EntryKind::link;
          break;
        case DT_DIR:
          kind = EntryKind::folder;
          break;
        case DT_REG:
          kind = EntryKind::regular;
          break;
        case DT_UNKNOWN: {
          // Some file systems record no kinds: ask for this entry, without following it.
          struct stat info {};
          if (::fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
            fail("cannot read attributes", path_ / std::string(name));
          }
          kind = kind_of_mode(info.st_mode);
          break;
        }
        default:
          kind = EntryKind::other;
      }
      result.push_back({std::string(name), kind});
    }
  }
  return result;
}

FolderReader FolderReader::open_folder(std::string_view name) const {
  const std::string text(name);
  const int fd = ::openat(static_cast<int>(handle_), text.c_str(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    fail("cannot open folder", path_ / text);
  }
  return FolderReader(fd, path_ / text);
}

OpenRegularFile FolderReader::open_file(std::string_view name) const {
  // The name, NUL-terminated, on the stack: a validation opens every installed file, and no
  // name of an entry is longer than NAME_MAX bytes (a longer one cannot exist, and fails).
  char text[NAME_MAX + 1];
  if (name.size() > NAME_MAX || name.find('\0') != std::string_view::npos) {
    fail("cannot open file", path_ / std::string(name),
         name.size() > NAME_MAX ? ENAMETOOLONG : EINVAL);
  }
  name.copy(text, name.size());
  text[name.size()] = '\0';
  // O_NONBLOCK keeps a pipe put in the file's place from blocking the open.
  const int fd =
      ::openat(static_cast<int>(handle_), text, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    fail("cannot open file", path_ / std::string(name));
  }
  File file = File::adopt(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    fail("cannot read attributes", path_ / std::string(name));
  }
  if (!S_ISREG(info.st_mode)) {
    fail("not a regular file", path_ / std::string(name), S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
  }
  return {std::move(file), static_cast<std::uint64_t>(info.st_size)};
}

std::uint64_t read_to_end(OpenRegularFile& file, std::span<char> buffer,
                          const std::function<void(const char* data, std::size_t size)>& consume) {
  std::uint64_t total = 0;
  while (true) {
    const std::size_t got = file.file.read_some(buffer);
    if (got == 0) {
      break;
    }
    consume(buffer.data(), got);
    total += got;
    // Linux fills a read of a regular file completely unless it reaches the end (or a fatal
    // signal ends the process), so a short read that has covered the length seen at opening
    // is the end.
    if (got < buffer.size() && total >= file.size_at_open) {
      break;
    }
  }
  return total;
}

}  // namespace kestrun_unified::platform
