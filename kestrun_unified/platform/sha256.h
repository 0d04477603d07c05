// Streaming SHA-256: the digest of the downloaded archive, of every unpacked file while it is
// written, and of every installed file when an installation is validated. The computation runs
// on the platform's accelerated implementation (OpenSSL's EVP, which uses the CPU's SHA
// instructions; BCrypt on Windows).
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace kestrun_unified::platform {

// Largest block that sha256_file reads at once.
inline constexpr std::size_t SHA256_READ_BLOCK = 1048576;

// One running SHA-256 computation. Move-only; an object may be used on any one thread at a
// time, and separate objects on separate threads at once.
class Sha256 {
 public:
  // Starts with empty input. Throws std::bad_alloc when the platform cannot provide a context.
  Sha256();
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  ~Sha256();

  // Feeds `size` bytes.
  void update(const void* data, std::size_t size);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }

  // The digest of everything fed since construction (or since the previous digest), as 64
  // lower-case hexadecimal digits. The computation then starts over with empty input.
  std::string hex_digest();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// The SHA-256 of the regular file's content as 64 lower-case hexadecimal digits, read in blocks
// of at most SHA256_READ_BLOCK bytes; an empty file yields the digest of empty input. A final
// link is not followed (the open fails). A failure to open or read the file is thrown as
// std::filesystem::filesystem_error or std::system_error, untranslated.
std::string sha256_file(const std::filesystem::path& path);

}  // namespace kestrun_unified::platform
