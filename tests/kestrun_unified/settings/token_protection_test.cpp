// Sealing of the session token: the strict Base64 codec, the order of the checks, and that
// nothing refused ever reaches the Data Protection facility.
#include "kestrun_unified/settings/token_protection.h"

#include <gtest/gtest.h>

#include "kestrun_unified/settings/base64.h"
#include "settings_test_support.h"

namespace kestrun_unified::settings {
namespace {

using testing::FakeProtection;
using testing::launcher_error_of;

// The refusal text that every invalid token must raise, whichever Data Protection facility is
// given; it is compared in full against the LauncherError text.
constexpr std::string_view TOKEN_INVALID = "Sessão inválida. Entre novamente.";

// Repeats a UTF-8 character.
std::string repeat(std::string_view character, std::size_t count) {
  // Appends `character` `count` times, so repeat("é", 8192) is 8192 characters but 16384 bytes;
  // this lets the limits below be checked in characters rather than in bytes.
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    out += character;
  }
  return out;
}

// Each row is checked both ways: encoding must give exactly the text, and strict decoding must
// give back exactly the bytes. The last two rows exercise '/' and '+' of the standard alphabet.
TEST(Base64, EncodesTheStandardVectors) {
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xFF\xFE\xFD", "//79"},
      {"\xFB\xEF", "++8="},
  };
  for (const auto& [bytes, text] : rows) {
    SCOPED_TRACE(text);
    EXPECT_EQ(base64_encode(bytes), text);
    EXPECT_EQ(base64_decode_strict(text), std::string(bytes));
  }
}

// Suffixes of the 256 byte values at lengths 0, 37, 74, 111, 148, 185 and 222. Their remainders
// modulo 3 are 0, 1, 2, 0, 1, 2, 0, so each padding case is round-tripped, and each non-empty
// suffix ends at byte 255.
TEST(Base64, RoundTripsEveryByteValue) {
  std::string all;
  for (int i = 0; i < 256; ++i) {
    all.push_back(static_cast<char>(i));
  }
  for (std::size_t length = 0; length <= all.size(); length += 37) {
    SCOPED_TRACE(length);
    const std::string bytes = all.substr(all.size() - length);
    EXPECT_EQ(base64_decode_strict(base64_encode(bytes)), bytes);
  }
}

// Each is refused by the decoder; as a sealed token each opens to the empty string without
// a call to the system.
const struct {
  const char* name;
  std::string_view text;
} MALFORMED[] = {
    {"trailing line break", "Zm9vYmFy\n"},
    {"trailing CR LF", "Zm9vYmFy\r\n"},
    {"line break inside", "Zm9v\nYmFy"},
    {"inner space", "Zm9v YmFy"},
    {"leading space", " Zm9vYmFy"},
    {"tab", "Zm9v\tYmFy"},
    {"missing padding", "Zm9vYg"},
    {"one pad missing", "Zm9vYg="},
    {"lone character", "Zm9vY"},
    {"data after padding", "Zg==Zm9v"},
    {"padding after padding", "Zg==Zg=="},
    {"padding inside", "Zg=vYmFy"},
    {"too much padding", "Z==="},
    {"only padding", "===="},
    {"url-safe minus", "Zm9-YmFy"},
    {"url-safe underscore", "Zm9_YmFy"},
    {"dot", "Zm9.YmFy"},
    {"non-ascii", "Zm9vYé="},
    {"zero byte", std::string_view("Zm9v\0mFy", 8)},
    {"stray bits before two pads", "Zh=="},
    {"stray bits before one pad", "Zm9="},
};

// Every row must give nullopt rather than a partial decode. The last two rows have the right
// length and padding, but the character before the padding carries bits that a canonical encoding
// leaves at zero.
TEST(Base64, TheDecoderRefusesAnythingButTheCanonicalForm) {
  for (const auto& row : MALFORMED) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(base64_decode_strict(row.text), std::nullopt);
  }
}

// The second argument of _dpapi chooses the direction: false seals and true opens.
TEST(Dpapi, PassesTheFixedEntropyAndDescriptionBothWays) {
  const FakeProtection protection;
  const std::string sealed = _dpapi("dados", false, protection);
  EXPECT_EQ(protection.last_entropy, TOKEN_ENTROPY);
  EXPECT_EQ(protection.last_entropy.size(), 21u);
  EXPECT_EQ(protection.last_description, "Kestrun Suite");
  // Cleared so that the next check proves the opening call also passed the fixed entropy, and is
  // not a value left over from sealing.
  protection.last_entropy.clear();
  EXPECT_EQ(_dpapi(sealed, true, protection), "dados");
  EXPECT_EQ(protection.last_entropy, TOKEN_ENTROPY);
  EXPECT_EQ(protection.protect_calls, 1);
  EXPECT_EQ(protection.unprotect_calls, 1);
}

// Where the system cannot seal, and where it can: token_protection_posix_test.cpp and
// token_protection_win_test.cpp.

TEST(ProtectToken, RoundTripsATokenOutsideAscii) {
  const FakeProtection protection;
  const std::string token = "sessão-Ωμέγα-🔑-" + std::string(40, 'x');
  // The sealed text must equal the Base64 of the fake's marked, flipped bytes, so _protect_token
  // adds nothing around the facility's output.
  const std::string sealed = _protect_token(token, protection);
  EXPECT_EQ(sealed, base64_encode(FakeProtection::sealed_bytes(token)));
  EXPECT_EQ(_unprotect_token(json::Value(sealed), protection), token);
}

