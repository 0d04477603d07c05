/*
 * Builds P-256 keys, a self-signed CA certificate and leaf certificates issued by it, signs them
 * with SHA-256 and writes them out as PEM. Every OpenSSL failure checked here becomes a
 * std::runtime_error. Both certificate kinds start from the same subject, serial and validity in
 * start_certificate and differ only in issuer and extensions. Signing is repeated until both ECDSA
 * values take the full 32 bytes, so every certificate made here has a signature of one length.
 */
#include "tools/local_service/certificates.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <stdexcept>

namespace kestrun_tools {

namespace {

// Bytes of a P-256 field element, and so of each full-length signature value.
constexpr int P256_VALUE_BYTES = 32;

[[noreturn]] void failure(const char* what) {
  throw std::runtime_error(std::string("local service certificates: ") + what);
}

Key make_key() {
  Key key(EVP_EC_gen("P-256"));
  if (!key) {
    failure("key generation");
  }
  return key;
}

void add_extension(X509& certificate, X509V3_CTX& context, int nid, const char* value) {
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  if (extension == nullptr) {
    failure("extension");
  }
  const int added = X509_add_ext(&certificate, extension, -1);
  X509_EXTENSION_free(extension);
  if (added != 1) {
    failure("extension");
  }
}

Certificate start_certificate(const EVP_PKEY& key, const std::string& common_name,
                              std::chrono::seconds lifetime) {
  Certificate certificate(X509_new());
  if (!certificate) {
    failure("certificate");
  }
  X509* cert = certificate.get();
  std::uint64_t serial = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial);
  // Clearing the top bit keeps the ASN.1 integer within 63 bits, and the `| 1` below makes it
  // nonzero: random 0 becomes serial 1.
  serial &= 0x7fffffffffffffffULL;
  X509_set_version(cert, X509_VERSION_3);
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert), serial | 1);
  // Valid from one hour before now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), static_cast<long>(lifetime.count()));
  X509_set_pubkey(cert, const_cast<EVP_PKEY*>(&key));
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Kestrun local service"), -1,
                             -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  return certificate;
}

}  // namespace

Identity make_authority(const std::string& common_name, std::chrono::seconds lifetime) {
  Identity authority{make_key(), nullptr};
  authority.certificate = start_certificate(*authority.key, common_name, lifetime);
  X509* cert = authority.certificate.get();
  // Self-signed: issuer and subject are the same name.
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // Issuer and subject in the context are both this certificate, so the authority key identifier
  // below takes its key id from this certificate itself.
  X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
  add_extension(*cert, context, NID_basic_constraints, "critical,CA:TRUE");
  add_extension(*cert, context, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(*cert, context, NID_subject_key_identifier, "hash");
  add_extension(*cert, context, NID_authority_key_identifier, "keyid:always");
  sign_full_length(*cert, *authority.key);
  return authority;
}

Identity make_leaf(const Identity& issuer, const std::string& dns_name,
                   std::chrono::seconds lifetime) {
  Identity leaf{make_key(), nullptr};
  leaf.certificate = start_certificate(*leaf.key, dns_name, lifetime);
  X509* cert = leaf.certificate.get();
  // The issuer name is copied from the CA's subject so that chain building matches it to the CA
  // certificate.
  X509_set_issuer_name(cert, X509_get_subject_name(issuer.certificate.get()));
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // The CA is the issuer in the context, so the authority key identifier names the CA's key.
  X509V3_set_ctx(&context, issuer.certificate.get(), cert, nullptr, nullptr, 0);
  add_extension(*cert, context, NID_basic_constraints, "critical,CA:FALSE");
  add_extension(*cert, context, NID_key_usage, "critical,digitalSignature");
  add_extension(*cert, context, NID_ext_key_usage, "serverAuth");
  add_extension(*cert, context, NID_subject_key_identifier, "hash");
  add_extension(*cert, context, NID_authority_key_identifier, "keyid:always");
  // The host name goes into the subject alternative name as a DNS entry, for example "DNS:"
  // followed by the host.
  const std::string alternative = "DNS:" + dns_name;
  add_extension(*cert, context, NID_subject_alt_name, alternative.c_str());
  sign_full_length(*cert, *issuer.key);
  return leaf;
}

void sign_full_length(X509& certificate, const EVP_PKEY& key) {
  // Each ECDSA signing draws a fresh random nonce and gives new r and s values, so a short value
  // is fixed by signing again. MAX_SIGNINGS bounds the retries.
  for (int signing = 0; signing < MAX_SIGNINGS; ++signing) {
    if (X509_sign(&certificate, const_cast<EVP_PKEY*>(&key), EVP_sha256()) == 0) {
      failure("signature");
    }
    if (has_full_length_signature(certificate)) {
      return;
    }
  }
  failure("no full-length signature");
}

bool has_full_length_signature(const X509& certificate) {
  const ASN1_BIT_STRING* signature = nullptr;
  X509_get0_signature(&signature, nullptr, &certificate);
  if (signature == nullptr) {
    return false;
  }
  const unsigned char* der = ASN1_STRING_get0_data(signature);
  // d2i_ECDSA_SIG moves `der` forward; it is a local copy, so the certificate's data is untouched.
  ECDSA_SIG* values = d2i_ECDSA_SIG(nullptr, &der, ASN1_STRING_length(signature));
  if (values == nullptr) {
    return false;
  }
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ECDSA_SIG_get0(values, &r, &s);
  // A value below 2^248 has a leading zero byte and counts 31 bytes here, so it fails the test and
  // causes a re-sign.
  const bool full = BN_num_bytes(r) == P256_VALUE_BYTES && BN_num_bytes(s) == P256_VALUE_BYTES;
  ECDSA_SIG_free(values);
  return full;
}

std::string to_pem(const X509& certificate) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr || PEM_write_bio_X509(bio, const_cast<X509*>(&certificate)) != 1) {
    BIO_free(bio);
    failure("PEM");
  }
  char* data = nullptr;
  // The memory BIO's data is not NUL-terminated, so it is copied with its length before the BIO is
  // freed.
  const long size = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return pem;
}

}  // namespace kestrun_tools
