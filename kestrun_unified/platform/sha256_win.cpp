// SHA-256 on BCrypt (Windows CNG). The algorithm provider is opened once for the process;
// each computation owns a reusable hash object, started again after every digest.
#include <windows.h>
#include <bcrypt.h>

#include <mutex>
#include <new>

#include "kestrun_unified/platform/sha256.h"

namespace kestrun_unified::platform {

namespace {

constexpr ULONG DIGEST_SIZE = 32;

bool succeeded(NTSTATUS status) {
  return status >= 0;
}

BCRYPT_ALG_HANDLE sha256_algorithm() {
  static const BCRYPT_ALG_HANDLE algorithm = [] {
    BCRYPT_ALG_HANDLE handle = nullptr;
    if (!succeeded(BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr,
                                               BCRYPT_HASH_REUSABLE_FLAG))) {
      return static_cast<BCRYPT_ALG_HANDLE>(nullptr);
    }
    return handle;
  }();
  if (algorithm == nullptr) {
    throw DigestError("SHA-256 is not available");
  }
  return algorithm;
}

}  // namespace

struct Sha256::State {
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~State() {
    if (hash != nullptr) {
      BCryptDestroyHash(hash);
    }
  }
};

Sha256::Sha256(DigestSeam seam) : state_(std::make_unique<State>()), seam_(seam) {
  // The system keeps the hash object's memory itself (no buffer passed).
  const NTSTATUS status = BCryptCreateHash(sha256_algorithm(), &state_->hash, nullptr, 0, nullptr,
                                           0, BCRYPT_HASH_REUSABLE_FLAG);
  if (status == static_cast<NTSTATUS>(0xC0000017L)) {  // STATUS_NO_MEMORY
    throw std::bad_alloc();
  }
  if (!succeeded(status)) {
    throw DigestError("SHA-256 cannot start");
  }
}

Sha256::Sha256(Sha256&& other) noexcept = default;
Sha256& Sha256::operator=(Sha256&& other) noexcept = default;
Sha256::~Sha256() = default;

void Sha256::feed(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(size, 1u << 30));
    // BCryptHashData does not write the input; the cast is its signature's.
    if (!succeeded(BCryptHashData(state_->hash, const_cast<PUCHAR>(bytes), chunk, 0))) {
      throw DigestError("SHA-256 update failed");
    }
    bytes += chunk;
    size -= chunk;
  }
}

Sha256Digest Sha256::digest() {
  Sha256Digest digest{};
  // A reusable hash object starts over with empty input once it has finished.
  if (!succeeded(BCryptFinishHash(state_->hash, digest.data(), DIGEST_SIZE, 0))) {
    throw DigestError("SHA-256 cannot finish");
  }
  return digest;
}

}  // namespace kestrun_unified::platform
