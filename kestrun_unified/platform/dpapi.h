// The Windows Data Protection API (CryptProtectData / CryptUnprotectData of crypt32): data
// sealed for the current Windows user, never the local machine, and never with a prompt
// (CRYPTPROTECT_UI_FORBIDDEN alone). Other systems have no such facility: there every call
// fails with "A sessão persistente protegida exige Windows.".
//
// DataProtection is a seam: system_data_protection() is the real facility; a test hands its
// own implementation to the code that seals and opens, to run that code where the real one
// does not exist. No state; any thread.
#pragma once

#include <string>
#include <string_view>

namespace kestrun_unified::platform {

inline constexpr std::string_view PROTECTION_NEEDS_WINDOWS =
    "A sessão persistente protegida exige Windows.";
inline constexpr std::string_view PROTECTION_REFUSED =
    "Não foi possível proteger a sessão neste usuário Windows.";

class DataProtection {
 public:
  virtual ~DataProtection() = default;

  // Seals `data` with the optional `entropy`; `description` (UTF-8) is stored inside the
  // sealed bytes. Throws unified_launcher::LauncherError with PROTECTION_NEEDS_WINDOWS when
  // not on Windows, PROTECTION_REFUSED when the Windows call fails.
  virtual std::string protect(std::string_view data, std::string_view entropy,
                              std::string_view description) const = 0;

  // Opens bytes sealed with the same `entropy` by the same Windows user. The stored
  // description is not asked for. Throws as protect does.
  virtual std::string unprotect(std::string_view data, std::string_view entropy) const = 0;
};

// The system's facility.
const DataProtection& system_data_protection();

}  // namespace kestrun_unified::platform
