// The file-system facility on the wide-character Win32 API. Every path reaches the system in
// the extended form of win32::extended_path; links (symbolic links and directory junctions)
// are recognised by their reparse tag and never followed.
#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "kestrun_unified/common/text.h"
#include "kestrun_unified/platform/files.h"
#include "kestrun_unified/platform/win32_util.h"

namespace kestrun_unified::platform {
namespace fs = std::filesystem;

namespace {

using win32::extended_path;
using win32::fail;
using win32::last_error_code;
using win32::UniqueHandle;

HANDLE as_handle(std::intptr_t handle) {
  return reinterpret_cast<HANDLE>(handle);
}

// The longest path that the extended form allows, in UTF-16 units, with its final NUL.
constexpr std::size_t MAX_EXTENDED_PATH = 32768;

// WriteFile and ReadFile count in DWORD.
constexpr std::size_t MAX_TRANSFER = 1u << 30;

bool is_link_tag(DWORD tag) {
  return tag == IO_REPARSE_TAG_SYMLINK || tag == IO_REPARSE_TAG_MOUNT_POINT;
}

bool is_missing(DWORD code) {
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ||
         code == ERROR_INVALID_NAME || code == ERROR_BAD_NETPATH || code == ERROR_DIRECTORY;
}

// The attributes and reparse tag of an open file.
FILE_ATTRIBUTE_TAG_INFO attribute_tag(HANDLE handle, const fs::path& shown) {
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &info, sizeof info)) {
    fail("cannot read attributes", shown, last_error_code());
  }
  return info;
}

// The attributes of the entry at `path` and, for a reparse point, its tag; nullopt when
// nothing is there. The entry is never followed.
struct EntryAttributes {
  DWORD attributes = 0;
  DWORD reparse_tag = 0;
};

std::optional<EntryAttributes> entry_attributes(const fs::path& path) {
  const std::wstring name = extended_path(path);
  const DWORD attributes = GetFileAttributesW(name.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = last_error_code();
    if (is_missing(code)) {
      return std::nullopt;
    }
    fail("cannot read attributes", path, code);
  }
  EntryAttributes result{attributes, 0};
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    // Opened for its attributes only, with every sharing allowed, so that no other holder
    // of the entry is disturbed.
    UniqueHandle handle(
        CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!handle.valid()) {
      const DWORD code = last_error_code();
      if (is_missing(code)) {
        return std::nullopt;
      }
      fail("cannot read attributes", path, code);
    }
    const FILE_ATTRIBUTE_TAG_INFO info = attribute_tag(handle.get(), path);
    result.attributes = info.FileAttributes;
    result.reparse_tag =
        (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? info.ReparseTag : 0;
  }
  return result;
}

