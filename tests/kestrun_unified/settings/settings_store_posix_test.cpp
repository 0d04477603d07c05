// The settings store with the system's sealing where sealing needs Windows: a save with the
// session remembered is refused and writes nothing.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "kestrun_unified/platform/dpapi.h"
#include "kestrun_unified/settings/settings_store.h"
#include "settings_test_support.h"

namespace kestrun_unified::settings {
namespace {

namespace fs = std::filesystem;
using testing::entries;
using testing::launcher_error_of;
using testing::read_bytes;
using testing::TempFolder;
using testing::write_bytes;

TEST(SystemStore, ASaveThatNeedsWindowsWritesNothing) {
  const TempFolder temp;
  const fs::path local_root = temp / "Local";
  const SettingsStore system_store(local_root);
  const std::string before = R"({"email": "old@exemplo.com", "server": "nexus-2"})";
  write_bytes(system_store.settings_file(), before);

  EXPECT_EQ(launcher_error_of([&] { system_store.save_settings("a@b.c", "tok", "nexus-2", true); }),
            platform::PROTECTION_NEEDS_WINDOWS);
  EXPECT_EQ(read_bytes(system_store.settings_file()), before);
  EXPECT_EQ(entries(system_store.user_root()), (std::set<std::string>{"settings.json"}));

  // Refused before anything is created.
  fs::remove_all(local_root);
  EXPECT_EQ(launcher_error_of([&] { system_store.save_settings("a@b.c", "tok", "nexus-2", true); }),
            platform::PROTECTION_NEEDS_WINDOWS);
  EXPECT_FALSE(fs::exists(local_root));
}

}  // namespace
}  // namespace kestrun_unified::settings
