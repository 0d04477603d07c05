// The file-system facility: link tests that never follow the entry, capped reads, exclusive
// creation of files and folders, writes that reach the disk, atomic replacement, random names
// from the system's secure source, recursive removal that never follows links, full path
// resolution and renaming.
//
// A "link" is a symbolic link (to a file or a folder) and, on Windows, also a directory
// junction (a mount-point reparse point); other reparse points are not links.
//
// Paths are std::filesystem paths; text that names a path is UTF-8, turned into a path and
// back by path_from_utf8 and utf8_from_path only (Windows would read narrow text in the ANSI
// code page). On Windows every call hands the file system the "\\?\" absolute form of the
// path, made in one place, so that long paths work and names such as "con .txt" stay
// ordinary files; errors and records keep the path as the caller gave it.
//
// Failures of the file system are thrown as std::filesystem::filesystem_error (or
// std::system_error where no path is involved) with the system's error code; nothing here
// translates them into user-facing sentences. Every function may run on any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kestrun_unified::platform {

// Length of the random part of temporary names, drawn from RANDOM_NAME_ALPHABET.
inline constexpr std::size_t RANDOM_NAME_LENGTH = 8;
inline constexpr std::string_view RANDOM_NAME_ALPHABET = "abcdefghijklmnopqrstuvwxyz0123456789_";
// Draws of a random name before giving up; with 37^8 names a second clash is already
// practically impossible, so reaching the bound means something else is wrong.
inline constexpr int MAX_NAME_DRAWS = 100;

// How long, in pauses between its tries, a rename or removal keeps trying on Windows while
// another program holds a file in its way: an on-access virus scanner or the search indexer
// opens every newly closed .exe, .dll and .zip for a moment, and a folder cannot be renamed
// or removed while a file inside it is open. The pauses grow from 50 ms, doubling up to
// MAX_RETRY_PAUSE, until the budget is spent. POSIX never waits.
using RetryBudget = std::chrono::milliseconds;
// Most renames and removals: five tries after the first, 1.55 s of pauses in all.
inline constexpr RetryBudget SHORT_RETRY_BUDGET{1550};
// The publication of a whole download and the removal of its staging folder, where giving
// up means downloading everything again.
inline constexpr RetryBudget LONG_RETRY_BUDGET{60000};
inline constexpr std::chrono::milliseconds FIRST_RETRY_PAUSE{50};
inline constexpr std::chrono::milliseconds MAX_RETRY_PAUSE{2000};

// An open file owned by the launcher. Move-only; closed on destruction, where a failure of
// that late close is ignored: call close() to see it.
class File {
 public:
  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool is_open() const { return handle_ != INVALID; }

  // Writes all of `bytes`, retrying short writes. Throws std::system_error.
  void write_all(std::string_view bytes);
  // Reads at most `buffer.size()` bytes; returns 0 at the end of the file. Throws
  // std::system_error.
  std::size_t read_some(std::span<char> buffer);
  // Pushes the file's data to the disk (fsync; FlushFileBuffers on Windows). Throws
  // std::system_error.
  void sync();
  // Closes the file and reports a failure of the close. Throws std::system_error; the file
  // counts as closed afterwards either way.
  void close();
  // The current length of the file in bytes. Throws std::system_error.
  std::uint64_t size() const;

  // The native descriptor (POSIX) or HANDLE (Windows), for the platform's own files.
  std::intptr_t native_handle() const { return handle_; }
  static File adopt(std::intptr_t native_handle) { return File(native_handle); }

 private:
  static constexpr std::intptr_t INVALID = -1;
  explicit File(std::intptr_t handle) : handle_(handle) {}
  void release() noexcept;

  std::intptr_t handle_ = INVALID;
};

// What an entry of a folder is, as seen without following it.
enum class EntryKind {
  folder,
  regular,
  link,   // a symbolic link, or on Windows a directory junction
  other,  // a device, pipe, socket, or anything else
};

// The path named by the UTF-8 text `text` ("/" separates components on every platform).
std::filesystem::path path_from_utf8(std::string_view text);

// The UTF-8 text of `path`, with its separators as they are.
std::string utf8_from_path(const std::filesystem::path& path);

// Whether `a` and `b` are the same path as the platform's file system compares names: on
// Windows without regard to letter case (full case folding, "/" and "\" alike), elsewhere
// component by component as written. Neither is resolved.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// The kind of the entry at `path` itself, not followed; nullopt when nothing is there (or
// its parent is no folder). Throws std::filesystem::filesystem_error when the entry's
// attributes cannot be read for any other reason.
std::optional<EntryKind> entry_kind(const std::filesystem::path& path);

// True when the entry itself, not followed, is a link. A path that does not exist (or whose
// parent is not a folder) is no link. Throws std::filesystem::filesystem_error when the
// entry's attributes cannot be read for any other reason.
bool is_link(const std::filesystem::path& path);

// Reads the regular file at `path` whole when it holds at most `limit` bytes; returns nullopt
// when it is larger. The size is checked before reading and at most `limit` + 1 bytes are
// ever read, so a file that grows meanwhile is still refused. A final link is not followed
// (the open fails), and a folder, pipe or device is refused without blocking. Throws
// std::filesystem::filesystem_error.
std::optional<std::string> read_capped(const std::filesystem::path& path, std::size_t limit);

// Opens an existing regular file for reading, not following a final link. Throws
// std::filesystem::filesystem_error.
File open_for_reading(const std::filesystem::path& path);

