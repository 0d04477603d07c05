// The kit's certificates: every signature has full-length values, one that came out short is
// signed again, and an identity kept in a folder with a short signature is made anew.
#include "tools/local_service/certificates.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/pem.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/support/temp_folder.h"
#include "tools/local_service/identity_store.h"

namespace kestrun_tools {
namespace {

namespace fs = std::filesystem;

// The byte counts of the signature's r and s, read from its DER form here.
std::pair<int, int> value_sizes(const X509& certificate) {
  const ASN1_BIT_STRING* signature = nullptr;
  X509_get0_signature(&signature, nullptr, &certificate);
  const unsigned char* der = ASN1_STRING_get0_data(signature);
  ECDSA_SIG* values = d2i_ECDSA_SIG(nullptr, &der, ASN1_STRING_length(signature));
  if (values == nullptr) {
    return {0, 0};
  }
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ECDSA_SIG_get0(values, &r, &s);
  const std::pair<int, int> sizes{BN_num_bytes(r), BN_num_bytes(s)};
  ECDSA_SIG_free(values);
  return sizes;
}

bool is_short(const X509& certificate) {
  const auto [r, s] = value_sizes(certificate);
  return r < 32 || s < 32;
}

// Signs plainly, as OpenSSL does, until the signature has a short value (about one
// signature in 128): the fixture of a certificate that Wine's crypt32 cannot verify.
void sign_until_short(X509& certificate, const EVP_PKEY& key) {
  for (int signing = 0; signing < 20000; ++signing) {
    ASSERT_GT(X509_sign(&certificate, const_cast<EVP_PKEY*>(&key), EVP_sha256()), 0);
    if (is_short(certificate)) {
      return;
    }
  }
  FAIL() << "no short signature in 20000 signings";
}

std::string signature_bytes(const X509& certificate) {
  const ASN1_BIT_STRING* signature = nullptr;
  X509_get0_signature(&signature, nullptr, &certificate);
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(signature)),
                     static_cast<std::size_t>(ASN1_STRING_length(signature)));
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// What an OpenSSL PEM reader makes of the file at `path`.
template <typename Owned, typename Reader>
Owned read_pem(const fs::path& path, Reader reader) {
  const std::string pem = read_text(path);
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  Owned owned(reader(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return owned;
}

Certificate read_certificate(const fs::path& path) {
  return read_pem<Certificate>(path, PEM_read_bio_X509);
}

Key read_key(const fs::path& path) {
  return read_pem<Key>(path, PEM_read_bio_PrivateKey);
}

TEST(KitCertificates, AShortSignatureIsSignedAgainUntilBothValuesAreFullLength) {
  const Identity authority = make_authority("Kestrun test CA");
  Identity leaf = make_leaf(authority, "kestrun.example");
  X509& certificate = *leaf.certificate;
  sign_until_short(certificate, *authority.key);
  ASSERT_TRUE(is_short(certificate));
  EXPECT_FALSE(has_full_length_signature(certificate));
  const std::string short_signature = signature_bytes(certificate);

  sign_full_length(certificate, *authority.key);
  EXPECT_TRUE(has_full_length_signature(certificate));
  EXPECT_EQ(value_sizes(certificate), (std::pair<int, int>{32, 32}));
  EXPECT_NE(signature_bytes(certificate), short_signature);
  EXPECT_EQ(X509_verify(&certificate, X509_get0_pubkey(authority.certificate.get())), 1);
}

TEST(KitCertificates, EveryCertificateTheKitMakesIsSignedWithFullLengthValues) {
  // With plain signing about one in 128 is short: 900 certificates show a missing
  // re-signing all but once in a thousand runs.
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    const Identity authority = make_authority("Kestrun test CA");
    ASSERT_EQ(value_sizes(*authority.certificate), (std::pair<int, int>{32, 32}));
    for (int leaf_number = 0; leaf_number < 2; ++leaf_number) {
      const Identity leaf = make_leaf(authority, "kestrun.example");
      ASSERT_EQ(value_sizes(*leaf.certificate), (std::pair<int, int>{32, 32}));
      ASSERT_EQ(X509_verify(leaf.certificate.get(), X509_get0_pubkey(authority.certificate.get())),
                1);
    }
  }
}

TEST(KitCertificates, AKeptIdentityWithAShortSignatureIsMadeAnew) {
  const kestrun_testing::TempFolder temp;
  const fs::path folder = temp.path() / "identity";
  load_or_create_identities(folder, "kestrun.example");
  const std::string ca_before = read_text(folder / "ca.pem");
  // Kept as it is when it fits: the same CA on the next start.
  load_or_create_identities(folder, "kestrun.example");
  ASSERT_EQ(read_text(folder / "ca.pem"), ca_before);

  // The service certificate signed again by the same CA, now with a short value, as a
  // folder kept from before every signature was full length may hold.
  Certificate leaf = read_certificate(folder / "service.pem");
  const Key ca_key = read_key(folder / "ca-key.pem");
  ASSERT_TRUE(leaf && ca_key);
  sign_until_short(*leaf, *ca_key);
  {
    std::ofstream out(folder / "service.pem", std::ios::binary | std::ios::trunc);
    out << to_pem(*leaf);
  }

  const StoredIdentities made = load_or_create_identities(folder, "kestrun.example");
  EXPECT_TRUE(has_full_length_signature(*made.leaf.certificate));
  EXPECT_TRUE(has_full_length_signature(*made.authority.certificate));
  EXPECT_NE(read_text(folder / "ca.pem"), ca_before);
  const Certificate written = read_certificate(folder / "service.pem");
  ASSERT_TRUE(written);
  EXPECT_TRUE(has_full_length_signature(*written));
}

}  // namespace
}  // namespace kestrun_tools
