#include "kestrun_unified/service/auth.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/kestrun_unified/service/service_fixture.h"

namespace kestrun_unified::service {
namespace {

using kestrun_kit::HeaderMatch;
using kestrun_kit::json_response;
using kestrun_kit::RawResponse;
using kestrun_kit::Request;
using kestrun_kit::Response;
using testing::ServiceFixture;

const std::string SESSION_PATH = "/api/v1/kestrun/auth/session";
const std::string LOGIN_PATH = "/api/v1/kestrun/auth/login";
const std::string MISMATCH =
    "A sessão salva pertence a outro e-mail. Limpe a sessão e entre novamente.";
const std::string INVALID_SESSION = "Sessão inválida. Entre novamente.";
const std::string EXPIRED = "Sessão inválida ou expirada. Digite sua senha novamente.";

// The account service: the session check answers by the token it is shown (401 for any
// other), the login with a scripted answer.
class AuthTest : public ServiceFixture {
 protected:
  AuthTest() {
    service_.answer("GET", SESSION_PATH, json_response("{}", 401));
    login_answer(json_response("{}", 500));
  }

  void session(const std::string& token, kestrun_kit::Reply answer) {
    service_.answer_when("GET", SESSION_PATH, HeaderMatch{"Authorization", "Bearer " + token},
                         std::move(answer));
  }
  void session_of(const std::string& token, const std::string& email) {
    session(token, json_response("{\"email\": \"" + email + "\", \"name\": \"Ana\"}"));
  }
  void login_answer(Response answer) { service_.answer("POST", LOGIN_PATH, std::move(answer)); }

