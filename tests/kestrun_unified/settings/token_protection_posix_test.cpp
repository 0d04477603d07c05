// Sealing where there is no Windows: every call fails with the system's sentence, in both
// directions, once the token itself has passed.
#include <gtest/gtest.h>

#include "kestrun_unified/settings/token_protection.h"
#include "settings_test_support.h"

namespace kestrun_unified::settings {
namespace {

using testing::launcher_error_of;

TEST(Dpapi, NeedsWindowsInBothDirections) {
  EXPECT_EQ(launcher_error_of([] { _dpapi("x"); }),
            "A sessão persistente protegida exige Windows.");
  EXPECT_EQ(launcher_error_of([] { _dpapi("x", true); }),
            "A sessão persistente protegida exige Windows.");
}

TEST(ProtectToken, NeedsWindowsForAValidToken) {
  EXPECT_EQ(launcher_error_of([] { _protect_token("valid-token"); }),
            "A sessão persistente protegida exige Windows.");
}

}  // namespace
}  // namespace kestrun_unified::settings
