// What only POSIX shows of the atomic writer: the file it leaves is readable and writable by
// its owner alone.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "kestrun_unified/settings/safe_json.h"
#include "settings_test_support.h"

namespace kestrun_unified::settings {
namespace {

TEST(AtomicJsonPermissions, TheWrittenFileIsTheOwnersAlone) {
  testing::TempFolder temp;
  const std::filesystem::path target = temp / "nested" / "settings.json";
  _atomic_json(target, json::Value(json::Object()));
  struct stat info {};
  ASSERT_EQ(::lstat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

}  // namespace
}  // namespace kestrun_unified::settings
