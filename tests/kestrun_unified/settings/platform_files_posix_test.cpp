// The POSIX file-system facility and the file lock, on real files in a fresh folder per case.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <regex>
#include <set>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "kestrun_unified/platform/file_lock.h"
#include "kestrun_unified/platform/files.h"
#include "settings_test_support.h"

namespace kestrun_unified::platform {
namespace {

namespace fs = std::filesystem;
using settings::testing::entries;

// Uses lstat, so a link reports its own mode and not its target's. The 07777 mask keeps the
// permission, setuid, setgid and sticky bits and drops the file-type bits: a regular file made
// with 0600 has st_mode 0100600, which masks to 0600. A failed lstat records a failure but still
// returns the masked zeroed struct, which is 0.
unsigned permission_bits(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

using settings::testing::read_bytes;
using settings::testing::TempFolder;
using settings::testing::write_bytes;

// Only the last entry of each path is judged. A path through a regular file ("file/below") or a
// missing entry behind a followed link ("to-folder/inside") answers false rather than throwing.
TEST(IsLink, TellsLinksFromEverythingElseWithoutFollowing) {
  TempFolder temp;
  write_bytes(temp / "file", "x");
  fs::create_directory(temp / "folder");
  fs::create_symlink(temp / "file", temp / "to-file");
  fs::create_directory_symlink(temp / "folder", temp / "to-folder");
  fs::create_symlink(temp / "nowhere", temp / "dangling");
  // The relative target resolves against the link's own folder, so to-link leads to to-file and
  // then to file. It is a chain of two links, and it still counts as a link.
  fs::create_symlink("to-file", temp / "to-link");

  const struct {
    const char* name;
    bool link;
  } rows[] = {
      {"file", false},       {"folder", false}, {"missing", false},
      {"file/below", false}, {"to-file", true}, {"to-folder", true},
      {"dangling", true},    {"to-link", true}, {"to-folder/inside", false},
  };
  // SCOPED_TRACE tags every failed expectation inside the loop with the row's name, so one failing
  // row is easy to find.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(is_link(temp / row.name), row.link);
  }
}

TEST(IsLink, ReportsAttributesThatCannotBeRead) {
  TempFolder temp;
  // A loop of links cannot be walked through: the entry's attributes are unknown.
  fs::create_symlink(temp / "b", temp / "a");
  fs::create_symlink(temp / "a", temp / "b");
  // Unlike a missing entry, which gives false, a lookup that cannot get past the loop is an error.
  EXPECT_THROW(is_link(temp / "a" / "x"), fs::filesystem_error);
}

// These cases pin down the boundary. A file of exactly the limit is returned, and one byte over
// gives nullopt rather than an error. An empty file gives an empty string, not nullopt, and a
// limit of 0 refuses even a 100-byte file.
TEST(ReadCapped, ReadsUpToTheLimitAndRefusesOneByteMore) {
  TempFolder temp;
  write_bytes(temp / "exact", std::string(100, 'a'));
  write_bytes(temp / "over", std::string(101, 'a'));
  write_bytes(temp / "empty", "");
  EXPECT_EQ(read_capped(temp / "exact", 100), std::string(100, 'a'));
  EXPECT_EQ(read_capped(temp / "over", 100), std::nullopt);
  EXPECT_EQ(read_capped(temp / "empty", 100), std::string());
  EXPECT_EQ(read_capped(temp / "exact", 0), std::nullopt);
}

// A FIFO with no writer can block a reader's open. The test ends only if read_capped refuses the
// pipe before waiting on it. A link is refused even when it points at a readable regular file.
TEST(ReadCapped, RefusesWhatIsNoRegularFileWithoutBlocking) {
  TempFolder temp;
  fs::create_directory(temp / "folder");
  ASSERT_EQ(::mkfifo((temp / "pipe").c_str(), 0600), 0);
  write_bytes(temp / "target", "secret");
  fs::create_symlink(temp / "target", temp / "link");
  for (const char* name : {"folder", "pipe", "link", "missing"}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(read_capped(temp / name, 100), fs::filesystem_error);
  }
}

// A dangling link at the name must count as taken, so an exclusive create cannot make the file at
// the link's target.
TEST(CreateExclusive, NeverReusesOrFollowsWhatIsThere) {
  TempFolder temp;
  write_bytes(temp / "existing", "old");
  fs::create_symlink(temp / "target", temp / "dangling");
  for (const char* name : {"existing", "dangling"}) {
    SCOPED_TRACE(name);
    try {
      create_exclusive(temp / name);
      ADD_FAILURE() << "created over an existing entry";
    } catch (const fs::filesystem_error& error) {
      EXPECT_EQ(error.code(), std::errc::file_exists);
    }
  }
  EXPECT_EQ(read_bytes(temp / "existing"), "old");
  // symlink_status checks the entry itself, so this proves that nothing named target was created
  // through the dangling link.
  EXPECT_FALSE(fs::exists(fs::symlink_status(temp / "target")));
}

// The size is checked through the still-open handle: 6 + 100000 = 100006 bytes.
TEST(CreateExclusive, WritesSyncsAndClosesAnOwnerOnlyFile) {
  TempFolder temp;
  File file = create_exclusive(temp / "new");
  file.write_all("first ");
  file.write_all(std::string(100000, 'z'));
  file.sync();
  EXPECT_EQ(file.size(), 100006u);
  file.close();
  EXPECT_FALSE(file.is_open());
  EXPECT_EQ(read_bytes(temp / "new"), "first " + std::string(100000, 'z'));
  // The new file is readable and writable by its owner alone, with no group or other bits.
  EXPECT_EQ(permission_bits(temp / "new"), 0600u);
}

// Each round makes one file and one folder. The regexes require the given prefix, exactly eight
// characters from lowercase letters, digits and underscore, and then the suffix. The shared set
// catches a name repeated across files as well as folders.
TEST(UniqueNames, AreFreshRandomNamesOfTheGivenShape) {
  TempFolder temp;
  const std::regex file_name(R"(\.json-[a-z0-9_]{8}\.tmp)");
  const std::regex folder_name(R"(\.incoming-[a-z0-9_]{8})");
  std::set<fs::path> seen;
  for (int i = 0; i < 20; ++i) {
    UniqueFile created = create_unique_file(temp.path(), ".json-", ".tmp");
    EXPECT_TRUE(created.file.is_open());
    EXPECT_EQ(created.path.parent_path(), temp.path());
    EXPECT_TRUE(std::regex_match(created.path.filename().string(), file_name)) << created.path;
    EXPECT_TRUE(seen.insert(created.path).second);

    const fs::path folder = create_unique_directory(temp.path(), ".incoming-");
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(permission_bits(folder), 0700u);
    EXPECT_TRUE(std::regex_match(folder.filename().string(), folder_name)) << folder;
    EXPECT_TRUE(seen.insert(folder).second);
  }
  // 20 rounds times one file and one folder each gives 40 entries, so nothing was reused or
  // overwritten.
  EXPECT_EQ(entries(temp.path()).size(), 40u);
}

TEST(RandomName, DrawsOnlyFromTheAlphabet) {
  const std::string name = random_name(4000);
  ASSERT_EQ(name.size(), 4000u);
  std::set<char> used(name.begin(), name.end());
  for (const char c : used) {
    EXPECT_NE(RANDOM_NAME_ALPHABET.find(c), std::string_view::npos) << c;
  }
  // 4000 uniform draws from 37 characters miss one with odds far below 1e-40.
  EXPECT_EQ(used.size(), RANDOM_NAME_ALPHABET.size());
  EXPECT_EQ(random_name().size(), RANDOM_NAME_LENGTH);
}

// Unlike create_directories, a folder that already exists is an error. A dangling directory link
// at the name is refused too, and not followed to create the folder elsewhere.
TEST(CreateDirectoryNew, RefusesAnythingAlreadyThere) {
  TempFolder temp;
  create_directory_new(temp / "fresh");
  EXPECT_TRUE(fs::is_directory(temp / "fresh"));
  fs::create_directory_symlink(temp / "elsewhere", temp / "dangling");
  for (const char* name : {"fresh", "dangling"}) {
    SCOPED_TRACE(name);
    try {
      create_directory_new(temp / name);
      ADD_FAILURE() << "created over an existing entry";
    } catch (const fs::filesystem_error& error) {
      EXPECT_EQ(error.code(), std::errc::file_exists);
    }
  }
  EXPECT_FALSE(fs::exists(temp / "elsewhere"));
  // A missing parent is an error, so no ancestors are created along the way.
  EXPECT_THROW(create_directory_new(temp / "no" / "parent"), fs::filesystem_error);
}

// remove_tree returns how many entries it removed. The root, each folder, each file, each link and
// the pipe count once, and no link is followed to its target.
TEST(RemoveTree, RemovesLinksAsLinksAndNeverWhatTheyPointAt) {
  TempFolder temp;
  write_bytes(temp / "outside" / "keep.txt", "keep");
  write_bytes(temp / "tree" / "a" / "b" / "file", "1");
  write_bytes(temp / "tree" / "top", "2");
  fs::create_directory(temp / "tree" / "empty");
  fs::create_directory_symlink(temp / "outside", temp / "tree" / "a" / "to-outside");
  fs::create_symlink(temp / "outside" / "keep.txt", temp / "tree" / "to-keep");
  fs::create_symlink(temp / "nowhere", temp / "tree" / "a" / "b" / "dangling");
  ASSERT_EQ(::mkfifo((temp / "tree" / "pipe").c_str(), 0600), 0);

  // tree, a, b, file, top, empty, to-outside, to-keep, dangling, pipe
  EXPECT_EQ(remove_tree(temp / "tree"), 10u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(temp / "tree")));
  EXPECT_EQ(read_bytes(temp / "outside" / "keep.txt"), "keep");
  // A second call on a path that is already gone returns 0 rather than throwing.
  EXPECT_EQ(remove_tree(temp / "tree"), 0u);
}

// A link given as the root is removed as one entry, without descending into the folder it names. A
// plain file given as the root also counts 1.
TEST(RemoveTree, RemovesALinkGivenAsTheTreeItself) {
  TempFolder temp;
  write_bytes(temp / "real" / "keep.txt", "keep");
  fs::create_directory_symlink(temp / "real", temp / "link");
  write_bytes(temp / "single", "x");
  EXPECT_EQ(remove_tree(temp / "link"), 1u);
  EXPECT_EQ(remove_tree(temp / "single"), 1u);
  EXPECT_EQ(entries(temp.path()), (std::set<std::string>{"real"}));
  EXPECT_EQ(read_bytes(temp / "real" / "keep.txt"), "keep");
}

TEST(ResolveAndRename, FollowLinksAndMoveWithinTheVolume) {
  TempFolder temp;
  fs::create_directory(temp / "real");
  fs::create_directory_symlink(temp / "real", temp / "link");
  // canonical is needed because the temporary folder itself may sit behind links, and resolve
  // reports the fully resolved path.
  const fs::path real = fs::canonical(temp.path()) / "real";
  // The existing part of the path is resolved and the not-yet-existing tail is kept as it is. ".."
  // applies after "link" is resolved, so link/.. is temp, and the last "link" leads to real again.
  EXPECT_EQ(resolve(temp / "link" / "not-yet"), real / "not-yet");
  EXPECT_EQ(resolve(temp / "link" / ".." / "link"), real);

  write_bytes(temp / "real" / "a", "content");
  rename_path(temp / "real" / "a", temp / "real" / "b");
  EXPECT_EQ(read_bytes(temp / "real" / "b"), "content");
  // Renaming a source that is no longer there is an error.
  EXPECT_THROW(rename_path(temp / "real" / "a", temp / "real" / "c"), fs::filesystem_error);

  write_bytes(temp / "new", "new");
  // replace_file overwrites an existing target, and the source name is gone afterwards.
  replace_file(temp / "new", temp / "real" / "b");
  EXPECT_EQ(read_bytes(temp / "real" / "b"), "new");
  EXPECT_FALSE(fs::exists(temp / "new"));
}

TEST(RenameNoReplace, PublishesWholeAndNeverReplacesAnything) {
  TempFolder temp;
  fs::create_directory(temp / "other");
  // occupy is null in the rows where the target starts absent, and only those rows expect the move
  // to succeed.
  struct Row {
    const char* name;
    bool folder_source;
    std::function<void(const fs::path&)> occupy;  // what is at the target first, if anything
  };
  const std::vector<Row> rows = {
      {"a folder onto nothing", true, nullptr},
      {"a file onto nothing", false, nullptr},
      // A plain rename would replace these two.
      {"a folder onto an empty folder", true, [](const fs::path& at) { fs::create_directory(at); }},
      {"a file onto a file", false, [](const fs::path& at) { write_bytes(at, "theirs"); }},
      {"a folder onto a folder with content", true,
       [](const fs::path& at) {
         fs::create_directory(at);
         write_bytes(at / "theirs", "theirs");
       }},
      {"a folder onto a file", true, [](const fs::path& at) { write_bytes(at, "theirs"); }},
      {"a folder onto a link to a folder", true,
       [&](const fs::path& at) { fs::create_directory_symlink(temp / "other", at); }},
      {"a file onto a dangling link", false,
       [](const fs::path& at) { fs::create_symlink("/nada/aqui", at); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path source = temp / "source";
    const fs::path target = temp / "target";
    // content is the file whose bytes are checked: inside the tree for a folder source, or the
    // source itself for a file source.
    const fs::path content = row.folder_source ? source / "sub" / "file" : source;
    if (row.folder_source) {
      fs::create_directories(source / "sub");
    }
    write_bytes(content, "mine");
    if (row.occupy) {
      row.occupy(target);
    }
    // The listing and the target's own type are snapshotted, without following a link, so a
    // refused move can be shown to have changed nothing.
    const std::set<std::string> before = entries(temp.path());
    const fs::file_type target_type = fs::symlink_status(target).type();

    // The code stays empty when the move succeeds. The error is caught here instead of using
    // EXPECT_THROW, so both kinds of row can check it.
    std::error_code code;
    try {
      rename_no_replace(source, target);
    } catch (const fs::filesystem_error& error) {
      code = error.code();
    }

    if (!row.occupy) {
      EXPECT_FALSE(code) << code.message();
      EXPECT_FALSE(fs::exists(source));
      EXPECT_EQ(read_bytes(row.folder_source ? target / "sub" / "file" : target), "mine");
    } else {
      EXPECT_EQ(code, std::errc::file_exists);
      EXPECT_EQ(entries(temp.path()), before);
      EXPECT_EQ(fs::symlink_status(target).type(), target_type);
      EXPECT_EQ(read_bytes(content), "mine");
    }
    // remove_all deletes a link and not what it points at, so temp/other survives between rows.
    // Clearing both paths keeps each row independent.
    fs::remove_all(target);
    fs::remove_all(source);
  }
}

TEST(FileLock, IsHeldExclusivelyUntilReleased) {
  TempFolder temp;
  const fs::path lock_file = temp / ".install.lock";
  {
    // The first acquisition creates the file with a single zero byte and mode 0600.
    std::optional<FileLock> first = FileLock::try_acquire(lock_file);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(read_bytes(lock_file), std::string(1, '\0'));
    EXPECT_EQ(permission_bits(lock_file), 0600u);
    // A second open of the same file in this process is refused at once.
    EXPECT_FALSE(FileLock::try_acquire(lock_file).has_value());

    // So is another process.
    const pid_t child = ::fork();
    // The child exits with 0 when it is refused and 1 when it got the lock. _exit skips the test
    // framework's exit handlers in the forked copy.
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::_exit(FileLock::try_acquire(lock_file).has_value() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "another process took a held lock";

    // Moving transfers ownership of the held lock, and destroying the moved-from optional must not
    // release it.
    std::optional<FileLock> moved = std::move(first);
    EXPECT_FALSE(FileLock::try_acquire(lock_file).has_value());
  }
  // Once both holders leave the scope the lock is free again, and releasing it left the content
  // unchanged.
  EXPECT_TRUE(FileLock::try_acquire(lock_file).has_value());
  EXPECT_EQ(read_bytes(lock_file), std::string(1, '\0'));
}

// The lock never rewrites existing content. A link at the lock path is an error, and the file it
// points to stays untouched.
TEST(FileLock, KeepsExistingContentAndRefusesALink) {
  TempFolder temp;
  write_bytes(temp / "used.lock", "AB");
  EXPECT_TRUE(FileLock::try_acquire(temp / "used.lock").has_value());
  EXPECT_EQ(read_bytes(temp / "used.lock"), "AB");

  write_bytes(temp / "target", "");
  fs::create_symlink(temp / "target", temp / "link.lock");
  EXPECT_THROW(FileLock::try_acquire(temp / "link.lock"), fs::filesystem_error);
  EXPECT_EQ(read_bytes(temp / "target"), "");
}

}  // namespace
}  // namespace kestrun_unified::platform
