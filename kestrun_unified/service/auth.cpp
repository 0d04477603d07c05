/*
 * Signs a user in by checking a remembered session token and, if that has expired and a password
 * was typed, logging in afresh. In both cases the token is only accepted after the session check
 * confirms that it belongs to the typed e-mail.
 */
#include "kestrun_unified/service/auth.h"

#include "kestrun_unified/common/text.h"
#include "kestrun_unified/service/endpoints.h"
#include "kestrun_unified/service/validation.h"

namespace kestrun_unified::service {

namespace {

constexpr std::string_view INVALID_SESSION = "Sessão inválida. Entre novamente.";

}  // namespace

void check_session(const ServiceClient& client, const std::string& email,
                   const std::string& token) {
  // No payload, so this is a GET with token as bearer. A missing or non-string "email" counts as a
  // mismatch.
  const json::Object answer = client._request_json(SESSION_URL, std::nullopt, token);
  const json::Value* owner = answer.find("email");
  if (owner == nullptr || !owner->is_string() ||
      text::case_fold(text::trim(owner->as_string())) != text::case_fold(email)) {
    throw LauncherError(
        "A sessão salva pertence a outro e-mail. Limpe a sessão e entre novamente.");
  }
}

std::string authenticate(const ServiceClient& client, const std::string& email,
                         const std::string& password, const std::string& token) {
  // From here on the value returned by _email, not the raw email, is sent and compared.
  const std::string address = _email(json::Value(email));

  // A password that is not valid UTF-8 is no text at all, and could not be sent as JSON.
  if (!text::is_valid_utf8(password) || text::length(password) > MAX_PASSWORD_LENGTH) {
    throw LauncherError("Senha inválida.");
  }

  if (!token.empty()) {
    // The token passes _token before it is sent anywhere.
    _token(json::Value(token));
    try {
      check_session(client, address, token);
      return token;
    } catch (const APIError& error) {
      // Any other failure, or a 401 with no password to fall back on, propagates unchanged.
      if (error.status() != 401 || password.empty()) {
        throw;
      }
      // The remembered session has expired; the typed password signs in afresh.
    }
  }

  if (password.empty()) {
    throw LauncherError("Digite sua senha para entrar.");
  }

  const json::Object answer = client._request_json(
      LOGIN_URL, json::Value(json::Object{{"email", address}, {"password", password}}));
  const json::Value* access_token = answer.find("access_token");
  // An answer without access_token is reported as an invalid session; _token then checks the value
  // that is present.
  if (access_token == nullptr) {
    throw LauncherError(std::string(INVALID_SESSION));
  }
  const std::string fresh = _token(*access_token);

  // A freshly issued token must also belong to the typed address before it is returned.
  check_session(client, address, fresh);
  return fresh;
}

}  // namespace kestrun_unified::service
