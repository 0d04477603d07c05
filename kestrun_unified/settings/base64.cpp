/*
 * Encodes bytes as standard Base64 and decodes it strictly. The encoder turns each three bytes
 * into four characters and pads a shorter tail with "=". The decoder looks up each character in a
 * table built at compile time from the alphabet and gathers six bits per character into bytes. It
 * refuses any string that the encoder would not have produced. The constant table is the only
 * shared state.
 */
#include "kestrun_unified/settings/base64.h"

#include <array>
#include <cstdint>

namespace kestrun_unified::settings {
namespace {

constexpr std::string_view ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char PAD = '=';
constexpr std::int8_t NOT_IN_ALPHABET = -1;

// Every byte value maps to NOT_IN_ALPHABET except the 64 alphabet characters, which map to their
// index; so "=" and any non-ASCII byte read as invalid.
constexpr std::array<std::int8_t, 256> decoding_table() {
  std::array<std::int8_t, 256> table{};
  table.fill(NOT_IN_ALPHABET);
  for (std::size_t i = 0; i < ALPHABET.size(); ++i) {
    table[static_cast<unsigned char>(ALPHABET[i])] = static_cast<std::int8_t>(i);
  }
  return table;
}

constexpr std::array<std::int8_t, 256> DECODING = decoding_table();

std::int8_t sextet(char c) {
  return DECODING[static_cast<unsigned char>(c)];
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string text;
  // Rounds up to whole groups of four: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  text.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group =
        static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
        static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
        static_cast<unsigned char>(bytes[i + 2]);
    text.push_back(ALPHABET[group >> 18 & 63]);
    text.push_back(ALPHABET[group >> 12 & 63]);
    text.push_back(ALPHABET[group >> 6 & 63]);
    text.push_back(ALPHABET[group & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // One leftover byte 0x4D gives group 0x4D0000, whose top sextets are 19 and 16, so "TQ==".
    std::uint32_t group = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) {
      group |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    }
    text.push_back(ALPHABET[group >> 18 & 63]);
    text.push_back(ALPHABET[group >> 12 & 63]);
    text.push_back(rest == 2 ? ALPHABET[group >> 6 & 63] : PAD);
    text.push_back(PAD);
  }
  return text;
}

std::optional<std::string> base64_decode_strict(std::string_view text) {
  if (text.size() % 4 != 0) {
    return std::nullopt;
  }
  std::size_t padding = 0;
  if (!text.empty() && text.back() == PAD) {
    // The length is a nonzero multiple of four here, so text[size - 2] exists; a third "=" counts
    // as data and the table refuses it.
    padding = text[text.size() - 2] == PAD ? 2 : 1;
  }
  const std::size_t data_chars = text.size() - padding;
  std::string bytes;
  bytes.reserve(text.size() / 4 * 3);
  std::uint32_t bits = 0;
  int bit_count = 0;
  for (std::size_t i = 0; i < data_chars; ++i) {
    const std::int8_t value = sextet(text[i]);
    if (value == NOT_IN_ALPHABET) {
      return std::nullopt;
    }
    // The mask keeps 24 bits so repeated shifts cannot overflow; only the bits not yet emitted
    // matter.
    bits = (bits << 6 | static_cast<std::uint32_t>(value)) & 0xFFFFFF;
    bit_count += 6;
    if (bit_count >= 8) {
      bit_count -= 8;
      bytes.push_back(static_cast<char>(bits >> bit_count & 0xFF));
    }
  }
  // Two pad characters leave 4 spare bits, one leaves 2; a canonical encoding sets none.
  if ((bits & ((1u << bit_count) - 1)) != 0) {
    return std::nullopt;
  }
  return bytes;
}

}  // namespace kestrun_unified::settings
