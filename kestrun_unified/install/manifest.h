// The update manifest of one product: the small JSON document at the product's
// `manifest_url` that names the current package version, where its archive lies, its exact
// length and its SHA-256. It is the only source of truth for what is installed and started;
// nothing of it is cached between calls.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

#include "kestrun_unified/service/client.h"
#include "unified_launcher/core_contract.h"

namespace kestrun_unified::install {

using unified_launcher::LauncherError;
using unified_launcher::Product;

// Largest archive a manifest may announce (512 MiB).
inline constexpr std::int64_t MAX_ARCHIVE_BYTES = 536870912;

inline constexpr std::string_view INVALID_MANIFEST = "Manifesto de atualização inválido.";
inline constexpr std::string_view DIVERGING_SIZES = "Tamanhos divergentes no manifesto.";

// The members a manifest may carry besides extensions: version, sha256, size, size_bytes,
// download and notes, matched exactly (letter case included).
const std::unordered_set<std::string>& MANIFEST_MEMBERS();

// A validated manifest. Immutable once built.
class Manifest {
 public:
  // No checks: `_manifest` builds validated records; tests and callers that already hold
  // validated values may build their own. `sha256` is expected in lower case.
  Manifest(std::string version, std::string download, std::string sha256, std::int64_t size)
      : version_(std::move(version)),
        download_(std::move(download)),
        sha256_(std::move(sha256)),
        size_(size) {}

  // The published version, unchanged; it names the install folder.
  const std::string& version() const { return version_; }
  // The published archive address, unchanged.
  const std::string& download() const { return download_; }
  // 64 lower-case hexadecimal digits.
  const std::string& sha256() const { return sha256_; }
  // The archive's exact length in bytes, 1 to MAX_ARCHIVE_BYTES.
  std::int64_t size() const { return size_; }

  friend bool operator==(const Manifest&, const Manifest&) = default;

 private:
  std::string version_;
  std::string download_;
  std::string sha256_;
  std::int64_t size_;
};

// Fetches the product's manifest with `client._request_json` (a GET without a token, the
// default cap of 256 KiB) and validates it, in this order: the extension rules over the
// members outside MANIFEST_MEMBERS; version, sha256 and the size (`size`, or `size_bytes`
// when `size` is absent) as INVALID_MANIFEST; `size` against `size_bytes` as DIVERGING_SIZES;
// then `download` through `_url` with the suffix ".zip". Throws LauncherError (APIError for
// statuses) with the sentence of the first failure; the failures of `_request_json` pass
// through unchanged. One network request; changes nothing anywhere. Any thread but the UI
// thread.
Manifest _manifest(const service::ServiceClient& client, const Product& product);

// The validation alone, over a document already fetched (the steps after the request).
Manifest manifest_from_document(const json::Object& document);

}  // namespace kestrun_unified::install
