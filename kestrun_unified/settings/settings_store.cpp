/*
 * Loads and saves the launcher's settings object in USER_ROOT/"settings.json" through _read_json
 * and _atomic_json, unsealing or sealing the remembered token on the way. A load takes each member
 * only when it passes its check and falls back to a default otherwise. When the settings hold no
 * usable e-mail, the load may take the e-mail and token from the legacy file instead. Each save or
 * clear first reads the current object and edits it. Each save or clear also writes
 * legacy_import_disabled, so later loads never look at the legacy file again.
 */
#include "kestrun_unified/settings/settings_store.h"

#include <utility>

#include "kestrun_unified/common/text.h"
#include "kestrun_unified/service/validation.h"
#include "kestrun_unified/settings/paths.h"
#include "kestrun_unified/settings/safe_json.h"
#include "kestrun_unified/settings/token_protection.h"

namespace kestrun_unified::settings {
namespace fs = std::filesystem;
using unified_launcher::LauncherError;

namespace {

constexpr std::string_view EMAIL = "email";
constexpr std::string_view SERVER = "server";
constexpr std::string_view REMEMBER = "remember";
constexpr std::string_view LEGACY_IMPORT_DISABLED = "legacy_import_disabled";
// PLAIN_TOKEN is only ever erased or read from the legacy file; saves write the token under this
// key alone, sealed.
constexpr std::string_view SEALED_TOKEN = "access_token_protected";
constexpr std::string_view PLAIN_TOKEN = "access_token";

// Only a JSON true counts: a string "true", the number 1 or a missing key all give false.
bool holds_true(const json::Object& object, std::string_view key) {
  const json::Value* value = object.find(key);
  return value != nullptr && value->is_bool() && value->as_bool();
}

// An absent key becomes JSON null, so the service validators reject it like any other wrong type.
json::Value member_or_null(const json::Object& object, std::string_view key) {
  const json::Value* value = object.find(key);
  return value != nullptr ? *value : json::Value();
}

}  // namespace

SettingsStore::SettingsStore(fs::path local_root, const platform::FileOps& file_ops,
                             const platform::DataProtection& protection)
    : user_root_(user_root_for(local_root)),
      settings_file_(user_root_ / "settings.json"),
      legacy_file_(local_root / "Kestrun" / "integrate-launcher.json"),
      file_ops_(&file_ops),
      protection_(&protection) {}

json::Object SettingsStore::_raw_settings() const {
  return _read_json(settings_file_);
}

json::Object SettingsStore::_legacy_settings() const {
  return _read_json(legacy_file_);
}

unified_launcher::Settings SettingsStore::load_settings() const {
  const json::Object raw = _raw_settings();

  std::string email;
  const json::Value* stored_email = raw.find(EMAIL);
  if (stored_email != nullptr && stored_email->is_string() &&
      text::length(stored_email->as_string()) <= MAX_STORED_EMAIL) {
    email = stored_email->as_string();
  }

  std::string server(DEFAULT_SERVER);
  const json::Value* stored_server = raw.find(SERVER);
  if (stored_server != nullptr && stored_server->is_string() &&
      service::matches_id_pattern(stored_server->as_string())) {
    server = stored_server->as_string();
  }

  // The sealed token is opened only when remember is stored as true; otherwise a stored token is
  // ignored.
  const bool remember_stored = holds_true(raw, REMEMBER);
  bool remember = remember_stored;
  std::string token;
  if (remember_stored) {
    token = _unprotect_token(member_or_null(raw, SEALED_TOKEN), *protection_);
  }

  // A stored e-mail that was refused, for example one of 255 code points, also counts as empty
  // here.
  if (email.empty() && !holds_true(raw, LEGACY_IMPORT_DISABLED)) {
    const json::Object legacy = _legacy_settings();
    try {
      std::string legacy_email = service::_email(member_or_null(legacy, EMAIL));
      std::string legacy_token = service::_token(member_or_null(legacy, PLAIN_TOKEN));
      // Both legacy values are validated before any is assigned, so a valid e-mail with an invalid
      // token changes nothing.
      email = std::move(legacy_email);
      remember = true;
      token = std::move(legacy_token);
    } catch (const LauncherError&) {
      // A legacy file without a valid e-mail and token contributes nothing.
    }
  }

  unified_launcher::Settings settings;
  settings.email = std::move(email);
  settings.server = std::move(server);
  settings.remember = remember;
  settings.access_token = std::move(token);
  return settings;
}

void SettingsStore::save_settings(const std::string& email, const std::string& token,
                                  const std::string& product_id, bool remember) const {
  std::string trimmed = service::_email(json::Value(email));
  if (!service::matches_id_pattern(product_id)) {
    throw LauncherError(std::string(INVALID_SERVER));
  }
  // The file is read only after both checks pass, so invalid input touches no file.
  json::Object object = _raw_settings();
  // Both token keys are removed before the new one is set, so a sealed token is appended at the
  // end rather than kept in place.
  object.erase(PLAIN_TOKEN);
  object.erase(SEALED_TOKEN);
  object.set(std::string(EMAIL), json::Value(std::move(trimmed)));
  object.set(std::string(SERVER), json::Value(product_id));
  object.set(std::string(REMEMBER), json::Value(remember));
  object.set(std::string(LEGACY_IMPORT_DISABLED), json::Value(true));
  if (remember) {
    // Sealing runs before the write, so a sealing failure leaves the file as it was.
    object.set(std::string(SEALED_TOKEN), json::Value(_protect_token(token, *protection_)));
  }
  _atomic_json(settings_file_, json::Value(std::move(object)), *file_ops_);
}

void SettingsStore::clear_session() const {
  json::Object object = _raw_settings();
  object.erase(PLAIN_TOKEN);
  object.erase(SEALED_TOKEN);
  object.erase(EMAIL);
  object.set(std::string(REMEMBER), json::Value(false));
  object.set(std::string(LEGACY_IMPORT_DISABLED), json::Value(true));
  _atomic_json(settings_file_, json::Value(std::move(object)), *file_ops_);
}

}  // namespace kestrun_unified::settings
