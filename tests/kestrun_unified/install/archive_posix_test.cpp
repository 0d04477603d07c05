// Permissions of unpacked files, and writes that fail, on POSIX systems.
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <gtest/gtest.h>

#include "kestrun_unified/install/archive.h"
#include "kestrun_unified/platform/sha256.h"
#include "tests/kestrun_unified/install/zip_fixture.h"

namespace kestrun_unified::install {
namespace {

namespace fs = std::filesystem;

using testing::deflated;
using testing::FixtureArchive;
using testing::FixtureEntry;
using testing::stored;

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode;
}

TEST(ArchivePermissions, OnlyTheProductsExecutablesGetTheOwnersExecuteBit) {
  testing::TempFolder folder;
  FixtureArchive archive;
  // The archive asks for set-user-id and execute bits everywhere; none of them is applied.
  archive.entries = {stored("bin/bot.exe", "MZ", 0104777u << 16),
                     stored("client/game.exe", "MZ", 0100777u << 16),
                     stored("tools/other.exe", "MZ", 0100777u << 16),
                     stored("readme.txt", "text", 0100777u << 16)};
  const fs::path target = folder / "out";
  fs::create_directory(target);
  archive.write(folder / "x.zip");
  _extract(folder / "x.zip", target, testing::product("bin/bot.exe", "client/game.exe"));

  const mode_t umask_now = ::umask(0);
  ::umask(umask_now);
  for (const char* path : {"bin/bot.exe", "client/game.exe"}) {
    SCOPED_TRACE(path);
    const mode_t mode = mode_of(target / path);
    EXPECT_NE(mode & S_IXUSR, 0u);
    EXPECT_EQ(mode & (S_ISUID | S_ISGID | S_IXGRP | S_IXOTH), 0u);
  }
  for (const char* path : {"tools/other.exe", "readme.txt"}) {
    SCOPED_TRACE(path);
    const mode_t mode = mode_of(target / path);
    EXPECT_EQ(mode & (S_IXUSR | S_IXGRP | S_IXOTH | S_ISUID), 0u);
    EXPECT_EQ(mode & 0777, 0666 & ~umask_now);
  }
}

// Files of this process may grow to `bytes` and no further: a write past it fails with EFBIG
// (SIGXFSZ ignored) while the object lives.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &before_);
    previous_ = std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{bytes, before_.rlim_max};
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &before_);
    std::signal(SIGXFSZ, previous_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit before_{};
  void (*previous_)(int) = nullptr;
};

// A write that fails comes before whatever the later blocks of the same entry would show,
// whether the entry is written by the thread that inflates it or beside it.
TEST(ArchiveWrites, AFailedWriteComesBeforeTheLaterBlocksOfItsEntry) {
  constexpr std::uint64_t MIB = 1048576;
  // Stored data come in blocks of exactly the room asked for (at most 256 KiB, and one byte
  // beyond the declared size), so a limit can fall into the block before the excess.
  struct Row {
    std::string label;
    bool deflate;
    std::uint64_t content;
    std::uint64_t declared;
    rlim_t limit;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"large entry, write fails in the block before the excess", false, 2 * MIB, MIB + 1,
       MIB - 100, "Pacote ZIP inválido ou corrompido."},
      {"large entry, room enough: the excess", false, 2 * MIB, MIB + 1, 8 * MIB,
       "Arquivo expandido excedeu o tamanho informado."},
      {"large deflated entry of the declared size, write fails", true, 3 * MIB, 3 * MIB, 2 * MIB,
       "Pacote ZIP inválido ou corrompido."},
      {"small entry, write fails in the block before the excess", false, MIB, 600000, 500000,
       "Pacote ZIP inválido ou corrompido."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    testing::TempFolder folder;
    FixtureArchive archive;
    // Letters that deflate only about twofold, within the ratio limit.
    std::string content(row.content, '\0');
    std::uint32_t state = 1;
    for (char& c : content) {
      state = state * 1664525u + 1013904223u;
      c = static_cast<char>('a' + (state >> 24) % 26);
    }
    FixtureEntry data = row.deflate ? deflated("data.bin", content) : stored("data.bin", content);
    data.uncompressed_size = row.declared;
    archive.entries = {stored("bot.exe", "MZ"), data};
    archive.write(folder / "x.zip");
    const fs::path target = folder / "out";
    fs::create_directory(target);
    std::string outcome;
    {
      const FileSizeLimit limit(row.limit);
      try {
        _extract(folder / "x.zip", target, testing::product("bot.exe"));
      } catch (const LauncherError& error) {
        outcome = error.what();
      }
    }
    EXPECT_EQ(outcome, row.expected);
    EXPECT_EQ(testing::read_bytes(target / "bot.exe"), "MZ");
  }
}

TEST(Sha256File, DoesNotFollowAFinalLink) {
  testing::TempFolder folder;
  testing::write_bytes(folder / "real.bin", "content");
  fs::create_symlink(folder / "real.bin", folder / "link.bin");
  EXPECT_THROW(platform::sha256_file(folder / "link.bin"), fs::filesystem_error);
  EXPECT_EQ(platform::sha256_file(folder / "real.bin"), platform::sha256_hex("content"));
}

}  // namespace
}  // namespace kestrun_unified::install
