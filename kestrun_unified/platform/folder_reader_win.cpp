// Folder reading on Windows: an open folder handle lists its entries with
// GetFileInformationByHandleEx (kinds and reparse tags come with the listing, no call per
// entry); subfolders and files are opened by their extended full path, never following a
// link.
#include <windows.h>

#include <cstddef>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "kestrun_unified/platform/folder_reader.h"
#include "kestrun_unified/platform/win32_util.h"

namespace kestrun_unified::platform {

namespace fs = std::filesystem;

namespace {

using win32::fail;
using win32::last_error_code;

// Bytes per listing call: a few hundred entries at a time.
constexpr std::size_t LISTING_BUFFER = 65536;

HANDLE as_handle(std::intptr_t handle) {
  return reinterpret_cast<HANDLE>(handle);
}

bool is_link_tag(DWORD tag) {
  return tag == IO_REPARSE_TAG_SYMLINK || tag == IO_REPARSE_TAG_MOUNT_POINT;
}

// Opens the folder at `path` itself (a link in its place is opened as the link, then
// refused).
HANDLE open_folder_handle(const fs::path& path) {
  win32::UniqueHandle handle(CreateFileW(
      win32::extended_path(path).c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!handle.valid()) {
    fail("cannot open folder", path, last_error_code());
  }
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (!GetFileInformationByHandleEx(handle.get(), FileAttributeTagInfo, &info, sizeof info)) {
    fail("cannot read attributes", path, last_error_code());
  }
  if ((info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && is_link_tag(info.ReparseTag)) {
    fail("cannot open folder", path, ERROR_CANT_RESOLVE_FILENAME);
  }
  if ((info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    fail("cannot open folder", path, ERROR_DIRECTORY);
  }
  return handle.release();
}

}  // namespace

FolderReader FolderReader::open(const fs::path& path) {
  return FolderReader(reinterpret_cast<std::intptr_t>(open_folder_handle(path)), path);
}

FolderReader::FolderReader(FolderReader&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)),
      path_(std::move(other.path_)),
      listed_(other.listed_) {}

FolderReader& FolderReader::operator=(FolderReader&& other) noexcept {
  if (this != &other) {
    if (handle_ != -1) {
      CloseHandle(as_handle(handle_));
    }
    handle_ = std::exchange(other.handle_, -1);
    path_ = std::move(other.path_);
    listed_ = other.listed_;
  }
  return *this;
}

FolderReader::~FolderReader() {
  if (handle_ != -1) {
    CloseHandle(as_handle(handle_));
  }
}

std::vector<FolderEntry> FolderReader::entries() const {
  std::vector<FolderEntry> result;
  const auto buffer = std::make_unique_for_overwrite<unsigned char[]>(LISTING_BUFFER);
  // The first call of a listing after the first starts over at the folder's beginning.
  FILE_INFO_BY_HANDLE_CLASS kind = listed_ ? FileFullDirectoryRestartInfo : FileFullDirectoryInfo;
  listed_ = true;
  while (true) {
    if (!GetFileInformationByHandleEx(as_handle(handle_), kind, buffer.get(), LISTING_BUFFER)) {
      const DWORD code = last_error_code();
      if (code == ERROR_NO_MORE_FILES) {
        break;
      }
      fail("cannot list folder", path_, code);
    }
    kind = FileFullDirectoryInfo;
    for (std::size_t offset = 0;;) {
      const auto* entry = reinterpret_cast<const FILE_FULL_DIR_INFO*>(buffer.get() + offset);
      const std::wstring_view name(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
      if (name != L"." && name != L"..") {
        EntryKind entry_kind = EntryKind::regular;
        // For a reparse point the listing carries its tag where the extended attributes'
        // size would be.
        if ((entry->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
            is_link_tag(entry->EaSize)) {
          entry_kind = EntryKind::link;
        } else if ((entry->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
          entry_kind = EntryKind::folder;
        } else if ((entry->FileAttributes & FILE_ATTRIBUTE_DEVICE) != 0) {
          entry_kind = EntryKind::other;
        }
        result.push_back({win32::to_utf8(name), entry_kind});
      }
      if (entry->NextEntryOffset == 0) {
        break;
      }
      offset += entry->NextEntryOffset;
    }
  }
  return result;
}

FolderReader FolderReader::open_folder(std::string_view name) const {
  const fs::path path = path_ / win32::to_wide(name);
  return FolderReader(reinterpret_cast<std::intptr_t>(open_folder_handle(path)), path);
}

OpenRegularFile FolderReader::open_file(std::string_view name) const {
  const fs::path path = path_ / win32::to_wide(name);
  File file = open_for_reading(path);
  const std::uint64_t size = file.size();
  return {std::move(file), size};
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
    // A synchronous read of a disk file is filled completely unless it reaches the end, so
    // a short read that has covered the length seen at opening is the end.
    if (got < buffer.size() && total >= file.size_at_open) {
      break;
    }
  }
  return total;
}

}  // namespace kestrun_unified::platform
