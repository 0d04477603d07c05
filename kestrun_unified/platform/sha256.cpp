// The platform-independent part of SHA-256: hashing whole texts and files.
#include "kestrun_unified/platform/sha256.h"

#include <cstdint>
#include <memory>

#include "kestrun_unified/platform/files.h"

namespace kestrun_unified::platform {

void Sha256::update(const void* data, std::size_t size) {
  // The seam is checked first, so an injected failure throws even for an empty update.
  seam_.check();
  // An empty update never reaches the platform's feed, which expects a size above zero.
  if (size != 0) {
    feed(data, size);
  }
}

void write_hex(const Sha256Digest& digest, char* out) {
  static constexpr char HEX[] = "0123456789abcdef";
  for (std::size_t i = 0; i < digest.size(); ++i) {
    // The high nibble comes first: a byte 0xA7 becomes "a7".
    out[2 * i] = HEX[digest[i] >> 4];
    out[2 * i + 1] = HEX[digest[i] & 0x0F];
  }
}

std::string Sha256::hex_digest() {
  const Sha256Digest bytes = digest();
  std::string text(2 * bytes.size(), '0');
  write_hex(bytes, text.data());
  return text;
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 sha;
  sha.update(bytes);
  return sha.hex_digest();
}

std::string sha256_file(const std::filesystem::path& path) {
  File file = open_for_reading(path);
  Sha256 sha;
  const auto buffer = std::make_unique_for_overwrite<char[]>(SHA256_READ_BLOCK);
  // read_some returns 0 at the file's end, which ends the loop; an empty file feeds nothing and
  // gives the digest of empty input.
  while (const std::size_t got = file.read_some(std::span<char>(buffer.get(), SHA256_READ_BLOCK))) {
    sha.update(buffer.get(), got);
  }
  file.close();
  return sha.hex_digest();
}

}  // namespace kestrun_unified::platform