bool is_link_attributes(const EntryAttributes& entry) {
  return (entry.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && is_link_tag(entry.reparse_tag);
}

// Opens an existing regular file for reading: never a link (the open fails), never a
// folder. A reparse point that is no link (a cloud placeholder, a deduplicated file) is
// opened again through its filter, so that its content is read.
UniqueHandle open_regular(const fs::path& path, std::uint64_t& size) {
  const std::wstring name = extended_path(path);
  // Every sharing allowed, as on POSIX: a reader never stands in the way of a rename, a
  // removal or another process's lock file.
  constexpr DWORD SHARE = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  UniqueHandle handle(CreateFileW(name.c_str(), GENERIC_READ, SHARE, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                                  nullptr));
  if (!handle.valid()) {
    fail("cannot open file", path, last_error_code());
  }
  const FILE_ATTRIBUTE_TAG_INFO info = attribute_tag(handle.get(), path);
  if ((info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    if (is_link_tag(info.ReparseTag)) {
      fail("cannot open file", path, ERROR_CANT_RESOLVE_FILENAME);
    }
    handle = UniqueHandle(CreateFileW(name.c_str(), GENERIC_READ, SHARE, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!handle.valid()) {
      fail("cannot open file", path, last_error_code());
    }
  }
  if ((info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    throw fs::filesystem_error("not a regular file", path,
                               std::make_error_code(std::errc::is_a_directory));
  }
  if (GetFileType(handle.get()) != FILE_TYPE_DISK) {
    throw fs::filesystem_error("not a regular file", path,
                               std::make_error_code(std::errc::invalid_argument));
  }
  LARGE_INTEGER length{};
  if (!GetFileSizeEx(handle.get(), &length)) {
    fail("cannot read attributes", path, last_error_code());
  }
  size = static_cast<std::uint64_t>(length.QuadPart);
  return handle;
}

// Removes one file or link entry; a read-only file loses that attribute first.
DWORD delete_entry(const std::wstring& name, bool folder_link, RetryBudget& budget) {
  return win32::retry_while_shared(
      [&]() -> unsigned long {
        const BOOL removed =
            folder_link ? RemoveDirectoryW(name.c_str()) : DeleteFileW(name.c_str());
        if (removed) {
          return 0;
        }
        const DWORD code = last_error_code();
        if (code == ERROR_ACCESS_DENIED && !folder_link) {
          const DWORD attributes = GetFileAttributesW(name.c_str());
          if (attributes != INVALID_FILE_ATTRIBUTES &&
              (attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
              SetFileAttributesW(name.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY) &&
              DeleteFileW(name.c_str())) {
            return 0;
          }
        }
        return code;
      },
      budget);
}

// The names in a folder, "." and ".." left out.
std::vector<std::wstring> folder_names(const std::wstring& folder, const fs::path& shown) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW found{};
  const std::wstring pattern = folder + L"\\*";
  HANDLE search = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                                   nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (search == INVALID_HANDLE_VALUE) {
    const DWORD code = last_error_code();
    if (code == ERROR_FILE_NOT_FOUND) {
      return names;
    }
    fail("cannot list folder for removal", shown, code);
  }
  do {
    const std::wstring_view name = found.cFileName;
    if (name != L"." && name != L"..") {
      names.emplace_back(name);
    }
  } while (FindNextFileW(search, &found));
  const DWORD code = last_error_code();
  FindClose(search);
  if (code != ERROR_NO_MORE_FILES) {
    fail("cannot list folder for removal", shown, code);
  }
  return names;
}

std::uintmax_t remove_entry(const fs::path& path, RetryBudget& budget) {
  const std::optional<EntryAttributes> entry = entry_attributes(path);
  if (!entry) {
    return 0;
  }
  const std::wstring name = extended_path(path);
  const bool folder = (entry->attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (is_link_attributes(*entry) || !folder) {
    // A link to a folder is removed as a folder entry, never followed into.
    const DWORD code = delete_entry(name, folder, budget);
    if (code != 0 && !is_missing(code)) {
      fail("cannot remove", path, code);
    }
    return code == 0 ? 1 : 0;
  }
  std::uintmax_t removed = 0;
  for (const std::wstring& child : folder_names(name, path)) {
    removed += remove_entry(path / child, budget);
  }
  // A file deleted while a scanner still holds it keeps its name until the scanner lets go,
  // so the folder may still look non-empty for a moment.
  const DWORD code = win32::retry_while_shared(
      [&]() -> unsigned long {
        if (RemoveDirectoryW(name.c_str())) {
          return 0;
        }
        const DWORD error = last_error_code();
        return error == ERROR_DIR_NOT_EMPTY ? ERROR_SHARING_VIOLATION : error;
      },
      budget);
  if (code != 0 && !is_missing(code)) {
    fail("cannot remove folder", path,
         code == ERROR_SHARING_VIOLATION ? ERROR_DIR_NOT_EMPTY : code);
  }
  return removed + (code == 0 ? 1 : 0);
}

}  // namespace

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
    CloseHandle(as_handle(handle_));
    handle_ = INVALID;
  }
}

void File::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const DWORD want = static_cast<DWORD>(std::min(bytes.size(), MAX_TRANSFER));
    DWORD written = 0;
    if (!WriteFile(as_handle(handle_), bytes.data(), want, &written, nullptr)) {
      win32::fail_system("cannot write file", last_error_code());
    }
    bytes.remove_prefix(written);
  }
}

std::size_t File::read_some(std::span<char> buffer) {
  const DWORD want = static_cast<DWORD>(std::min(buffer.size(), MAX_TRANSFER));
  DWORD got = 0;
  if (!ReadFile(as_handle(handle_), buffer.data(), want, &got, nullptr)) {
    const DWORD code = last_error_code();
    if (code == ERROR_HANDLE_EOF || code == ERROR_BROKEN_PIPE) {
      return 0;
    }
    win32::fail_system("cannot read file", code);
  }
  return got;
}

void File::sync() {
  if (!FlushFileBuffers(as_handle(handle_))) {
    win32::fail_system("cannot sync file", last_error_code());
  }
}

