// Streaming SHA-256: the digest of the downloaded archive, of every unpacked file while it is
// written, and of every installed file when an installation is validated. The computation runs
// on the platform's accelerated implementation (Nettle, which uses the CPU's SHA instructions;
// BCrypt on Windows).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "kestrun_unified/common/config.h"

namespace kestrun_unified::platform {

// Largest block that sha256_file reads at once.
inline constexpr std::size_t SHA256_READ_BLOCK = 1048576;

// The digest computation itself failed: the platform's implementation could not be found,
// or refused to start, feed or finish a computation. Deliberately neither a runtime_error nor
// a LauncherError: its text is the platform's own and never reaches the user. Callers with a
// sentence of their own for it translate it (the archive download); elsewhere it passes
// untranslated, and the window shows its generic sentence.
class DigestError : public std::exception {
 public:
  explicit DigestError(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// A SHA-256 digest as its 32 bytes.
using Sha256Digest = std::array<unsigned char, 32>;

// Writes the digest's text, 64 lower-case hexadecimal digits, at `out`.
void write_hex(const Sha256Digest& digest, char* out);

#if KESTRUN_DEV_SEAMS
inline constexpr std::string_view INJECTED_DIGEST_FAILURE =
    "SHA-256 failure injected by a development seam";
#endif

// The seam of a failing digest engine, handed to computations by whoever makes them (an
// installation takes it from its context). In a release build it is empty and no computation
// fails by it. In a development build a test may point it at a switch of its own: while the
// switch is on, every update of a computation made with the seam throws DigestError with
// INJECTED_DIGEST_FAILURE. The switch must outlive those computations; any thread.
class DigestSeam {
 public:
  DigestSeam() = default;
#if KESTRUN_DEV_SEAMS
  explicit DigestSeam(const std::atomic<bool>& failing) : failing_(&failing) {}
  // Throws DigestError while the switch is on.
  void check() const {
    if (failing_ != nullptr && failing_->load()) {
      throw DigestError(std::string(INJECTED_DIGEST_FAILURE));
    }
  }

 private:
  const std::atomic<bool>* failing_ = nullptr;
#else
  void check() const {}
#endif
};

// One running SHA-256 computation. Move-only; an object may be used on any one thread at a
// time, and separate objects on separate threads at once.
class Sha256 {
 public:
  // Starts with empty input; `seam` may make its updates fail (a development seam). Throws
  // DigestError, or std::bad_alloc when the platform cannot provide a context.
  explicit Sha256(DigestSeam seam = {});
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  ~Sha256();

  // Feeds `size` bytes. Throws DigestError.
  void update(const void* data, std::size_t size);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }

  // The digest of everything fed since construction (or since the previous digest), as its
  // 32 bytes. The computation then starts over with empty input. Throws DigestError.
  Sha256Digest digest();
  // The same as its text (write_hex).
  std::string hex_digest();

 private:
  // The platform's part of update(), for `size` > 0 (sha256_posix.cpp, sha256_win.cpp).
  void feed(const void* data, std::size_t size);

  struct State;
  std::unique_ptr<State> state_;
  DigestSeam seam_;
};

// The SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// The SHA-256 of the regular file's content as 64 lower-case hexadecimal digits, read in blocks
// of at most SHA256_READ_BLOCK bytes; an empty file yields the digest of empty input. A final
// link is not followed (the open fails). A failure to open or read the file is thrown as
// std::filesystem::filesystem_error or std::system_error, one of the computation as
// DigestError, untranslated.
std::string sha256_file(const std::filesystem::path& path);

}  // namespace kestrun_unified::platform
