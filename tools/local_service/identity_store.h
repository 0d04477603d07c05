// A CA and a leaf certificate kept in a folder, so that a long-lived local service (the
// development service) presents the same CA on every start and a client configured once
// keeps trusting it. The keys never leave the folder they were generated into; nothing of
// it is ever committed.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "tools/local_service/certificates.h"

namespace kestrun_tools {

// How long certificates kept in a folder are valid, and how much of that must be left for
// them to be reused rather than replaced.
inline constexpr std::chrono::hours STORED_LIFETIME{24 * 825};
inline constexpr std::chrono::hours STORED_MARGIN{24 * 7};

struct StoredIdentities {
  Identity authority;
  Identity leaf;
  // The CA's certificate in PEM form: the bundle a client trusts.
  std::filesystem::path ca_bundle;
};

// Reads "ca.pem", "ca-key.pem", "service.pem" and "service-key.pem" from `folder` when
// they are all there, readable, matching their keys, the leaf issued by the CA for
// `dns_name`, both valid for at least STORED_MARGIN more, and both signed with full-length
// values (certificates.h). Otherwise generates a new pair and writes all four files (the
// keys readable by the owner only, each file through a temporary file and a rename). Creates
// `folder` when missing. Throws std::runtime_error when the folder cannot be written.
StoredIdentities load_or_create_identities(const std::filesystem::path& folder,
                                           const std::string& dns_name);

}  // namespace kestrun_tools
