/*
 * Keeps a CA and a leaf certificate with their keys as four PEM files in one folder, and decides
 * on each start whether they can be reused. load_or_create_identities reads both pairs through
 * read_identity, which drops a pair whose files are missing or unparsable or whose key does not
 * match its certificate. It then asks fits whether the leaf still chains to the CA, names the
 * host, has full-length signatures and stays valid long enough. Otherwise both pairs are generated
 * anew and written back through write_file.
 */
#include "tools/local_service/identity_store.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <system_error>

namespace kestrun_tools {

namespace {

constexpr const char* AUTHORITY_FILE = "ca.pem";
constexpr const char* AUTHORITY_KEY_FILE = "ca-key.pem";
constexpr const char* LEAF_FILE = "service.pem";
constexpr const char* LEAF_KEY_FILE = "service-key.pem";
constexpr const char* AUTHORITY_NAME = "Kestrun development CA";

struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Bio = std::unique_ptr<BIO, BioDeleter>;

// Returns nullopt both for a file that cannot be opened, such as a missing one, and for a read
// that fails part-way.
std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    return std::nullopt;
  }
  return text;
}

std::optional<Identity> read_identity(const std::filesystem::path& certificate_file,
                                      const std::filesystem::path& key_file) {
  const auto certificate_pem = read_file(certificate_file);
  const auto key_pem = read_file(key_file);
  if (!certificate_pem || !key_pem) {
    return std::nullopt;
  }
  Bio certificate_bio(BIO_new_mem_buf(certificate_pem->data(), int(certificate_pem->size())));
  Bio key_bio(BIO_new_mem_buf(key_pem->data(), int(key_pem->size())));
  if (!certificate_bio || !key_bio) {
    return std::nullopt;
  }
  Identity identity;
  identity.certificate.reset(PEM_read_bio_X509(certificate_bio.get(), nullptr, nullptr, nullptr));
  identity.key.reset(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  // Failed PEM reads leave entries on the thread's OpenSSL error queue, and clearing them keeps
  // later error reports from picking them up.
  ERR_clear_error();
  // X509_check_private_key rejects a key file that belongs to another certificate than the one
  // beside it.
  if (!identity.certificate || !identity.key ||
      X509_check_private_key(identity.certificate.get(), identity.key.get()) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  return identity;
}

// Still valid for at least the margin (and already valid now).
bool valid_long_enough(const X509& certificate) {
  // With STORED_LIFETIME of 825 days and STORED_MARGIN of 7, a stored pair passes until fewer than
  // 7 days remain, about 818 days after it was made; X509_cmp_time returns 0 on an unreadable
  // time, which fails both comparisons.
  std::time_t now = std::time(nullptr);
  std::time_t later = now + std::chrono::duration_cast<std::chrono::seconds>(STORED_MARGIN).count();
  return X509_cmp_time(X509_get0_notBefore(&certificate), &now) < 0 &&
         X509_cmp_time(X509_get0_notAfter(&certificate), &later) > 0;
}

bool fits(const Identity& authority, const Identity& leaf, const std::string& dns_name) {
  X509* ca = authority.certificate.get();
  X509* cert = leaf.certificate.get();
  // The CA's public key comes from its stored certificate, so the leaf is checked against that
  // certificate and not against the CA key file.
  EVP_PKEY* ca_key = X509_get0_pubkey(ca);
  // Identities kept from before every signature was full length are made anew.
  const bool ok = ca_key != nullptr && X509_verify(cert, ca_key) == 1 &&
                  has_full_length_signature(*ca) && has_full_length_signature(*cert) &&
                  X509_check_issued(ca, cert) == X509_V_OK &&
                  X509_check_host(cert, dns_name.data(), dns_name.size(), 0, nullptr) == 1 &&
                  valid_long_enough(*ca) && valid_long_enough(*cert);
  // Failing checks queue OpenSSL errors, so the queue is cleared whatever the outcome.
  ERR_clear_error();
  return ok;
}

std::string key_pem(const EVP_PKEY& key) {
  Bio bio(BIO_new(BIO_s_mem()));
  // The key is written without a cipher or passphrase, so read_identity loads it with null
  // callbacks; the const_cast is there because this call takes a non-const key.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), const_cast<EVP_PKEY*>(&key), nullptr, nullptr, 0,
                                       nullptr, nullptr) != 1) {
    throw std::runtime_error("local service: private key not encoded");
  }
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// Writes through a temporary file in the same folder and renames it over `path`; `secret`
// files are made readable by the owner only before anything is written into them.
void write_file(const std::filesystem::path& path, const std::string& content, bool secret) {
  const std::filesystem::path temporary = path.string() + ".tmp";
  std::filesystem::remove(temporary);
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) {
      throw std::runtime_error("local service: cannot write " + temporary.string());
    }
    // Permissions are replaced while the file is still empty, so the key bytes never sit in a file
    // with wider access.
    if (secret) {
      std::filesystem::permissions(
          temporary, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
          std::filesystem::perm_options::replace);
    }
    out << content;
    if (!out.flush()) {
      throw std::runtime_error("local service: cannot write " + temporary.string());
    }
  }
  // The rename within one folder replaces `path` in one step, so a reader sees the old file or the
  // whole new one; like remove and permissions, it throws std::filesystem::filesystem_error, a
  // std::runtime_error, on failure.
  std::filesystem::rename(temporary, path);
}

}  // namespace

StoredIdentities load_or_create_identities(const std::filesystem::path& folder,
                                           const std::string& dns_name) {
  std::filesystem::create_directories(folder);
  StoredIdentities stored;
  stored.ca_bundle = folder / AUTHORITY_FILE;

  // If either pair fails to load or the pair does not fit, both are regenerated, so a reused CA
  // never issues a new leaf.
  auto authority = read_identity(folder / AUTHORITY_FILE, folder / AUTHORITY_KEY_FILE);
  auto leaf = read_identity(folder / LEAF_FILE, folder / LEAF_KEY_FILE);
  if (authority && leaf && fits(*authority, *leaf, dns_name)) {
    stored.authority = std::move(*authority);
    stored.leaf = std::move(*leaf);
    return stored;
  }

  stored.authority = make_authority(AUTHORITY_NAME, STORED_LIFETIME);
  stored.leaf = make_leaf(stored.authority, dns_name, STORED_LIFETIME);
  // The keys first and the CA certificate last: a start interrupted half-way leaves a set
  // that does not fit together, and the next start replaces all of it.
  write_file(folder / AUTHORITY_KEY_FILE, key_pem(*stored.authority.key), true);
  write_file(folder / LEAF_KEY_FILE, key_pem(*stored.leaf.key), true);
  write_file(folder / LEAF_FILE, to_pem(*stored.leaf.certificate), false);
  write_file(stored.ca_bundle, to_pem(*stored.authority.certificate), false);
  return stored;
}

}  // namespace kestrun_tools
