// Permissions of unpacked files on POSIX systems.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "kestrun_unified/install/archive.h"
#include "kestrun_unified/platform/sha256.h"
#include "tests/kestrun_unified/install/zip_fixture.h"

namespace kestrun_unified::install {
namespace {

namespace fs = std::filesystem;

using testing::FixtureArchive;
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

TEST(Sha256File, DoesNotFollowAFinalLink) {
  testing::TempFolder folder;
  testing::write_bytes(folder / "real.bin", "content");
  fs::create_symlink(folder / "real.bin", folder / "link.bin");
  EXPECT_THROW(platform::sha256_file(folder / "link.bin"), fs::filesystem_error);
  EXPECT_EQ(platform::sha256_file(folder / "real.bin"), platform::sha256_hex("content"));
}

}  // namespace
}  // namespace kestrun_unified::install
