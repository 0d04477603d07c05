// The service's endpoints, all on the service origin `API`. What the launcher relies on at
// each one:
//
// | Endpoint        | Request                       | The launcher relies on              |
// |-----------------|-------------------------------|-------------------------------------|
// | CATALOG_URL     | GET, no token                 | the catalog document, schema 1      |
// | LOGIN_URL       | POST {"email", "password"}    | "access_token"; 401 or 422 refusals |
// | SESSION_URL     | GET, bearer token             | "email" of the token's account; 401 |
// | manifest_url    | GET, no token (per product)   | the update manifest                 |
// | download (.zip) | GET, no token                 | the archive, `size` bytes, SHA-256  |
// | SELF_TEST_URL   | GET, no token                 | an object with a non-empty "version"|
// | ACCOUNT_URL     | opened in the browser         | the account's web page              |
//
// A successful answer has status 200; JSON answers are UTF-8 objects of at most
// RESPONSE_LIMIT bytes (service/client.h).
#pragma once

#include <string>

#include "kestrun_unified/common/config.h"

namespace kestrun_unified::service {

inline const std::string LOGIN_URL = API + "/api/v1/kestrun/auth/login";
inline const std::string SESSION_URL = API + "/api/v1/kestrun/auth/session";
inline const std::string SELF_TEST_URL = API + "/kestrun-launcher.json";

}  // namespace kestrun_unified::service
