// The platform-independent part of SHA-256: hashing whole texts and files.
#include "kestrun_unified/platform/sha256.h"

#include <memory>

#include "kestrun_unified/platform/files.h"

namespace kestrun_unified::platform {

std::string sha256_hex(std::string_view bytes) {
  Sha256 sha;
  sha.update(bytes);
  return sha.hex_digest();
}

std::string sha256_file(const std::filesystem::path& path) {
  File file = open_for_reading(path);
  Sha256 sha;
  const auto buffer = std::make_unique_for_overwrite<char[]>(SHA256_READ_BLOCK);
  while (const std::size_t got = file.read_some(std::span<char>(buffer.get(), SHA256_READ_BLOCK))) {
    sha.update(buffer.get(), got);
  }
  file.close();
  return sha.hex_digest();
}

}  // namespace kestrun_unified::platform
