// The ZIP reader against Info-ZIP's own programs (zip and unzip), which only the POSIX test
// machines have.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "kestrun_unified/install/zip_reader.h"
#include "tests/kestrun_unified/install/zip_fixture.h"
#include "tests/kestrun_unified/install/zip_reader_fixture.h"

namespace kestrun_unified::install {
namespace {

namespace fs = std::filesystem;

using testing::deflated;
using testing::FixtureArchive;
using testing::folder;
using testing::sample_text;
using testing::stored;
using testing::ZipReaderTest;

TEST_F(ZipReaderTest, ReadsArchivesMadeByInfoZip) {
  const fs::path tree = folder_ / "tree";
  fs::create_directories(tree / "data" / "deep");
  testing::write_bytes(tree / "bot.exe", sample_text(300000, 1));
  testing::write_bytes(tree / "data" / "deep" / "notes.txt", "short");
  testing::write_bytes(tree / "data" / "empty.bin", "");
  std::string noise(70000, '\0');
  std::mt19937 random(3);
  for (char& c : noise) {
    c = static_cast<char>(random());
  }
  testing::write_bytes(tree / "data" / "noise.bin", noise);  // stored: deflate does not help
  const fs::path zip_path = folder_ / "made.zip";
  const std::string command =
      "cd '" + tree.string() + "' && zip -q -r '" + zip_path.string() + "' bot.exe data";
  ASSERT_EQ(std::system(command.c_str()), 0);

  ZipReader reader(zip_path, 100);
  std::vector<std::string> names;
  for (const ZipEntry& entry : entries(reader)) {
    names.push_back(entry.name);
    if (!entry.name.ends_with('/')) {
      EXPECT_EQ(read_all(reader, entry, 65536), testing::read_bytes(tree / entry.name))
          << entry.name;
    }
  }
  // Info-ZIP lists a folder's files in the order the file system returns them.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names,
            (std::vector<std::string>{"bot.exe", "data/", "data/deep/", "data/deep/notes.txt",
                                      "data/empty.bin", "data/noise.bin"}));
}

TEST_F(ZipReaderTest, FixtureArchivesPassInfoZipsOwnTest) {
  // Guards the fixture builder itself: what it writes for a sound archive is a sound archive.
  FixtureArchive archive;
  archive.zip64_end = true;
  archive.entries = {folder("d/", testing::UNIX_FOLDER), deflated("d/t.txt", sample_text(9000)),
                     stored("s.bin", "abc")};
  archive.entries[1].zip64 = true;
  const fs::path path = write(archive);
  const std::string command = "unzip -tqq '" + path.string() + "' >/dev/null 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0);
}

}  // namespace
}  // namespace kestrun_unified::install
