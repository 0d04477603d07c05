// SHA-256 on Nettle, which picks the CPU's SHA instructions when present. A computation is a
// small structure of its own: nothing is looked up or allocated to start one, which matters
// for the thousands of small files an installation holds, and the program loads no
// cryptographic provider just to hash.
#include <nettle/sha2.h>

#include <cstdint>

#include "kestrun_unified/platform/sha256.h"

namespace kestrun_unified::platform {

struct Sha256::State {
  sha256_ctx context{};
};

Sha256::Sha256(DigestSeam seam) : state_(std::make_unique<State>()), seam_(seam) {
  sha256_init(&state_->context);
}

Sha256::Sha256(Sha256&& other) noexcept = default;
Sha256& Sha256::operator=(Sha256&& other) noexcept = default;
Sha256::~Sha256() = default;

void Sha256::feed(const void* data, std::size_t size) {
  sha256_update(&state_->context, size, static_cast<const std::uint8_t*>(data));
}

Sha256Digest Sha256::digest() {
  Sha256Digest digest{};
  // Nettle's digest call also starts the computation over.
  sha256_digest(&state_->context, digest.size(), digest.data());
  return digest;
}

}  // namespace kestrun_unified::platform
