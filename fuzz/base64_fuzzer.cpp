// The strict Base64 codec of the sealed session token. Every input is read twice: as text,
// a strict decode succeeds exactly for the canonical encoding of some bytes (OpenSSL's encoder
// is the second opinion), and encoding what it decoded gives the input back exactly; as
// bytes, encoding and then decoding gives them back.
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "kestrun_unified/settings/base64.h"

namespace {

using kestrun_unified::settings::base64_decode_strict;
using kestrun_unified::settings::base64_encode;

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') {
    return c - 'A';
  }
  if (c >= 'a' && c <= 'z') {
    return c - 'a' + 26;
  }
  if (c >= '0' && c <= '9') {
    return c - '0' + 52;
  }
  return c == '+' ? 62 : c == '/' ? 63 : -1;
}

// Whether `text` is what a standard encoder writes for some bytes: alphabet characters with
// at most two "=" at the very end, whose bits, encoded again by OpenSSL, give `text` back.
bool is_canonical(std::string_view text) {
  if (text.size() % 4 != 0) {
    return false;
  }
  std::size_t padding = 0;
  while (padding < 3 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
    ++padding;
  }
  if (padding > 2) {
    return false;
  }
  std::vector<unsigned char> bytes;
  std::uint32_t bits = 0;
  int held = 0;
  for (std::size_t i = 0; i + padding < text.size(); ++i) {
    const int value = sextet(text[i]);
    if (value < 0) {
      return false;
    }
    bits = (bits << 6 | static_cast<std::uint32_t>(value)) & 0xFFFF;
    held += 6;
    if (held >= 8) {
      held -= 8;
      bytes.push_back(static_cast<unsigned char>(bits >> held));
    }
  }
  std::vector<unsigned char> again(text.size() + 1);
  const int written = EVP_EncodeBlock(again.data(), bytes.data(), static_cast<int>(bytes.size()));
  return std::string_view(reinterpret_cast<const char*>(again.data()),
                          static_cast<std::size_t>(written)) == text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const std::optional<std::string> decoded = base64_decode_strict(input);
  FUZZ_CHECK(decoded.has_value() == is_canonical(input));
  if (decoded) {
    FUZZ_CHECK(base64_encode(*decoded) == input);
  }

  const std::string encoded = base64_encode(input);
  FUZZ_CHECK(encoded.size() == (input.size() + 2) / 3 * 4);
  FUZZ_CHECK(is_canonical(encoded));
  const std::optional<std::string> back = base64_decode_strict(encoded);
  FUZZ_CHECK(back.has_value() && *back == input);
  return 0;
}
