// The settings store: the e-mail of the last sign-in, the server opened last, the remember
// choice and, when remembered, the sealed session token, kept in USER_ROOT/"settings.json".
// Until the first save or clear, a load also takes the e-mail and the token from the settings
// file of the earlier launcher, LOCAL_ROOT/"Kestrun"/"integrate-launcher.json", which is only
// ever read.
//
// Saves and clears change the object they read in place: a key they set that is present keeps
// its place, a missing one is appended, a removed one leaves no gap, and keys the launcher
// does not write survive with their values and places. Nothing is locked: within one process
// the operations never overlap, and between processes the last atomic replacement wins.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "kestrun_unified/common/json.h"
#include "kestrun_unified/platform/dpapi.h"
#include "kestrun_unified/platform/files.h"
#include "unified_launcher/core_contract.h"

namespace kestrun_unified::settings {

// The longest remembered e-mail a load accepts, in code points.
inline constexpr std::size_t MAX_STORED_EMAIL = 254;
// The server a load gives when the file names no valid one.
inline constexpr std::string_view DEFAULT_SERVER = "corvane";
inline constexpr std::string_view INVALID_SERVER = "Servidor inválido.";

class SettingsStore {
 public:
  // `local_root` plays LOCAL_ROOT (production: LOCAL_ROOT()). `file_ops` and `protection`
  // are the file system and the Data Protection facility to use; both must outlive the store.
  explicit SettingsStore(
      std::filesystem::path local_root,
      const platform::FileOps& file_ops = platform::native_file_ops(),
      const platform::DataProtection& protection = platform::system_data_protection());

  const std::filesystem::path& user_root() const { return user_root_; }
  const std::filesystem::path& settings_file() const { return settings_file_; }
  const std::filesystem::path& legacy_file() const { return legacy_file_; }

  // The settings object: `email` (possibly empty), `server` (never empty), `remember`
  // (always present) and `access_token` (possibly empty). Writes nothing and never throws
  // for anything the files hold.
  unified_launcher::Settings load_settings() const;

  // Stores the trimmed e-mail, the server, the remember choice and, when `remember` is set,
  // the sealed `token` (not looked at otherwise). Throws LauncherError "Informe um e-mail
  // válido." or INVALID_SERVER before anything is read, the errors of sealing before anything
  // is written, and the errors of _atomic_json.
  void save_settings(const std::string& email, const std::string& token,
                     const std::string& product_id, bool remember) const;

  // Forgets the e-mail and the session: remember false; the server and unknown keys stay.
  // Throws the errors of _atomic_json.
  void clear_session() const;

  // The settings file and the legacy settings file, read with _read_json.
  json::Object _raw_settings() const;
  json::Object _legacy_settings() const;

 private:
  std::filesystem::path user_root_;
  std::filesystem::path settings_file_;
  std::filesystem::path legacy_file_;
  const platform::FileOps* file_ops_;
  const platform::DataProtection* protection_;
};

}  // namespace kestrun_unified::settings
