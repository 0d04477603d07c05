// SHA-256 digests held as their 32 bytes (half the memory of their text, for the inventories
// of large packages) and their lower-case hexadecimal text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "kestrun_unified/platform/sha256.h"

namespace kestrun_unified::install {

using Digest = platform::Sha256Digest;
using platform::write_hex;

// Characters of a digest's text.
inline constexpr std::size_t DIGEST_TEXT_SIZE = 64;

// The digest whose text is `hex`: exactly 64 lower-case hexadecimal digits, nothing else.
inline std::optional<Digest> digest_of_hex(std::string_view hex) {
  const auto value = [](char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
  };
  if (hex.size() != DIGEST_TEXT_SIZE) {
    return std::nullopt;
  }
  Digest digest{};
  for (std::size_t i = 0; i < digest.size(); ++i) {
    const int high = value(hex[2 * i]);
    const int low = value(hex[2 * i + 1]);
    if (high < 0 || low < 0) {
      return std::nullopt;
    }
    digest[i] = static_cast<unsigned char>(high * 16 + low);
  }
  return digest;
}

inline std::string hex_of(const Digest& digest) {
  std::string text(DIGEST_TEXT_SIZE, '0');
  write_hex(digest, text.data());
  return text;
}

}  // namespace kestrun_unified::install
