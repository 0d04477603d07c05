// SHA-256 on OpenSSL's EVP interface, which picks the CPU's SHA instructions when present.
#include "kestrun_unified/platform/sha256.h"

#include <openssl/evp.h>

#include <new>

namespace kestrun_unified::platform {

namespace {

// Fetched once: an implicit fetch on every initialisation would search the providers again
// for each of thousands of small files.
const EVP_MD* sha256_algorithm() {
  static EVP_MD* const algorithm = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (algorithm == nullptr) {
    throw DigestError("SHA-256 is not available");
  }
  return algorithm;
}

void start(EVP_MD_CTX* context) {
  if (EVP_DigestInit_ex(context, sha256_algorithm(), nullptr) != 1) {
    throw DigestError("SHA-256 cannot start");
  }
}

}  // namespace

struct Sha256::State {
  EVP_MD_CTX* context = nullptr;
  ~State() { EVP_MD_CTX_free(context); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->context = EVP_MD_CTX_new();
  if (state_->context == nullptr) {
    throw std::bad_alloc();
  }
  start(state_->context);
}

Sha256::Sha256(Sha256&& other) noexcept = default;
Sha256& Sha256::operator=(Sha256&& other) noexcept = default;
Sha256::~Sha256() = default;

void Sha256::feed(const void* data, std::size_t size) {
  if (EVP_DigestUpdate(state_->context, data, size) != 1) {
    throw DigestError("SHA-256 update failed");
  }
}

Sha256Digest Sha256::digest() {
  Sha256Digest digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(state_->context, digest.data(), &length) != 1 || length != digest.size()) {
    throw DigestError("SHA-256 cannot finish");
  }
  start(state_->context);
  return digest;
}

}  // namespace kestrun_unified::platform
