// The settings store with the system's sealing on Windows: a save with the session
// remembered succeeds, and the token is on disk only sealed for this user, never in clear.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "kestrun_unified/settings/base64.h"
#include "kestrun_unified/settings/safe_json.h"
#include "kestrun_unified/settings/settings_store.h"
#include "settings_test_support.h"

namespace kestrun_unified::settings {
namespace {

namespace fs = std::filesystem;
using testing::entries;
using testing::FakeProtection;
using testing::read_bytes;
using testing::TempFolder;

TEST(SystemStore, ARememberedTokenIsStoredSealedByTheSystem) {
  const TempFolder temp;
  const fs::path local_root = temp / "Local";
  const SettingsStore system_store(local_root);
  const std::string token = "tok-sessão-Ωμέγα-1";

  ASSERT_NO_THROW(system_store.save_settings(" ana@exemplo.com ", token, "nexus-2", true));

  EXPECT_EQ(entries(system_store.user_root()), (std::set<std::string>{"settings.json"}));
  const std::string bytes = read_bytes(system_store.settings_file());
  EXPECT_EQ(bytes.find("tok-sess"), std::string::npos) << "the token is in the file in clear";
  const json::Object written = _read_json(system_store.settings_file());
  const json::Value* stored = written.find("access_token_protected");
  ASSERT_NE(stored, nullptr);
  const std::optional<std::string> sealed = base64_decode_strict(stored->as_string());
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->find("tok-sess"), std::string::npos) << "the token is in the sealed bytes";

  const unified_launcher::Settings loaded = system_store.load_settings();
  EXPECT_EQ(loaded.email, "ana@exemplo.com");
  EXPECT_EQ(loaded.server, "nexus-2");
  EXPECT_EQ(loaded.remember, std::optional<bool>(true));
  EXPECT_EQ(loaded.access_token, token);

  // Sealed by the system: another facility opens nothing of it.
  const FakeProtection other;
  const SettingsStore other_store(local_root, platform::native_file_ops(), other);
  EXPECT_EQ(other_store.load_settings().access_token, "");
}

}  // namespace
}  // namespace kestrun_unified::settings
