// Throwaway certificates for the local service, generated in memory with OpenSSL: a CA and
// a leaf certificate for one DNS name (P-256 keys, SHA-256 signatures, valid from an hour
// ago for a day unless a longer lifetime is asked for).
//
// Every signature is full length: both ECDSA values r and s take all 32 bytes of the curve.
// About one signature in 128 has a value with a leading zero byte, which DER writes shorter,
// and Wine's crypt32 cannot verify such a signature (WinHTTP then fails every connection
// with ERROR_WINHTTP_SECURE_CHANNEL_ERROR, 12157); such a certificate is signed again.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <memory>
#include <string>

namespace kestrun_tools {

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateDeleter {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Certificate = std::unique_ptr<X509, CertificateDeleter>;

struct Identity {
  Key key;
  Certificate certificate;
};

// How long a certificate is valid unless the caller asks otherwise.
inline constexpr std::chrono::seconds DEFAULT_LIFETIME = std::chrono::hours(24);

// A self-signed CA named `common_name`.
Identity make_authority(const std::string& common_name,
                        std::chrono::seconds lifetime = DEFAULT_LIFETIME);

// A server certificate for `dns_name`, issued by `issuer`.
Identity make_leaf(const Identity& issuer, const std::string& dns_name,
                   std::chrono::seconds lifetime = DEFAULT_LIFETIME);

// Signs `certificate` with `key` (SHA-256) until both values of the signature are full
// length, at most MAX_SIGNINGS times. Throws std::runtime_error.
inline constexpr int MAX_SIGNINGS = 64;
void sign_full_length(X509& certificate, const EVP_PKEY& key);

// Whether the ECDSA signature of `certificate` has both r and s of the curve's full 32
// bytes; false for a signature that is not ECDSA on P-256 or cannot be read.
bool has_full_length_signature(const X509& certificate);

// The certificate in PEM form.
std::string to_pem(const X509& certificate);

}  // namespace kestrun_tools
