// A second opinion on where an address leads: libcurl's URL parser, with the flags the POSIX
// transport's CURLOPT_URL parse uses (a guessed scheme, unsupported schemes kept, the path as
// is). Whatever `_url` accepts is handed to that parser as the request address, so curl must
// read it as the service origin too.
#pragma once

#include <curl/curl.h>

#include <optional>
#include <string>

namespace kestrun_unified::fuzz {

struct CurlOrigin {
  std::string scheme;
  std::string host;
  std::string port;  // the default port filled in
  bool has_user = false;
  bool has_password = false;
};

// curl's reading of `url`, or nullopt when curl refuses it (a request to it would fail
// before connecting).
inline std::optional<CurlOrigin> curl_origin(const std::string& url) {
  CURLU* handle = curl_url();
  if (handle == nullptr) {
    return std::nullopt;
  }
  std::optional<CurlOrigin> origin;
  if (curl_url_set(handle, CURLUPART_URL, url.c_str(),
                   CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) == CURLUE_OK) {
    origin.emplace();
    const auto part = [handle](CURLUPart which, unsigned flags, std::string& out) {
      char* value = nullptr;
      if (curl_url_get(handle, which, &value, flags) != CURLUE_OK) {
        return false;
      }
      out = value;
      curl_free(value);
      return true;
    };
    std::string ignored;
    part(CURLUPART_SCHEME, 0, origin->scheme);
    part(CURLUPART_HOST, 0, origin->host);
    part(CURLUPART_PORT, CURLU_DEFAULT_PORT, origin->port);
    origin->has_user = part(CURLUPART_USER, 0, ignored);
    origin->has_password = part(CURLUPART_PASSWORD, 0, ignored);
  }
  curl_url_cleanup(handle);
  return origin;
}

}  // namespace kestrun_unified::fuzz
