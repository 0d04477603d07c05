// Reading a folder tree without following links: an open folder lists its entries with their
// kind as the folder itself records it (no call per entry where the system records kinds),
// and opens what it holds by name, relative to itself, so that walking and hashing a large
// installation does not resolve every full path again. Nothing here follows a link: opening
// a folder or file whose own entry is a link fails.
//
// Failures are thrown as std::filesystem::filesystem_error with the system's error code.
// A FolderReader may be used on one thread at a time; separate readers of the same folder may
// be used on separate threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrun_unified/platform/files.h"

namespace kestrun_unified::platform {

struct FolderEntry {
  std::string name;  // UTF-8
  EntryKind kind;
};

// A regular file opened for reading, with its length when it was opened.
struct OpenRegularFile {
  File file;
  std::uint64_t size_at_open = 0;
};

class FolderReader {
 public:
  // Opens the folder at `path`; a final link is not followed (the open fails).
  static FolderReader open(const std::filesystem::path& path);

  FolderReader(FolderReader&& other) noexcept;
  FolderReader& operator=(FolderReader&& other) noexcept;
  FolderReader(const FolderReader&) = delete;
  FolderReader& operator=(const FolderReader&) = delete;
  ~FolderReader();

  // The folder's entries except "." and "..", in the order the file system lists them. Not
  // to be called on one reader from two threads at once.
  std::vector<FolderEntry> entries() const;
  // The subfolder `name`; fails when that entry is a link or no folder.
  FolderReader open_folder(std::string_view name) const;
  // The regular file `name`, for reading; fails when that entry is a link or no regular file
  // (a pipe in its place does not block).
  OpenRegularFile open_file(std::string_view name) const;

  const std::filesystem::path& path() const { return path_; }

 private:
  FolderReader(std::intptr_t handle, std::filesystem::path path)
      : handle_(handle), path_(std::move(path)) {}
  std::intptr_t handle_ = -1;
  std::filesystem::path path_;  // for error reports
  mutable bool listed_ = false;
};

// Reads the file from the start to its end in blocks of at most `buffer.size()` bytes,
// handing each block to `consume`, and returns the number of bytes read. The end is
// recognised without a further read where the system guarantees that a short read of a
// regular file ends at its end, once the length seen at opening has been read. Throws
// std::system_error.
std::uint64_t read_to_end(OpenRegularFile& file, std::span<char> buffer,
                          const std::function<void(const char* data, std::size_t size)>& consume);

}  // namespace kestrun_unified::platform