TEST(ProtectToken, RefusesAnInvalidTokenBeforeAskingTheSystem) {
  const std::string rows[] = {
      "",
      "inner space",
      "tab\there",
      "line\n",
      std::string("zero\0byte", 9),
      "del\x7F",
      "\xC3",  // cut UTF-8
      std::string(8193, 'a'),
      repeat("é", 8193),
  };
  const FakeProtection protection;
  for (const std::string& token : rows) {
    SCOPED_TRACE(token.substr(0, 20));
    EXPECT_EQ(launcher_error_of([&] { _protect_token(token, protection); }), TOKEN_INVALID);
    // With the system's facility the token's own error still comes first.
    EXPECT_EQ(launcher_error_of([&] { _protect_token(token); }), TOKEN_INVALID);
  }
  // No invalid row reached the facility: validation throws before protect is called.
  EXPECT_EQ(protection.protect_calls, 0);
  // The limit is 8192 characters inclusive: 8192 ASCII bytes and 8192 two-byte characters (16384
  // bytes) are both accepted, while 8193 of either was refused above.
  EXPECT_NO_THROW(_protect_token(std::string(8192, 'a'), protection));
  EXPECT_NO_THROW(_protect_token(repeat("é", 8192), protection));
  EXPECT_EQ(protection.protect_calls, 2);
}

// Strict decoding comes before the facility: every MALFORMED text yields the empty string, and
// unprotect is never called.
TEST(UnprotectToken, NeverReachesTheSystemForMalformedText) {
  const FakeProtection protection;
  for (const auto& row : MALFORMED) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(_unprotect_token(json::Value(std::string(row.text)), protection), "");
  }
  EXPECT_EQ(protection.unprotect_calls, 0);
}

// Only a JSON string is opened; even an array holding a correctly sealed string gives the empty
// string without a call.
TEST(UnprotectToken, OpensNothingThatIsNotAString) {
  const json::Value rows[] = {
      json::Value(),
      json::Value(true),
      json::Value(false),
      json::Value(12),
      json::Value(1.5),
      json::Value(json::Object()),
      json::Value(json::Array{json::Value(base64_encode(FakeProtection::sealed_bytes("t")))}),
  };
  const FakeProtection protection;
  for (const json::Value& value : rows) {
    SCOPED_TRACE(static_cast<int>(value.type()));
    EXPECT_EQ(_unprotect_token(value, protection), "");
  }
  EXPECT_EQ(protection.unprotect_calls, 0);
}

TEST(UnprotectToken, OpensAtMostTheLimitOfCharacters) {
  // 6143 four-byte characters seal to 4 + 24572 bytes, exactly 32,768 Base64 characters.
  const std::string at_limit = repeat("😀", 6143);
  const std::string sealed = base64_encode(FakeProtection::sealed_bytes(at_limit));
  ASSERT_EQ(sealed.size(), MAX_SEALED_TOKEN);
  const FakeProtection protection;
  EXPECT_EQ(_unprotect_token(json::Value(sealed), protection), at_limit);
  // At exactly MAX_SEALED_TOKEN characters the text is decoded and opened.
  EXPECT_EQ(protection.unprotect_calls, 1);

  // One more character: well-formed Base64 of 32,772 characters, never decoded.
  const std::string longer = base64_encode(FakeProtection::sealed_bytes(at_limit + "abc"));
  ASSERT_EQ(longer.size(), MAX_SEALED_TOKEN + 4);
  EXPECT_EQ(_unprotect_token(json::Value(longer), protection), "");
  // One character past the limit, and not a multiple of four either. Both over-long texts are
  // refused before decoding, so the call count stays at one.
  EXPECT_EQ(_unprotect_token(json::Value(sealed + "A"), protection), "");
  EXPECT_EQ(protection.unprotect_calls, 1);
}

TEST(UnprotectToken, GivesTheEmptyStringForWhatDoesNotOpenToAToken) {
  const FakeProtection protection;
  FakeProtection other_entropy;
  other_entropy.sealing_entropy = "another-entropy-value";
  const std::string good = base64_encode(FakeProtection::sealed_bytes("token-1"));
  const struct {
    const char* name;
    std::string sealed;
  } rows[] = {
      {"empty string", ""},
      {"sealed by someone else", base64_encode("not sealed by this user")},
      {"opens to invalid UTF-8", base64_encode(FakeProtection::sealed_bytes("tok\xFF"))},
      {"opens to a token with a space", base64_encode(FakeProtection::sealed_bytes("to ken"))},
      {"opens to nothing", base64_encode(FakeProtection::sealed_bytes(""))},
      {"opens to a token too long",
       base64_encode(FakeProtection::sealed_bytes(std::string(8193, 't')))},
  };
  // Text without the fake's marker is refused by the facility. The other rows open to bytes that
  // break the token's own rules, so what is opened is validated as a token as well.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(_unprotect_token(json::Value(row.sealed), protection), "");
  }
  EXPECT_EQ(_unprotect_token(json::Value(good), protection), "token-1");
  // Other entropy: the system refuses, silently.
  EXPECT_EQ(_unprotect_token(json::Value(good), other_entropy), "");
  // One call: the text reached the facility, which threw on the entropy mismatch, and that refusal
  // became the empty string.
  EXPECT_EQ(other_entropy.unprotect_calls, 1);
  // Nor does the system open what it never sealed.
  EXPECT_EQ(_unprotect_token(json::Value(good)), "");
}

}  // namespace
}  // namespace kestrun_unified::settings