  // "METHOD path" of every request, in order.
  std::vector<std::string> calls() const {
    std::vector<std::string> result;
    for (const Request& request : service_.requests()) {
      result.push_back(request.method + " " + request.path);
    }
    return result;
  }
};

TEST_F(AuthTest, RememberedTokenThatPassesIsReturnedAndThePasswordStaysHome) {
  session_of("old-token", "ana@example.com");

  EXPECT_EQ(authenticate(client_, "ana@example.com", "segredo", "old-token"), "old-token");

  EXPECT_EQ(calls(), (std::vector<std::string>{"GET " + SESSION_PATH}));
  const auto requests = service_.requests();
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer old-token");
  EXPECT_EQ(requests[0].body, "");
}

TEST_F(AuthTest, ExpiredTokenWithPasswordSignsInAfresh) {
  session_of("fresh-token", "ana@example.com");
  login_answer(json_response(R"({"access_token": "fresh-token", "token_type": "bearer"})"));

  // Typed with spaces around and in another letter case than the account's address.
  EXPECT_EQ(authenticate(client_, "  Ana@Example.COM\t", "s3gr€do \"x\"", "old-token"),
            "fresh-token");

  EXPECT_EQ(calls(), (std::vector<std::string>{"GET " + SESSION_PATH, "POST " + LOGIN_PATH,
                                               "GET " + SESSION_PATH}));
  const auto requests = service_.requests();
  EXPECT_EQ(requests[1].body, R"({"email": "Ana@Example.COM", "password": "s3gr€do \"x\""})");
  EXPECT_FALSE(requests[1].header("Authorization"));
  EXPECT_EQ(requests[2].header("Authorization"), "Bearer fresh-token");
}

TEST_F(AuthTest, ExpiredTokenWithoutPasswordRaisesTheStatusText) {
  EXPECT_EQ(failure_of([&] { authenticate(client_, "ana@example.com", "", "old-token"); }),
            EXPIRED);
  EXPECT_EQ(calls(), (std::vector<std::string>{"GET " + SESSION_PATH}));
}

TEST_F(AuthTest, OtherSessionFailuresAreRaisedWithoutALogin) {
  login_answer(json_response(R"({"access_token": "fresh-token"})"));
  session_of("fresh-token", "ana@example.com");
  struct Row {
    std::string name;
    Response answer;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"409", json_response("{}", 409),
       "Há um conflito com uma sessão ativa. A conta não foi reconectada."},
      {"429", json_response("{}", 429), "Muitas solicitações. Aguarde um pouco e tente novamente."},
      {"500", json_response("{}", 500), "O servidor não concluiu a solicitação."},
      {"another account", json_response(R"({"email": "bia@example.com"})"), MISMATCH},
      {"no e-mail", json_response(R"({"user": "ana@example.com"})"), MISMATCH},
      {"e-mail not a string", json_response(R"({"email": ["ana@example.com"]})"), MISMATCH},
      {"not an object", json_response("[]"), std::string(INVALID_RESPONSE)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    service_.clear_record();
    session("old-token", row.answer);
    EXPECT_EQ(failure_of([&] { authenticate(client_, "ana@example.com", "segredo", "old-token"); }),
              row.message);
    EXPECT_EQ(calls(), (std::vector<std::string>{"GET " + SESSION_PATH}));
  }

  SCOPED_TRACE("connection failure");
  service_.clear_record();
  session("old-token", RawResponse{});
  EXPECT_EQ(failure_of([&] { authenticate(client_, "ana@example.com", "segredo", "old-token"); }),
            std::string(CONNECTION_FAILED));
  EXPECT_EQ(calls(), (std::vector<std::string>{"GET " + SESSION_PATH}));
}

TEST_F(AuthTest, LocalChecksComeFirstAndSendNothing) {
  struct Row {
    std::string name;
    std::string email;
    std::string password;
    std::string token;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"token with a space", "ana@example.com", "segredo", "old token", INVALID_SESSION},
      {"no token, no password", "ana@example.com", "", "", "Digite sua senha para entrar."},
      {"password too long", "ana@example.com", std::string(4097, 'p'), "", "Senha inválida."},
      {"password too long with a token", "ana@example.com", std::string(4097, 'p'), "old-token",
       "Senha inválida."},
      {"password not UTF-8", "ana@example.com", "p\xff", "", "Senha inválida."},
      {"e-mail before password", "ana", std::string(4097, 'p'), "", "Informe um e-mail válido."},
      {"e-mail of spaces", "   ", "segredo", "", "Informe um e-mail válido."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(failure_of([&] { authenticate(client_, row.email, row.password, row.token); }),
              row.message);
  }
  EXPECT_EQ(service_.connections(), 0u);
}

TEST_F(AuthTest, PasswordOfMaximumLengthIsSent) {
  // 4096 characters, 8192 bytes: the limit counts characters.
  std::string password;
  for (int i = 0; i < 4096; ++i) {
    password += "é";
  }
  login_answer(json_response(R"({"access_token": "fresh-token"})"));
  session_of("fresh-token", "ana@example.com");

  EXPECT_EQ(authenticate(client_, "ana@example.com", password, ""), "fresh-token");
  EXPECT_EQ(service_.requests()[0].body,
            "{\"email\": \"ana@example.com\", \"password\": \"" + password + "\"}");
}

TEST_F(AuthTest, LoginFailuresPassThrough) {
  struct Row {
    std::string name;
    Response answer;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"401", json_response("{}", 401), EXPIRED},
      {"422", json_response("{}", 422), "Confira os dados informados."},
      {"no access_token", json_response(R"({"token": "fresh-token"})"), INVALID_SESSION},
      {"access_token not a string", json_response(R"({"access_token": 12})"), INVALID_SESSION},
      {"access_token with a space", json_response(R"({"access_token": "a b"})"), INVALID_SESSION},
      {"access_token empty", json_response(R"({"access_token": ""})"), INVALID_SESSION},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    service_.clear_record();
    login_answer(row.answer);
    EXPECT_EQ(failure_of([&] { authenticate(client_, "ana@example.com", "segredo", ""); }),
              row.message);
    EXPECT_EQ(calls(), (std::vector<std::string>{"POST " + LOGIN_PATH}));
  }
}

TEST_F(AuthTest, FreshTokenOfAnotherAccountIsRefused) {
  login_answer(json_response(R"({"access_token": "fresh-token"})"));
  session_of("fresh-token", "bia@example.com");

  EXPECT_EQ(failure_of([&] { authenticate(client_, "ana@example.com", "segredo", ""); }), MISMATCH);
  EXPECT_EQ(calls(), (std::vector<std::string>{"POST " + LOGIN_PATH, "GET " + SESSION_PATH}));
}

TEST_F(AuthTest, SessionEmailIsComparedTrimmedAndFullyCaseFolded) {
  session_of("old-token", " strasse@example.com ");

  EXPECT_EQ(authenticate(client_, "STRAßE@EXAMPLE.COM", "", "old-token"), "old-token");
}

}  // namespace
}  // namespace kestrun_unified::service
