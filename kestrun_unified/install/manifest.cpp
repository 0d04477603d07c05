/*
 * Turns a product's fetched update manifest into a validated Manifest. _manifest fetches the JSON
 * with the client and hands it to manifest_from_document, which checks it in a fixed order:
 * unknown members first, then the version, hash and size, then agreement between `size` and
 * `size_bytes`, and finally the download address.
 */
#include "kestrun_unified/install/manifest.h"

#include <string>

#include "kestrun_unified/common/text.h"
#include "kestrun_unified/service/validation.h"

namespace kestrun_unified::install {

const std::unordered_set<std::string>& MANIFEST_MEMBERS() {
  static const std::unordered_set<std::string> members = {"version",    "sha256",   "size",
                                                          "size_bytes", "download", "notes"};
  return members;
}

namespace {

bool is_version(const json::Value* value) {
  return value != nullptr && value->is_string() &&
         service::matches_version_pattern(value->as_string());
}

bool is_hash(const json::Value* value) {
  return value != nullptr && value->is_string() &&
         service::matches_hash_pattern(value->as_string());
}

// A JSON integer (never a boolean, a real or a string) from 1 to MAX_ARCHIVE_BYTES.
bool is_archive_size(const json::Value* value) {
  return value != nullptr && value->is_integer() && value->as_integer() >= 1 &&
         value->as_integer() <= MAX_ARCHIVE_BYTES;
}

}  // namespace

Manifest manifest_from_document(const json::Object& document) {
  // Unknown members are judged before anything else, so they fail first even when other fields are
  // also invalid.
  service::_check_extras(document, MANIFEST_MEMBERS());

  const json::Value* size = document.find("size");
  const json::Value* size_bytes = document.find("size_bytes");
  // A present `size` wins, even when it is null.
  const json::Value* chosen_size = size != nullptr ? size : size_bytes;

  const json::Value* version = document.find("version");
  const json::Value* sha256 = document.find("sha256");
  if (!is_version(version) || !is_hash(sha256) || !is_archive_size(chosen_size)) {
    throw LauncherError(std::string(INVALID_MANIFEST));
  }

  // Only `size` was range-checked. A `size_bytes` present alongside it is only compared as a JSON
  // value, so a differing `size_bytes` throws DIVERGING_SIZES.
  if (size != nullptr && size_bytes != nullptr && !(*size == *size_bytes)) {
    throw LauncherError(std::string(DIVERGING_SIZES));
  }

  const json::Value* download = document.find("download");
  // An absent `download` reaches `_url` as a null value, so it is judged like an explicit null.
  std::string address = service::_url(download != nullptr ? *download : json::Value(), ".zip");

  // The hash is lower-cased, so "AB…" and "ab…" give equal Manifests; the version is kept as
  // published.
  return Manifest(version->as_string(), std::move(address), text::to_lower(sha256->as_string()),
                  chosen_size->as_integer());
}

Manifest _manifest(const service::ServiceClient& client, const Product& product) {
  return manifest_from_document(client._request_json(product.manifest_url()));
}

}  // namespace kestrun_unified::install