void File::close() {
  const HANDLE handle = as_handle(std::exchange(handle_, INVALID));
  if (!CloseHandle(handle)) {
    win32::fail_system("cannot close file", last_error_code());
  }
}

std::uint64_t File::size() const {
  LARGE_INTEGER length{};
  if (!GetFileSizeEx(as_handle(handle_), &length)) {
    win32::fail_system("cannot read file attributes", last_error_code());
  }
  return static_cast<std::uint64_t>(length.QuadPart);
}

std::optional<EntryKind> entry_kind(const fs::path& path) {
  const std::optional<EntryAttributes> entry = entry_attributes(path);
  if (!entry) {
    return std::nullopt;
  }
  if (is_link_attributes(*entry)) {
    return EntryKind::link;
  }
  return (entry->attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? EntryKind::folder
                                                             : EntryKind::regular;
}

bool is_link(const fs::path& path) {
  const std::optional<EntryAttributes> entry = entry_attributes(path);
  return entry && is_link_attributes(*entry);
}

File open_for_reading(const fs::path& path) {
  std::uint64_t size = 0;
  UniqueHandle handle = open_regular(path, size);
  return File::adopt(reinterpret_cast<std::intptr_t>(handle.release()));
}

File create_exclusive(const fs::path& path, fs::perms) {
  // CREATE_NEW fails for anything in the way, a link (even a dangling one) included.
  const HANDLE handle =
      CreateFileW(extended_path(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                  nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    fail("cannot create file", path, last_error_code());
  }
  return File::adopt(reinterpret_cast<std::intptr_t>(handle));
}

void create_directory_new(const fs::path& path) {
  if (!CreateDirectoryW(extended_path(path).c_str(), nullptr)) {
    fail("cannot create folder", path, last_error_code());
  }
}

void create_folders(const fs::path& path) {
  const std::wstring name = extended_path(path);
  if (CreateDirectoryW(name.c_str(), nullptr)) {
    return;
  }
  DWORD code = last_error_code();
  if (code == ERROR_PATH_NOT_FOUND) {
    const fs::path parent = path.parent_path();
    if (parent.empty() || parent == path) {
      fail("cannot create folder", path, code);
    }
    create_folders(parent);
    if (CreateDirectoryW(name.c_str(), nullptr)) {
      return;
    }
    code = last_error_code();
  }
  if (code == ERROR_ALREADY_EXISTS) {
    const DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return;
    }
  }
  fail("cannot create folder", path, code);
}

bool remove_file(const fs::path& path) {
  RetryBudget budget = SHORT_RETRY_BUDGET;
  const DWORD code = delete_entry(extended_path(path), false, budget);
  if (code == 0) {
    return true;
  }
  if (is_missing(code)) {
    return false;
  }
  fail("cannot remove", path, code);
}

fs::path create_unique_directory(const fs::path& parent, std::string_view prefix) {
  for (int draw = 1;; ++draw) {
    fs::path path = parent / win32::to_wide(std::string(prefix) + random_name());
    if (CreateDirectoryW(extended_path(path).c_str(), nullptr)) {
      return path;
    }
    const DWORD code = last_error_code();
    if (code != ERROR_ALREADY_EXISTS || draw == MAX_NAME_DRAWS) {
      fail("cannot create folder", path, code);
    }
  }
}

void replace_file(const fs::path& from, const fs::path& to) {
  const std::wstring source = extended_path(from);
  const std::wstring target = extended_path(to);
  RetryBudget budget = SHORT_RETRY_BUDGET;
  const DWORD code = win32::retry_while_shared(
      [&]() -> unsigned long {
        return MoveFileExW(source.c_str(), target.c_str(),
                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
                   ? 0
                   : last_error_code();
      },
      budget);
  if (code != 0) {
    fail("cannot replace file", from, to, code);
  }
}

void rename_path(const fs::path& from, const fs::path& to) {
  // Windows never renames onto an existing name.
  rename_no_replace(from, to);
}

void rename_no_replace(const fs::path& from, const fs::path& to, RetryBudget budget) {
  // Without MOVEFILE_REPLACE_EXISTING (and without MOVEFILE_COPY_ALLOWED) the system renames
  // in one step or not at all, and refuses when anything is at `to`.
  const std::wstring source = extended_path(from);
  const std::wstring target = extended_path(to);
  const DWORD code = win32::retry_while_shared(
      [&]() -> unsigned long {
        return MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH)
                   ? 0
                   : last_error_code();
      },
      budget);
  if (code != 0) {
    fail("cannot rename", from, to, code);
  }
}

std::uintmax_t remove_tree(const fs::path& path, RetryBudget budget) {
  return remove_entry(path, budget);
}

namespace {

// Where a volume's own name goes in front of the NT name of a file, so that every Win32 call
// takes it.
constexpr std::wstring_view NT_NAMESPACE_PREFIX = L"\\\\?\\GLOBALROOT";

// The final name of the open `handle`: the DOS form ("\\?\C:\...", "\\?\UNC\..."); where the
// mount manager knows no DOS name for the volume (a RAM disk, a VHD or FUSE-style drive, on
// which the DOS form fails with ERROR_INVALID_FUNCTION, ERROR_PATH_NOT_FOUND or
// ERROR_UNRECOGNIZED_VOLUME), the NT form below NT_NAMESPACE_PREFIX. A volume answers in the
// same form every time, so two paths on one volume always compare in one form. Nullopt with
// `code` set when no form can be had (the DOS form's error, or ERROR_MORE_DATA).
std::optional<std::wstring> final_name(HANDLE handle, const win32::FinalPathQuery& query,
                                       DWORD& code) {
  std::wstring buffer(MAX_EXTENDED_PATH, L'\0');
  const auto ask = [&](DWORD volume) {
    const DWORD length = query(handle, buffer.data(), static_cast<DWORD>(buffer.size()),
                               FILE_NAME_NORMALIZED | volume);
    if (length == 0 || length >= buffer.size()) {
      code = length == 0 ? last_error_code() : ERROR_MORE_DATA;
      return false;
    }
    buffer.resize(length);
    return true;
  };
  if (ask(VOLUME_NAME_DOS)) {
    return buffer;
  }
  const DWORD dos_code = code;
  if (dos_code != ERROR_MORE_DATA && ask(VOLUME_NAME_NT)) {
    return std::wstring(NT_NAMESPACE_PREFIX) + buffer;
  }
  code = dos_code;
  return std::nullopt;
}

}  // namespace

fs::path resolve(const fs::path& path) {
  return win32::resolve_with(
      path,
      [](void* handle, wchar_t* buffer, unsigned long size, unsigned long flags) -> unsigned long {
        return GetFinalPathNameByHandleW(handle, buffer, size, flags);
      });
}

namespace win32 {

fs::path resolve_with(const fs::path& path, const FinalPathQuery& query) {
  const fs::path absolute = fs::path(plain_path(extended_path(path)));
  // The longest part that exists is resolved by the system, the rest appended as it is.
  fs::path existing = absolute;
  std::vector<fs::path> rest;
  const auto climb = [&] {
    rest.push_back(existing.filename());
    existing = existing.parent_path();
  };
  while (true) {
    UniqueHandle handle(CreateFileW(extended_path(existing).c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!handle.valid()) {
      const DWORD code = last_error_code();
      if (!is_missing(code)) {
        fail("cannot resolve", path, code);
      }
      if (!existing.has_relative_path()) {
        return absolute;
      }
      climb();
      continue;
    }
    DWORD code = 0;
    const std::optional<std::wstring> name = final_name(handle.get(), query, code);
    if (!name) {
      // Wine cannot name a path longer than 260 characters this way: a part that is no link
      // resolves to itself below its resolved parent.
      if (code == ERROR_MORE_DATA && existing.has_relative_path() &&
          entry_kind(existing) != EntryKind::link) {
        climb();
        continue;
      }
      fail("cannot resolve", path, code);
    }
    fs::path result(plain_path(*name));
    for (auto part = rest.rbegin(); part != rest.rend(); ++part) {
      result /= *part;
    }
    return result;
  }
}

}  // namespace win32

bool same_path(const fs::path& a, const fs::path& b) {
  const auto folded = [](const fs::path& path) {
    const std::u8string generic = path.generic_u8string();
    return text::case_fold(std::string(generic.begin(), generic.end()));
  };
  return folded(a) == folded(b);
}

void secure_random(std::span<unsigned char> out) {
  while (!out.empty()) {
    const ULONG chunk =
        static_cast<ULONG>(std::min<std::size_t>(out.size(), std::numeric_limits<ULONG>::max()));
    const NTSTATUS status =
        BCryptGenRandom(nullptr, out.data(), chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) {
      throw std::system_error(static_cast<int>(status), std::system_category(),
                              "cannot read the secure random source");
    }
    out = out.subspan(chunk);
  }
}

}  // namespace kestrun_unified::platform
