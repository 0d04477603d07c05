// Sealing of the remembered session token: the token's UTF-8 bytes sealed for the current
// Windows user through the Data Protection facility, kept as standard Base64 text (the sealed
// token). Keeps no state, touches no file; any thread.
//
// Each function takes the Data Protection facility as its last argument; production code
// leaves the default, the system's facility.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "kestrun_unified/common/json.h"
#include "kestrun_unified/platform/dpapi.h"

namespace kestrun_unified::settings {

// A sealed token longer than this many characters is never opened.
inline constexpr std::size_t MAX_SEALED_TOKEN = 32768;

// Stored inside the sealed data.
inline constexpr std::string_view TOKEN_DESCRIPTION = "Kestrun Suite";

// The fixed entropy of both directions: 21 ASCII bytes, no terminating zero. Data sealed
// with any other value never opens.
inline constexpr std::string_view TOKEN_ENTROPY = "Ferrowick:KS:session1";
static_assert(TOKEN_ENTROPY.size() == 21);

// Seals `data` (decrypt false) or opens it (decrypt true). Throws LauncherError with "A
// sessão persistente protegida exige Windows." when not on Windows, and with "Não foi
// possível proteger a sessão neste usuário Windows." when the Windows call fails.
std::string _dpapi(std::string_view data, bool decrypt = false,
                   const platform::DataProtection& protection = platform::system_data_protection());

// The sealed token of `token`. The token is validated first ("Sessão inválida. Entre
// novamente."), before anything is asked of the system; then the errors of _dpapi.
std::string _protect_token(const std::string& token, const platform::DataProtection& protection =
                                                         platform::system_data_protection());

// The session token sealed in `value` (whatever the settings file holds under
// access_token_protected, null when the key is absent), or the empty string when `value` is
// not a string, is longer than MAX_SEALED_TOKEN characters, is not strict Base64, cannot be
// opened, does not open to strict UTF-8 or opens to a text that is no valid token. The
// facility is reached only for well-formed sealed tokens. Never throws.
std::string _unprotect_token(
    const json::Value& value,
    const platform::DataProtection& protection = platform::system_data_protection()) noexcept;

}  // namespace kestrun_unified::settings
