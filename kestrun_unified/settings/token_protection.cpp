/*
 * Seals a session token as Base64 of Data Protection output, and opens a stored value back into a
 * validated token. Opening turns every failure into an empty string.
 */
#include "kestrun_unified/settings/token_protection.h"

#include <optional>

#include "kestrun_unified/common/text.h"
#include "kestrun_unified/service/validation.h"
#include "kestrun_unified/settings/base64.h"

namespace kestrun_unified::settings {

std::string _dpapi(std::string_view data, bool decrypt,
                   const platform::DataProtection& protection) {
  if (decrypt) {
    // Both directions pass the same TOKEN_ENTROPY, which is what lets a sealed value open again.
    return protection.unprotect(data, TOKEN_ENTROPY);
  }
  return protection.protect(data, TOKEN_ENTROPY, TOKEN_DESCRIPTION);
}

std::string _protect_token(const std::string& token, const platform::DataProtection& protection) {
  const std::string valid = service::_token(json::Value(token));
  return base64_encode(_dpapi(valid, false, protection));
}

std::string _unprotect_token(const json::Value& value,
                             const platform::DataProtection& protection) noexcept {
  try {
    if (!value.is_string()) {
      return std::string();
    }
    const std::string& sealed = value.as_string();
    // Counting code points only matters once the bytes exceed the limit.
    if (sealed.size() > MAX_SEALED_TOKEN && text::length(sealed) > MAX_SEALED_TOKEN) {
      return std::string();
    }
    const std::optional<std::string> bytes = base64_decode_strict(sealed);
    if (!bytes) {
      return std::string();
    }
    const std::string opened = _dpapi(*bytes, true, protection);
    // The opened bytes are checked as UTF-8 before token validation sees them.
    if (!text::is_valid_utf8(opened)) {
      return std::string();
    }
    return service::_token(json::Value(opened));
  } catch (...) {
    return std::string();
  }
}

}  // namespace kestrun_unified::settings
