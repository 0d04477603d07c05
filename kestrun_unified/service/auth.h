// Account sign-in: a session token that the service accepts for the typed account, either
// the remembered one, proven by the session check, or a fresh one obtained with the
// password and proven the same way.
#pragma once

#include <cstddef>
#include <string>

#include "kestrun_unified/service/client.h"

namespace kestrun_unified::service {

// The longest password accepted, in characters.
inline constexpr std::size_t MAX_PASSWORD_LENGTH = 4096;

// Returns the session token to use from now on (it has passed `_token`). `email` and
// `password` are what the user typed; `token` is a remembered session token or empty. The
// password is sent in at most one login request and kept nowhere. Throws LauncherError
// (possibly APIError); the failures of `_request_json` pass through, and the only one
// handled is a 401 from the check of a remembered token when a password was typed, which
// leads to a login. Up to three requests in turn; any thread but the UI thread.
std::string authenticate(const ServiceClient& client, const std::string& email,
                         const std::string& password, const std::string& token = "");

// The session check: a GET of SESSION_URL with `token` as bearer token, whose answer's
// "email", trimmed and case-folded, must equal the case folding of `email` (already
// trimmed). Throws the failures of `_request_json`, and the e-mail mismatch sentence.
void check_session(const ServiceClient& client, const std::string& email, const std::string& token);

}  // namespace kestrun_unified::service
