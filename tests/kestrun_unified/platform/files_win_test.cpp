// The Win32 file-system facility and the lock, on real files in a fresh folder per case:
// the extended path form, names that Win32 would read as devices, paths beyond 260
// characters under a user folder with non-ASCII letters, links, and the lock held against a
// second process. Cases that Wine cannot show (it makes no symbolic links or junctions) are
// skipped with the reason printed.
#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kestrun_unified/platform/file_lock.h"
#include "kestrun_unified/platform/files.h"
#include "kestrun_unified/platform/folder_reader.h"
#include "kestrun_unified/platform/win32_util.h"
#include "tests/support/wine.h"

namespace kestrun_unified::platform {
namespace {

namespace fs = std::filesystem;
using win32::extended_path;

// Builds the path from the bytes read as UTF-8 through u8string, so non-ASCII names come out the
// same whatever the narrow code page.
fs::path utf8_path(std::string_view text) {
  return fs::path(std::u8string(text.begin(), text.end()));
}

// A fresh folder under the temporary folder, made and removed through the facility itself.
class Folder {
 public:
  // The folder comes from create_unique_directory under the system's temporary folder. The
  // destructor removes it with remove_tree and swallows any error, since an exception leaving a
  // destructor during unwinding ends the program.
  Folder() : path_(create_unique_directory(fs::temp_directory_path(), "kestrun-win-test-")) {}
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder() {
    try {
      remove_tree(path_);
    } catch (...) {
    }
  }
  const fs::path& path() const { return path_; }
  // Joins `name` as UTF-8, so the UTF-8 literals of this file name real files.
  fs::path operator/(std::string_view name) const { return path_ / utf8_path(name); }