// Creates a new file for writing; fails with std::errc::file_exists when anything, a link
// included, is at `path`. Never overwrites and never follows a link. POSIX permission bits
// `perms` (owner read and write by default); on Windows the file is simply writable. Throws
// std::filesystem::filesystem_error.
File create_exclusive(const std::filesystem::path& path,
                      std::filesystem::perms perms = std::filesystem::perms::owner_read |
                                                     std::filesystem::perms::owner_write);

// A new file named `prefix` + RANDOM_NAME_LENGTH random characters + `suffix`, created with
// create_exclusive in `folder`; on a clash another name is drawn. The caller owns (and must
// remove) the file.
struct UniqueFile {
  std::filesystem::path path;
  File file;
};
UniqueFile create_unique_file(const std::filesystem::path& folder, std::string_view prefix,
                              std::string_view suffix);

// Creates a new folder; fails with std::errc::file_exists when anything, a link included,
// is at `path`. The parent must exist. Throws std::filesystem::filesystem_error.
void create_directory_new(const std::filesystem::path& path);

// Creates the folder `path` and every missing parent; folders that exist already are kept
// (as std::filesystem::create_directories does). Throws std::filesystem::filesystem_error,
// also when something that is no folder is in the way.
void create_folders(const std::filesystem::path& path);

// Removes the file (or the link) at `path`, never a folder; returns false when nothing was
// there. Throws std::filesystem::filesystem_error.
bool remove_file(const std::filesystem::path& path);

// A new folder named `prefix` + RANDOM_NAME_LENGTH random characters in `parent`, created
// exclusively (owner-only permissions on POSIX); on a clash another name is drawn. Returns
// its path.
std::filesystem::path create_unique_directory(const std::filesystem::path& parent,
                                              std::string_view prefix);

// Replaces `to` by `from` in one atomic step (both in one folder, or at least one volume): a
// reader sees either the whole old file or the whole new one. When `to` is a link, the link
// itself is replaced, never its target. Throws std::filesystem::filesystem_error.
void replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Renames within one volume. When `to` exists the outcome is the platform's (POSIX replaces
// a file or an empty folder; Windows refuses), so callers rename only onto names they know
// are free. Throws std::filesystem::filesystem_error.
//
// On Windows, renames and removals (replace_file, rename_path, rename_no_replace,
// remove_file, remove_tree) try again while a virus scanner or the search indexer holds a
// file in their way (a sharing violation, a lock violation or access denied), for
// SHORT_RETRY_BUDGET unless the call is given a budget of its own, then fail with the last
// error.
void rename_path(const std::filesystem::path& from, const std::filesystem::path& to);

// Gives the file or folder `from` the name `to` (within one volume) in one atomic step that
// never replaces anything: when anything at all is at `to` (a file, a folder, empty or not,
// a link, a dangling one included), nothing is renamed and the call fails with
// std::errc::file_exists. A reader, and a process that dies at any moment, sees `from` under
// exactly one of its two names, complete. A folder is renamed with everything in it, and a
// final link in `from` is renamed as the link. Linux: renameat2 with RENAME_NOREPLACE;
// Windows: MoveFileExW without MOVEFILE_REPLACE_EXISTING (nor MOVEFILE_COPY_ALLOWED). On a
// file system that cannot rename without the risk of replacing (renameat2 flags unsupported,
// EINVAL), it fails with std::errc::operation_not_supported and renames nothing; there is no
// check-then-rename fallback. Throws std::filesystem::filesystem_error (both paths named).
void rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to,
                       RetryBudget budget = SHORT_RETRY_BUDGET);

// Removes `path` and everything below it. Links met anywhere, `path` itself included, are
// removed as links and never followed. A missing `path` is no error. Returns the number of
// entries removed. Throws std::filesystem::filesystem_error; whatever was not removed stays.
// `budget` is shared by all the entries of the tree.
std::uintmax_t remove_tree(const std::filesystem::path& path,
                           RetryBudget budget = SHORT_RETRY_BUDGET);

// `path` made absolute with every link (and junction) followed; components that do not exist
// are appended as they are. Throws std::filesystem::filesystem_error.
std::filesystem::path resolve(const std::filesystem::path& path);

// Fills `out` from the system's secure random source (getrandom; BCryptGenRandom on
// Windows). Throws std::system_error.
void secure_random(std::span<unsigned char> out);

// `count` characters drawn uniformly from RANDOM_NAME_ALPHABET with secure_random.
std::string random_name(std::size_t count = RANDOM_NAME_LENGTH);

// The steps of writing a file through a temporary one, and the removal of a folder that a
// caller made, as a seam: the base class is the real file system, and a test derives from it
// to make one chosen step fail like a failing disk. Production code uses native_file_ops().
class FileOps {
 public:
  virtual ~FileOps() = default;
  virtual void write(File& file, std::string_view bytes) const { file.write_all(bytes); }
  virtual void sync(File& file) const { file.sync(); }
  virtual void close(File& file) const { file.close(); }
  virtual void replace(const std::filesystem::path& from, const std::filesystem::path& to) const {
    replace_file(from, to);
  }
  // The recursive removal of a folder the caller made (remove_tree).
  virtual std::uintmax_t remove(const std::filesystem::path& path, RetryBudget budget) const {
    return remove_tree(path, budget);
  }
};

// The real file system.
const FileOps& native_file_ops();

}  // namespace kestrun_unified::platform
