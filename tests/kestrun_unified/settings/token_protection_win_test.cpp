// Sealing on Windows with the system's Data Protection: the token sealed for this user with
// the fixed entropy, opened again only with it, and never kept in clear.
#include <gtest/gtest.h>

#include <string>

#include "kestrun_unified/platform/dpapi.h"
#include "kestrun_unified/settings/base64.h"
#include "kestrun_unified/settings/token_protection.h"
#include "settings_test_support.h"

namespace kestrun_unified::settings {
namespace {

using testing::launcher_error_of;

TEST(Dpapi, SealsAndOpensWithTheSystemInBothDirections) {
  const std::string data = "dados da sessão";
  const std::string sealed = _dpapi(data);
  EXPECT_NE(sealed, data);
  EXPECT_EQ(sealed.find(data), std::string::npos) << "the data is in the sealed bytes";
  EXPECT_EQ(_dpapi(sealed, true), data);
  // Sealed with the fixed entropy: without it the system refuses to open.
  EXPECT_EQ(launcher_error_of(
                [&] { platform::system_data_protection().unprotect(sealed, "other entropy"); }),
            platform::PROTECTION_REFUSED);
  EXPECT_EQ(launcher_error_of([] { _dpapi("not sealed at all", true); }),
            platform::PROTECTION_REFUSED);
}

TEST(ProtectToken, SealsAValidTokenForThisUser) {
  const std::string token = "valid-token-Ωμέγα";
  const std::string sealed = _protect_token(token);
  const std::optional<std::string> bytes = base64_decode_strict(sealed);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->find(token), std::string::npos) << "the token is in the sealed bytes";
  EXPECT_EQ(sealed.find(token), std::string::npos);
  EXPECT_EQ(_unprotect_token(json::Value(sealed)), token);
  // Only the system's facility with the same entropy opens it.
  EXPECT_EQ(_unprotect_token(json::Value(sealed), testing::FakeProtection()), "");
}

}  // namespace
}  // namespace kestrun_unified::settings
