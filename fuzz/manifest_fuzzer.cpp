// The manifest validation over arbitrary parsed documents. Every outcome is either a Manifest
// or one of the manifest's sentences, never another exception. An accepted manifest holds the
// published version (matching the version pattern), the published digest in lower case, the
// chosen size (`size`, else `size_bytes`: a JSON integer from 1 to 512 MiB, equal to the other
// one when both are present) and the published address, which `_url` accepts with ".zip".
#include <cstddef>
#include <cstdint>
#include <regex>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "kestrun_unified/common/config.h"
#include "kestrun_unified/common/json.h"
#include "kestrun_unified/common/text.h"
#include "kestrun_unified/install/manifest.h"
#include "kestrun_unified/service/validation.h"

namespace {

namespace json = kestrun_unified::json;
namespace text = kestrun_unified::text;
using kestrun_unified::SERVICE_HOST;
using kestrun_unified::fuzz::one_of;
using kestrun_unified::install::DIVERGING_SIZES;
using kestrun_unified::install::INVALID_MANIFEST;
using kestrun_unified::install::LauncherError;
using kestrun_unified::install::Manifest;
using kestrun_unified::install::manifest_from_document;
using kestrun_unified::install::MAX_ARCHIVE_BYTES;
using kestrun_unified::service::_url;

const std::string HTTPS_MESSAGE =
    "O endereço deve usar HTTPS no domínio " + std::string(SERVICE_HOST) + ".";

void check_accepted(const json::Object& document, const Manifest& manifest) {
  static const std::regex version_pattern("^[A-Za-z0-9][A-Za-z0-9._-]{0,63}$");
  static const std::regex hash_pattern("^[a-f0-9]{64}$");

  const json::Value* version = document.find("version");
  FUZZ_CHECK(version != nullptr && version->is_string() &&
             version->as_string() == manifest.version());
  FUZZ_CHECK(std::regex_match(manifest.version(), version_pattern));

  const json::Value* sha256 = document.find("sha256");
  FUZZ_CHECK(sha256 != nullptr && sha256->is_string() &&
             text::to_lower(sha256->as_string()) == manifest.sha256());
  FUZZ_CHECK(std::regex_match(manifest.sha256(), hash_pattern));

  const json::Value* size = document.find("size");
  const json::Value* size_bytes = document.find("size_bytes");
  const json::Value* chosen = size != nullptr ? size : size_bytes;
  FUZZ_CHECK(chosen != nullptr && chosen->is_integer() && chosen->as_integer() == manifest.size());
  FUZZ_CHECK(manifest.size() >= 1 && manifest.size() <= MAX_ARCHIVE_BYTES);
  if (size != nullptr && size_bytes != nullptr) {
    FUZZ_CHECK(*size == *size_bytes);
  }

  const json::Value* download = document.find("download");
  FUZZ_CHECK(download != nullptr && download->is_string() &&
             download->as_string() == manifest.download());
  FUZZ_CHECK(_url(json::Value(manifest.download()), ".zip") == manifest.download());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  json::Value parsed;
  try {
    parsed = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const json::ParseError&) {
    return 0;
  }
  if (!parsed.is_object()) {
    return 0;
  }
  const json::Object& document = parsed.as_object();

  try {
    check_accepted(document, manifest_from_document(document));
  } catch (const LauncherError& error) {
    FUZZ_CHECK(
        error.what() == HTTPS_MESSAGE ||
        one_of(error.what(), {"Extensão de catálogo ou manifesto não suportada.", INVALID_MANIFEST,
                              DIVERGING_SIZES, "Endereço de atualização inválido."}));
  }
  return 0;
}