 private:
  fs::path path_;
};

// create_exclusive refuses an existing file, so each call makes a new one. close ends the handle
// before the case renames, holds or removes the file.
void write_file(const fs::path& path, std::string_view bytes) {
  File file = create_exclusive(path);
  file.write_all(bytes);
  file.close();
}

// What the system itself sees at `path`, asked with the extended form.
DWORD raw_attributes(const fs::path& path) {
  // INVALID_FILE_ATTRIBUTES means nothing is there. Going through extended_path keeps the system
  // from reading device names or trailing spaces into the name.
  return GetFileAttributesW(extended_path(path).c_str());
}

// extended_path must give "\\?\" followed by an absolute path with backslashes and with '.' and
// '..' resolved. A share becomes "\\?\UNC\server\share\...". A path already in the extended form
// is left as it is, '..' included. A relative path is made absolute from the current folder.
// Device names and trailing spaces stay as written.
TEST(ExtendedPath, IsTheAbsoluteFormWithBackslashesAndThePrefix) {
  const fs::path current = fs::current_path();
  const std::wstring current_text = current.native();
  struct Row {
    const char* name;
    std::wstring path;
    std::wstring expected;
  };
  const Row rows[] = {
      {"drive path", L"C:\\Users\\ana\\bot.exe", L"\\\\?\\C:\\Users\\ana\\bot.exe"},
      {"forward slashes", L"C:/Users/ana/bot.exe", L"\\\\?\\C:\\Users\\ana\\bot.exe"},
      {"dots resolved", L"C:\\a\\.\\b\\..\\c", L"\\\\?\\C:\\a\\c"},
      {"device names stay names", L"C:\\x\\con .txt", L"\\\\?\\C:\\x\\con .txt"},
      {"trailing spaces kept", L"C:\\x\\aux  .log", L"\\\\?\\C:\\x\\aux  .log"},
      {"share", L"\\\\server\\share\\f.txt", L"\\\\?\\UNC\\server\\share\\f.txt"},
      {"already extended", L"\\\\?\\C:\\a\\..\\b", L"\\\\?\\C:\\a\\..\\b"},
      {"relative", L"sub\\f.txt",
       L"\\\\?\\" + (current / L"sub" / L"f.txt").lexically_normal().native()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The expected text is turned to backslashes only, since the extended form uses no forward
    // slash.
    std::wstring expected = row.expected;
    for (wchar_t& c : expected) {
      if (c == L'/') {
        c = L'\\';
      }
    }
    EXPECT_EQ(extended_path(fs::path(row.path)), expected);
  }
  EXPECT_FALSE(current_text.empty());
}

// Names like "con .txt" or "nul.json" are files here, not devices. Each must be written, seen as a
// regular file, read back, opened through FolderReader and listed under its exact name.
TEST(Win32Files, NamesThatWin32ReadsAsDevicesStayOrdinaryFiles) {
  Folder temp;
  for (const char* name : {"con .txt", "aux  .log", "nul.json", "com1 .exe"}) {
    SCOPED_TRACE(name);
    write_file(temp / name, "dados");
    // Without the prefix Win32 turns such a name into its device: the file on disk proves
    // that every call went through the extended form.
    const DWORD attributes = raw_attributes(temp / name);
    ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(attributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
    EXPECT_EQ(read_capped(temp / name, 100), "dados");
    EXPECT_EQ(entry_kind(temp / name), EntryKind::regular);
    OpenRegularFile opened = FolderReader::open(temp.path()).open_file(name);
    // size_at_open is 5, the length of "dados".
    EXPECT_EQ(opened.size_at_open, 5u);
  }
  std::vector<std::string> listed;
  for (const FolderEntry& entry : FolderReader::open(temp.path()).entries()) {
    listed.push_back(entry.name);
  }
  std::sort(listed.begin(), listed.end());
  // The listing is sorted first, since FolderReader's order is not checked here.
  EXPECT_EQ(listed, (std::vector<std::string>{"aux  .log", "com1 .exe", "con .txt", "nul.json"}));
  // remove_tree on a single file counts one removed entry, and afterwards the raw query finds
  // nothing at that name.
  EXPECT_EQ(remove_tree(temp.path() / L"con .txt"), 1u);
  EXPECT_EQ(raw_attributes(temp / "con .txt"), INVALID_FILE_ATTRIBUTES);
}

TEST(Win32Files, LongPathsUnderANonAsciiUserFolderWorkEverywhere) {
  Folder temp;
  // C:\users\joão\AppData\Local as the user's folder, then folders until the path passes
  // 260 characters by far.
  fs::path folder = temp / "users" / utf8_path("jo\xC3\xA3o") / "AppData" / "Local";
  // Adds the long component until the native path reaches 400 UTF-16 units, far past the 260 that
  // plain Win32 paths allow.
  while (folder.native().size() < 400) {
    folder /= utf8_path("pasta-com-um-nome-bem-comprido-\xC3\xA7\xC3\xA3o");
  }
  // Makes every missing level of the long path at once.
  create_folders(folder);
  ASSERT_EQ(entry_kind(folder), EntryKind::folder);

  const fs::path file = folder / L"arquivo.json";
  write_file(folder / L"arquivo.tmp", "um");
  // replace_file puts the temporary file in the place of a target that does not exist yet.
  replace_file(folder / L"arquivo.tmp", file);
  EXPECT_EQ(read_capped(file, 10), "um");
  EXPECT_FALSE(is_link(file));

  const fs::path moved = folder / L"movido";
  create_directory_new(folder / L"origem");
  write_file(folder / L"origem" / L"dentro.txt", "dois");
  // rename_path moves a whole folder with what is in it.
  rename_path(folder / L"origem", moved);
  EXPECT_EQ(read_capped(moved / L"dentro.txt", 10), "dois");

  const fs::path unique = create_unique_directory(folder, "staging-");
  EXPECT_EQ(entry_kind(unique), EntryKind::folder);
  // resolve accepts a path whose last component does not exist yet and keeps both that name and
  // its parent's name.
  const fs::path resolved = resolve(moved / L"ainda-nao-existe");
  EXPECT_EQ(resolved.filename(), fs::path(L"ainda-nao-existe"));
  EXPECT_EQ(resolved.parent_path().filename(), fs::path(L"movido"));

  // Returns the count of removed entries: at least 4 here, since the tree holds many folders and
  // files below "users".
  EXPECT_GE(remove_tree(temp / "users"), 4u);
  EXPECT_EQ(entry_kind(temp / "users"), std::nullopt);
}

TEST(Win32Files, ExclusiveCreationAndKindsOfWhatIsThere) {
  Folder temp;
  write_file(temp / "file", "x");
  create_directory_new(temp / "folder");
  // Both exclusive creations refuse an existing entry. create_directory_new reports it as
  // file_exists.
  EXPECT_THROW(create_exclusive(temp / "file"), fs::filesystem_error);
  try {
    create_directory_new(temp / "folder");
    ADD_FAILURE() << "created twice";
  } catch (const fs::filesystem_error& error) {
    EXPECT_EQ(error.code(), std::errc::file_exists);
  }
  EXPECT_EQ(entry_kind(temp / "file"), EntryKind::regular);
  EXPECT_EQ(entry_kind(temp / "folder"), EntryKind::folder);
  EXPECT_EQ(entry_kind(temp / "missing"), std::nullopt);
  // A path that goes below a regular file has no kind, the same as a missing one.
  EXPECT_EQ(entry_kind(temp / "file" / "below"), std::nullopt);
  // read_capped throws on a folder and on a missing file. remove_file gives false when there was
  // nothing to remove.
  EXPECT_THROW(read_capped(temp / "folder", 10), fs::filesystem_error);
  EXPECT_THROW(read_capped(temp / "missing", 10), fs::filesystem_error);
  EXPECT_FALSE(remove_file(temp / "missing"));
  EXPECT_TRUE(remove_file(temp / "file"));
}

TEST(Win32Files, ReadersNeverStandInTheWayOfRenamesAndRemovals) {
  Folder temp;
  write_file(temp / "marker.json", "conteudo");
  write_file(temp / "old.json", "antigo");
  // The launcher's own reads share everything, as a scanner's usually do.
  File reader = open_for_reading(temp / "marker.json");
  File other = open_for_reading(temp / "old.json");
  rename_path(temp / "marker.json", temp / "renamed.json");
  EXPECT_TRUE(remove_file(temp / "old.json"));
  char buffer[16];
  // The handle opened before the rename still reads the original 8 bytes, which fit in the 16-byte
  // buffer.
  EXPECT_EQ(std::string(buffer, reader.read_some(buffer)), "conteudo");
  EXPECT_EQ(read_capped(temp / "renamed.json", 20), "conteudo");
}

// A handle such as a virus scanner holds on a new file for a moment: reading, with deletion
// (and so renaming and replacing) not shared.
win32::UniqueHandle hold_like_a_scanner(const fs::path& path) {
  // The handle shares read and write but not delete. While it is open, renaming, replacing or
  // deleting the file fails with a sharing violation. Callers check valid(), since CreateFileW can
  // fail.
  return win32::UniqueHandle(CreateFileW(extended_path(path).c_str(), GENERIC_READ,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                         FILE_ATTRIBUTE_NORMAL, nullptr));
}

// One facility that renames or removes: prepare, the step itself, and the check of its result.
struct ScannedStep {
  const char* name;
  // Prepares the folder and returns the file that the scanner holds.
  std::function<fs::path(const Folder&)> prepare;
  std::function<void(const Folder&)> step;
  // Checks what the step left, once it succeeded.
  std::function<void(const Folder&)> check;
};

// For remove_tree the held file lies inside the folder, so removing the tree runs into it. The
// expected count 2 is the folder and its one file.
std::vector<ScannedStep> scanned_steps() {
  return {
      {"replace_file",
       [](const Folder& temp) {
         write_file(temp / "settings.json", "antigo");
         write_file(temp / "settings.json.tmp", "novo");
         return temp / "settings.json.tmp";
       },
       [](const Folder& temp) { replace_file(temp / "settings.json.tmp", temp / "settings.json"); },
       [](const Folder& temp) {
         EXPECT_EQ(read_capped(temp / "settings.json", 10), "novo");
         EXPECT_EQ(entry_kind(temp / "settings.json.tmp"), std::nullopt);
       }},
      {"rename_no_replace",
       [](const Folder& temp) {
         write_file(temp / "bot.exe.part", "bot");
         return temp / "bot.exe.part";
       },
       [](const Folder& temp) { rename_no_replace(temp / "bot.exe.part", temp / "bot.exe"); },
       [](const Folder& temp) { EXPECT_EQ(read_capped(temp / "bot.exe", 10), "bot"); }},
      {"rename_path",
       [](const Folder& temp) {
         write_file(temp / "a.bin", "a");
         return temp / "a.bin";
       },
       [](const Folder& temp) { rename_path(temp / "a.bin", temp / "b.bin"); },
       [](const Folder& temp) { EXPECT_EQ(read_capped(temp / "b.bin", 10), "a"); }},
      {"remove_file",
       [](const Folder& temp) {
         write_file(temp / "gone.bin", "x");
         return temp / "gone.bin";
       },
       [](const Folder& temp) { EXPECT_TRUE(remove_file(temp / "gone.bin")); },
       [](const Folder& temp) { EXPECT_EQ(entry_kind(temp / "gone.bin"), std::nullopt); }},
      {"remove_tree",
       [](const Folder& temp) {
         create_directory_new(temp / "staging");
         write_file(temp / "staging" / "new.dll", "x");
         return temp / "staging" / "new.dll";
       },
       [](const Folder& temp) { EXPECT_EQ(remove_tree(temp / "staging"), 2u); },
       [](const Folder& temp) { EXPECT_EQ(entry_kind(temp / "staging"), std::nullopt); }},
  };
}

// Whether this system refuses to rename a file that another handle holds without sharing
// deletion (Windows does; the step below proves it before relying on it).
bool sharing_is_enforced(const Folder& temp) {
  // Holds "probe" and tries a plain MoveFileExW on it. GetLastError is read right away, before
  // reset and remove_file can change it. The file is removed under whichever name it ends with.
  // Only a move that failed with ERROR_SHARING_VIOLATION counts as enforced.
  write_file(temp / "probe", "p");
  win32::UniqueHandle holder = hold_like_a_scanner(temp / "probe");
  const bool moved = MoveFileExW(extended_path(temp / "probe").c_str(),
                                 extended_path(temp / "probe-moved").c_str(), 0) != FALSE;
  const DWORD code = GetLastError();
  holder.reset();
  remove_file(moved ? temp / "probe-moved" : temp / "probe");
  return !moved && code == ERROR_SHARING_VIOLATION;
}

// GTEST_SKIP returns from the whole test body, so a system without enforcement skips every row,
// not only the current one. Each row gets a fresh Folder.
TEST(Win32Files, RenamesAndRemovalsWaitForAScannerThatLetsGo) {
  for (const ScannedStep& row : scanned_steps()) {
    SCOPED_TRACE(row.name);
    Folder temp;
    if (!sharing_is_enforced(temp)) {
      GTEST_SKIP() << "this system renames a file that another handle holds without sharing "
                      "deletion, so no sharing violation can be shown";
    }
    const fs::path held = row.prepare(temp);
    win32::UniqueHandle holder = hold_like_a_scanner(held);
    ASSERT_TRUE(holder.valid());
    // The scanner lets go after the first tries have failed.
    std::thread scanner([&holder] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      holder.reset();
    });
    // The step starts while the file is held, so it succeeds only by trying again after the handle
    // is closed at about 300 ms.
    EXPECT_NO_THROW(row.step(temp));
    scanner.join();
    row.check(temp);
  }
}

// With the handle never let go, every step must give up with device_or_resource_busy after at
// least 1 and under 10 seconds, and leave the held file as it was.
TEST(Win32Files, RenamesAndRemovalsGiveUpOnAScannerThatHoldsOn) {
  for (const ScannedStep& row : scanned_steps()) {
    SCOPED_TRACE(row.name);
    Folder temp;
    if (!sharing_is_enforced(temp)) {
      GTEST_SKIP() << "this system renames a file that another handle holds without sharing "
                      "deletion, so no sharing violation can be shown";
    }
    const fs::path held = row.prepare(temp);
    win32::UniqueHandle holder = hold_like_a_scanner(held);
    ASSERT_TRUE(holder.valid());
    const auto started = std::chrono::steady_clock::now();
    try {
      row.step(temp);
      ADD_FAILURE() << "the step succeeded while the file was held";
    } catch (const fs::filesystem_error& error) {
      EXPECT_EQ(error.code(), std::errc::device_or_resource_busy) << error.what();
    }
    const auto waited = std::chrono::steady_clock::now() - started;
    // A few tries spread over about two seconds, then the failure: never at once, never
    // for ever.
    EXPECT_GE(waited, std::chrono::seconds(1));
    EXPECT_LT(waited, std::chrono::seconds(10));
    holder.reset();
    // The held file survives: for remove_tree it is the file inside "staging", still a regular
    // file.
    EXPECT_EQ(entry_kind(held), EntryKind::regular);  // nothing was lost
  }
}

// Links to a file and to a folder must be reported as links. open_for_reading and
// FolderReader::open must refuse to go through them. The listing must mark exactly the "to-"
// entries as links.
TEST(Win32Files, SymbolicLinksAreLinksAndNeverFollowed) {
  Folder temp;
  write_file(temp / "target", "segredo");
  create_directory_new(temp / "folder");
  write_file(temp / "folder" / "inside", "x");
  const bool file_link = CreateSymbolicLinkW(extended_path(temp / "to-file").c_str(),
                                             extended_path(temp / "target").c_str(),
                                             SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
  const bool folder_link = CreateSymbolicLinkW(
      extended_path(temp / "to-folder").c_str(), extended_path(temp / "folder").c_str(),
      SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
  // The attribute check catches a CreateSymbolicLinkW that reports success without making
  // anything.
  if (!file_link || !folder_link || raw_attributes(temp / "to-file") == INVALID_FILE_ATTRIBUTES) {
    GTEST_SKIP() << "this system made no symbolic link (Wine's CreateSymbolicLinkW returns TRUE "
                    "and creates nothing; Windows needs developer mode or the privilege)";
  }
  EXPECT_TRUE(is_link(temp / "to-file"));
  EXPECT_TRUE(is_link(temp / "to-folder"));
  EXPECT_EQ(entry_kind(temp / "to-folder"), EntryKind::link);
  EXPECT_THROW(open_for_reading(temp / "to-file"), fs::filesystem_error);
  EXPECT_THROW(FolderReader::open(temp / "to-folder"), fs::filesystem_error);
  for (const FolderEntry& entry : FolderReader::open(temp.path()).entries()) {
    SCOPED_TRACE(entry.name);
    EXPECT_EQ(entry.kind == EntryKind::link, entry.name.starts_with("to-"));
  }
  // Removing the folder link must take only the link: the file in the target folder is still
  // there.
  remove_tree(temp / "to-folder");
  EXPECT_EQ(read_capped(temp / "folder" / "inside", 10), "x");
}

TEST(Win32Files, DirectoryJunctionsAreLinksAndNeverFollowed) {
  Folder temp;
  create_directory_new(temp / "folder");
  write_file(temp / "folder" / "inside", "x");
  create_directory_new(temp / "junction");
  // A mount-point reparse point (what `mklink /J` makes) onto the folder.
  const std::wstring target = L"\\??\\" + extended_path(temp / "folder").substr(4);
  const std::size_t target_bytes = target.size() * sizeof(wchar_t);
  // The layout is an 8-byte header (tag, data length, reserved), then four 2-byte name offsets and
  // lengths, then the substitute name, its NUL, and the empty print name's NUL. For a 20-character
  // target that is 40 bytes, a 60-byte buffer and a data length of 52.
  std::vector<unsigned char> buffer(8 + 8 + target_bytes + 2 + 2, 0);
  auto* header = reinterpret_cast<DWORD*>(buffer.data());
  header[0] = IO_REPARSE_TAG_MOUNT_POINT;
  auto* fields = reinterpret_cast<USHORT*>(buffer.data() + 4);
  // ReparseDataLength counts everything after the 8-byte header.
  fields[0] = static_cast<USHORT>(buffer.size() - 8);  // ReparseDataLength
  auto* names = reinterpret_cast<USHORT*>(buffer.data() + 8);
  names[0] = 0;                                      // SubstituteNameOffset
  names[1] = static_cast<USHORT>(target_bytes);      // SubstituteNameLength
  // The print name starts after the substitute name and its 2-byte NUL. Offsets count from byte
  // 16, where the names begin.
  names[2] = static_cast<USHORT>(target_bytes + 2);  // PrintNameOffset
  names[3] = 0;                                      // PrintNameLength
  std::memcpy(buffer.data() + 16, target.data(), target_bytes);
  // FILE_FLAG_BACKUP_SEMANTICS is needed to open a folder. FILE_FLAG_OPEN_REPARSE_POINT opens the
  // folder itself, not what it points to. Write access is what FSCTL_SET_REPARSE_POINT asks for.
  win32::UniqueHandle junction(CreateFileW(
      extended_path(temp / "junction").c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  DWORD returned = 0;
  const bool made =
      junction.valid() &&
      DeviceIoControl(junction.get(), FSCTL_SET_REPARSE_POINT, buffer.data(),
                      static_cast<DWORD>(buffer.size()), nullptr, 0, &returned, nullptr);
  // The handle was opened with no sharing, so it is closed before anything else opens the
  // junction.
  junction.reset();
  // The call's success is not enough: the folder must now carry FILE_ATTRIBUTE_REPARSE_POINT.
  if (!made || (raw_attributes(temp / "junction") & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    GTEST_SKIP() << "this system made no directory junction (Wine cannot set mount points: error "
                 << GetLastError() << ")";
  }
  EXPECT_TRUE(is_link(temp / "junction"));
  EXPECT_EQ(entry_kind(temp / "junction"), EntryKind::link);
  EXPECT_THROW(FolderReader::open(temp / "junction"), fs::filesystem_error);
  // Removing the junction must not follow it into the folder, whose file remains.
  remove_tree(temp / "junction");
  EXPECT_EQ(read_capped(temp / "folder" / "inside", 10), "x");
}

// GetFinalPathNameByHandleW as on a volume that the mount manager does not know (a RAM disk,
// a VHD or FUSE-style drive): the DOS form fails with `dos_error`, every other form is the
// system's.
win32::FinalPathQuery unknown_volume(DWORD dos_error) {
  // Stands in for GetFinalPathNameByHandleW. It fails with `dos_error` only when the DOS form is
  // asked for and passes every other call to the real function. resolve_with must therefore fall
  // back to another form.
  return [dos_error](void* handle, wchar_t* buffer, unsigned long size,
                     unsigned long flags) -> unsigned long {
    // VOLUME_NAME_DOS is 0, so the masked flags equal it only when none of the NT, GUID or NONE
    // bits is set.
    if ((flags & (VOLUME_NAME_NT | VOLUME_NAME_GUID | VOLUME_NAME_NONE)) == VOLUME_NAME_DOS) {
      SetLastError(dos_error);
      return 0;
    }
    return GetFinalPathNameByHandleW(handle, buffer, size, flags);
  };
}

// The system's NT name of the existing `path` ("\Device\HarddiskVolume1\...").
std::wstring nt_name(const fs::path& path) {
  // FILE_FLAG_BACKUP_SEMANTICS lets the handle open a folder. Full sharing keeps it from blocking
  // anything else.
  const win32::UniqueHandle handle(
      CreateFileW(extended_path(path).c_str(), FILE_READ_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  wchar_t buffer[32768];
  const DWORD length = GetFinalPathNameByHandleW(handle.get(), buffer, std::size(buffer),
                                                 FILE_NAME_NORMALIZED | VOLUME_NAME_NT);
  // Gives an empty string when the call fails or the name does not fit. A result not below the
  // buffer size means the buffer was too small.
  return length > 0 && length < std::size(buffer) ? std::wstring(buffer, length) : std::wstring();
}

// Whichever of three errors the DOS form gives, resolve_with must give "\\?\GLOBALROOT" plus the
// NT name. The same form must come back for a child, for a path through "..", and for the parent.
TEST(Win32Files, PathsResolveOnAVolumeThatTheMountManagerDoesNotKnow) {
  Folder temp;
  create_directory_new(temp / "apps");
  create_directory_new(temp / "apps" / "corvane");
  const fs::path root = temp / "apps" / "corvane";
  const std::wstring root_nt = nt_name(root);
  ASSERT_FALSE(root_nt.empty());
  // The control: where the DOS form works, resolve gives it.
  EXPECT_EQ(resolve(root).native().substr(0, 2), temp.path().native().substr(0, 2));

  const DWORD errors[] = {ERROR_INVALID_FUNCTION, ERROR_PATH_NOT_FOUND, ERROR_UNRECOGNIZED_VOLUME};
  for (const DWORD error : errors) {
    SCOPED_TRACE(error);
    const win32::FinalPathQuery query = unknown_volume(error);
    const fs::path resolved = win32::resolve_with(root, query);
    EXPECT_EQ(resolved.native(), L"\\\\?\\GLOBALROOT" + root_nt);
    // One form for a folder, what lies in it and what does not exist yet below it, as the
    // removal of a staging folder compares them.
    EXPECT_EQ(win32::resolve_with(root / L".incoming-abc", query), resolved / L".incoming-abc");
    EXPECT_EQ(win32::resolve_with(root / L".." / L"corvane" / L"x", query).parent_path(), resolved);
    EXPECT_EQ(win32::resolve_with(root.parent_path(), query), resolved.parent_path());
  }
  // No form at all: the DOS form's error.
  const win32::FinalPathQuery nothing = [](void*, wchar_t*, unsigned long, unsigned long) {
    SetLastError(ERROR_INVALID_FUNCTION);
    return 0ul;
  };
  try {
    win32::resolve_with(root, nothing);
    ADD_FAILURE() << "resolved without a name";
  } catch (const fs::filesystem_error& error) {
    EXPECT_EQ(error.code().value(), ERROR_INVALID_FUNCTION) << error.what();
  }
}

// The GLOBALROOT form must open the very same folder. Two handles with equal volume serial numbers
// and equal file indexes name the same file.
TEST(Win32Files, TheFormOfAVolumeWithoutADosNameNamesTheSameFolder) {
  Folder temp;
  create_directory_new(temp / "corvane");
  const fs::path resolved =
      win32::resolve_with(temp / "corvane", unknown_volume(ERROR_INVALID_FUNCTION));
  const win32::UniqueHandle opened(
      CreateFileW(resolved.c_str(), FILE_READ_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!opened.valid() && kestrun_testing::running_under_wine()) {
    GTEST_SKIP() << "Wine opens no path below \\\\?\\GLOBALROOT (error " << GetLastError() << ")";
  }
  ASSERT_TRUE(opened.valid()) << GetLastError();
  const win32::UniqueHandle original(
      CreateFileW(extended_path(temp / "corvane").c_str(), FILE_READ_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  BY_HANDLE_FILE_INFORMATION a{};
  BY_HANDLE_FILE_INFORMATION b{};
  ASSERT_TRUE(GetFileInformationByHandle(opened.get(), &a));
  ASSERT_TRUE(GetFileInformationByHandle(original.get(), &b));
  EXPECT_EQ(a.dwVolumeSerialNumber, b.dwVolumeSerialNumber);
  EXPECT_EQ(a.nFileIndexHigh, b.nFileIndexHigh);
  EXPECT_EQ(a.nFileIndexLow, b.nFileIndexLow);
}

// The lock, held here, is refused to a second process (a death-test child: this program
// started again by the test framework) and to a second attempt in this process.
TEST(Win32FileLock, RefusedToASecondProcessAndToASecondAttempt) {
  // The child is this program started again and run up to the statement, not a forked copy.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Folder temp;
  const fs::path lock_file = temp / ".kestrun-install.lock";
  // The child's exit code gives the answer: 0 when it got the lock, 3 when it was refused.
  const auto try_in_another_process = [&] { std::exit(FileLock::try_acquire(lock_file) ? 0 : 3); };
  std::optional<FileLock> held = FileLock::try_acquire(lock_file);
  ASSERT_TRUE(held);
  // While the lock is held, a second attempt in this same process is refused too.
  EXPECT_FALSE(FileLock::try_acquire(lock_file));
  // The lock file holds a single NUL byte.
  EXPECT_EQ(read_capped(lock_file, 10), std::string("\0", 1));
  EXPECT_EXIT(try_in_another_process(), ::testing::ExitedWithCode(3), "");
  // Once released, the lock goes to the next process that asks.
  held.reset();
  EXPECT_EXIT(try_in_another_process(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kestrun_unified::platform
