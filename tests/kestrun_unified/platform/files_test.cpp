// The portable part of the file-system facility: paths from UTF-8 text and back, and path
// equality as the platform's file system sees it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "kestrun_unified/platform/files.h"
#include "kestrun_unified/platform/os.h"

namespace kestrun_unified::platform {
namespace {

namespace fs = std::filesystem;

TEST(Utf8Paths, KeepEveryCharacterBothWays) {
  const struct {
    std::string text;
    fs::path last;  // the last component, made from UTF-8 by the compiler
  } rows[] = {
      {"joão/Usuário Ção/bot.exe", fs::path(u8"bot.exe")},
      {"a b/Ção.txt", fs::path(u8"Ção.txt")},
      {"\xE2\x97\x8F/\xF0\x9F\x98\x80.txt", fs::path(u8"\u25CF/\U0001F600.txt").filename()},
      {"", fs::path()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    const fs::path path = path_from_utf8(row.text);
    EXPECT_EQ(utf8_from_path(path), row.text);
    EXPECT_TRUE(path.filename() == row.last);
  }
}

TEST(SamePath, ComparesAsThePlatformsFileSystemDoes) {
  const struct {
    const char* a;
    const char* b;
    bool on_posix;
    bool on_windows;
  } rows[] = {
      {"root/apps/corvane", "root/apps/corvane", true, true},
      {"root/Apps/Corvane", "root/apps/corvane", false, true},
      {"root/apps/corvane", "root\\apps\\corvane", false, true},
      {"root/Usuário Ção/x", "root/USUÁRIO çÃO/x", false, true},
      {"root/straße", "root/STRASSE", false, true},
      {"root/apps/corvane", "root/apps/duskmoor", false, false},
      {"root/apps", "root/apps/corvane", false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.a) + " | " + row.b);
    const bool expected = IS_WINDOWS ? row.on_windows : row.on_posix;
    EXPECT_EQ(same_path(path_from_utf8(row.a), path_from_utf8(row.b)), expected);
    EXPECT_EQ(same_path(path_from_utf8(row.b), path_from_utf8(row.a)), expected);
  }
}

}  // namespace
}  // namespace kestrun_unified::platform
