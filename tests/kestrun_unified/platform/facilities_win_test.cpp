// The smaller Windows facilities on the real system: sealing with DPAPI, thread names kept
// whole, the environment and the user's folders read in UTF-16, BCrypt's random bytes.
#include <windows.h>

#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "kestrun_unified/platform/dpapi.h"
#include "kestrun_unified/platform/environment.h"
#include "kestrun_unified/platform/files.h"
#include "kestrun_unified/platform/thread_name.h"
#include "kestrun_unified/platform/user_folders.h"
#include "kestrun_unified/platform/win32_util.h"
#include "tests/support/wine.h"
#include "unified_launcher/core_contract.h"

namespace kestrun_unified::platform {
namespace {

// TOKEN holds non-ASCII bytes, so sealing is checked on UTF-8 text. ENTROPY must be given again to
// open what was sealed with it.
constexpr std::string_view TOKEN = "token-de-sess\xC3\xA3o-0123456789";
constexpr std::string_view ENTROPY = "kestrun-launcher-v1.7";

// Sets a variable of this process for one case and puts the old value back afterwards.
class ScopedVariable {
 public:
  // Keeps the old value only when GetEnvironmentVariableW returns a length above zero. Otherwise
  // old_ stays empty and the destructor deletes the variable by passing null to
  // SetEnvironmentVariableW.
  ScopedVariable(const wchar_t* name, const std::wstring& value) : name_(name) {
    wchar_t old[32768];
    const DWORD length = GetEnvironmentVariableW(name, old, 32768);
    if (length > 0) {
      old_ = std::wstring(old, length);
    }
    SetEnvironmentVariableW(name, value.c_str());
  }
  // Copying is deleted, so only one object puts the old value back.
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;
  ~ScopedVariable() { SetEnvironmentVariableW(name_, old_ ? old_->c_str() : nullptr); }

 private:
  const wchar_t* name_;
  std::optional<std::wstring> old_;
};

// The sealed bytes must be longer than the token and must not contain it in the clear. Opening
// must fail with the message PROTECTION_REFUSED for a different entropy, for empty entropy, and
// for bytes that were never sealed.
TEST(Win32DataProtection, SealsForThisUserAndOpensOnlyWithTheSameEntropy) {
  const DataProtection& protection = system_data_protection();
  const std::string sealed = protection.protect(TOKEN, ENTROPY, "Kestrun Suite");
  EXPECT_GT(sealed.size(), TOKEN.size());
  EXPECT_EQ(sealed.find(TOKEN), std::string::npos) << "the token is in the sealed bytes";
  EXPECT_EQ(protection.unprotect(sealed, ENTROPY), TOKEN);

  // Gives the LauncherError's message, or "<opened>" when unprotect succeeds, so an unexpected
  // success shows up in the comparison with PROTECTION_REFUSED.
  const auto refusal = [&](std::string_view data, std::string_view entropy) {
    try {
      protection.unprotect(data, entropy);
    } catch (const unified_launcher::LauncherError& error) {
      return std::string(error.what());
    }
    return std::string("<opened>");
  };
  EXPECT_EQ(refusal(sealed, "another entropy"), PROTECTION_REFUSED);
  EXPECT_EQ(refusal(sealed, ""), PROTECTION_REFUSED);
  EXPECT_EQ(refusal("not sealed", ENTROPY), PROTECTION_REFUSED);
}

TEST(Win32DataProtection, RefusesSealedBytesThatWereChanged) {
  if (kestrun_testing::running_under_wine()) {
    GTEST_SKIP() << "Wine's CryptUnprotectData does not check the sealed bytes' integrity";
  }
  const DataProtection& protection = system_data_protection();
  std::string sealed = protection.protect(TOKEN, ENTROPY, "Kestrun Suite");
  // Flipping the lowest bit of the eighth byte from the end changes the content but not the
  // length, so only an integrity check can notice it.
  sealed[sealed.size() - 8] = static_cast<char>(sealed[sealed.size() - 8] ^ 0x01);
  try {
    protection.unprotect(sealed, ENTROPY);
    ADD_FAILURE() << "opened";
  } catch (const unified_launcher::LauncherError& error) {
    EXPECT_EQ(std::string(error.what()), PROTECTION_REFUSED);
  }
}

// The name is set and read on a fresh thread, so the test thread keeps its own name. The long name
// with multi-byte UTF-8 must come back byte for byte.
TEST(Win32ThreadName, KeepsTheWholeName) {
  const std::string name = "kestrun-open-servidor-de-teste-\xC3\xA7\xC3\xA3o-longo";
  std::string seen;
  std::thread([&] {
    set_current_thread_name(name);
    seen = current_thread_name();
  }).join();
  EXPECT_EQ(seen, name);
}

// current_environment must give wide values back as UTF-8. It must leave out every entry whose
// name is empty or begins with '='.
TEST(Win32Environment, ListsVariablesInUtf8WithoutThePerDriveEntries) {
  const ScopedVariable variable(L"KESTRUN_TEST_VALUE", L"jo\u00e3o \U0001F600");
  bool found = false;
  for (const auto& [name, value] : current_environment()) {
    EXPECT_FALSE(name.empty());
    EXPECT_NE(name.front(), '=') << name;
    if (name == "KESTRUN_TEST_VALUE") {
      found = true;
      EXPECT_EQ(value, "jo\xC3\xA3o \xF0\x9F\x98\x80");
    }
  }
  EXPECT_TRUE(found);
}

// environment_path and home_folder must read the wide variables, so the non-ASCII letter survives
// into the path. A variable set to empty, and one never set, both give nullopt.
TEST(Win32UserFolders, ReadTheWideEnvironment) {
  const std::wstring local = L"C:\\users\\jo\u00e3o\\AppData\\Local";
  const ScopedVariable localappdata(L"LOCALAPPDATA", local);
  const ScopedVariable profile(L"USERPROFILE", L"C:\\users\\jo\u00e3o");
  EXPECT_EQ(environment_path("LOCALAPPDATA"), std::filesystem::path(local));
  EXPECT_EQ(home_folder(), std::filesystem::path(L"C:\\users\\jo\u00e3o"));
  const ScopedVariable empty(L"KESTRUN_TEST_EMPTY", L"");
  EXPECT_EQ(environment_path("KESTRUN_TEST_EMPTY"), std::nullopt);
  EXPECT_EQ(environment_path("KESTRUN_TEST_NEVER_SET"), std::nullopt);
}

// Each of the 200 names must have RANDOM_NAME_LENGTH characters, all from RANDOM_NAME_ALPHABET. A
// single repeat would leave fewer than 200 in the set.
TEST(Win32Random, NamesComeFromTheAlphabetAndDiffer) {
  std::set<std::string> names;
  for (int i = 0; i < 200; ++i) {
    const std::string name = random_name();
    ASSERT_EQ(name.size(), RANDOM_NAME_LENGTH);
    EXPECT_EQ(name.find_first_not_of(RANDOM_NAME_ALPHABET), std::string::npos) << name;
    names.insert(name);
  }
  EXPECT_EQ(names.size(), 200u);
}

}  // namespace
}  // namespace kestrun_unified::platform
