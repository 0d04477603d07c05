// The HTTPS transport on WinHTTP, in synchronous mode. Each request opens a session, a
// connection and a request handle of its own, all closed with the response: no connection,
// cookie, credential or TLS session outlives it.
//
// WinHTTP verifies the certificate chain against the system's trusted roots and the host
// name while it establishes the TLS channel, before it sends anything of the request; a
// failure ends WinHttpSendRequest with a secure-channel error and nothing has left the
// machine but the TLS handshake (and, through a proxy, the CONNECT line).
//
// How WinHTTP's failures map (MalformedResponse versus TransportError): WinHTTP reports an
// answer that is not HTTP (an unreadable status line or status code, a header line without a
// colon, a bad chunk header) as ERROR_WINHTTP_INVALID_SERVER_RESPONSE and an over-long head
// as ERROR_WINHTTP_HEADER_SIZE_OVERFLOW: those two are MalformedResponse. Everything else -
// name resolution, refused or reset connections, time-outs, every certificate or channel
// failure, a body cut short of its length or its last chunk, a proxy that refuses the tunnel
// or asks for credentials - is a TransportError.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "kestrun_unified/platform/https.h"
#include "kestrun_unified/platform/proxy_environment.h"
#include "kestrun_unified/platform/user_folders.h"
#include "kestrun_unified/platform/win32_util.h"

namespace kestrun_unified::platform {

namespace {

// The largest response head that WinHTTP accepts (its default is 64 KiB).
constexpr DWORD MAX_HEAD_SIZE = 256 * 1024;
// A proxy that asks for credentials answers the tunnel request with this status.
constexpr int PROXY_AUTHENTICATION_REQUIRED = 407;

// A WinHTTP handle (session, connection or request), closed when the object goes.
class InternetHandle {
 public:
  InternetHandle() = default;
  explicit InternetHandle(HINTERNET handle) : handle_(handle) {}
  InternetHandle(InternetHandle&& other) noexcept
      : handle_(std::exchange(other.handle_, nullptr)) {}
  InternetHandle& operator=(InternetHandle&& other) noexcept {
    if (this != &other) {
      close();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  InternetHandle(const InternetHandle&) = delete;
  InternetHandle& operator=(const InternetHandle&) = delete;
  ~InternetHandle() { close(); }

  HINTERNET get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  void close() {
    if (handle_ != nullptr) {
      WinHttpCloseHandle(handle_);
      handle_ = nullptr;
    }
  }
  HINTERNET handle_ = nullptr;
};

// The one place where WinHTTP's error codes become the transport's errors; the code stays in
// the text for whoever reads a crash report.
[[noreturn]] void fail(const char* what, DWORD code) {
  const std::string text = win32::describe(what, code);
  if (code == ERROR_WINHTTP_INVALID_SERVER_RESPONSE || code == ERROR_WINHTTP_HEADER_SIZE_OVERFLOW) {
    throw MalformedResponse(text);
  }
  throw TransportError(text);
}

[[noreturn]] void fail_last(const char* what) {
  fail(what, GetLastError());
}

void set_option(HINTERNET handle, DWORD option, DWORD value, const char* what) {
  if (!WinHttpSetOption(handle, option, &value, sizeof value)) {
    fail_last(what);
  }
}

std::optional<std::string> environment_variable(const char* name) {
  const std::optional<std::filesystem::path> value = environment_path(name);
  if (!value) {
    return std::nullopt;
  }
  return win32::to_utf8(value->native());
}

// How one request reaches its host.
struct ProxyChoice {
  DWORD access = WINHTTP_ACCESS_TYPE_NO_PROXY;
  std::wstring proxy;   // WINHTTP_ACCESS_TYPE_NAMED_PROXY: "host:port" or WinHTTP's list form
  std::wstring bypass;  // the system settings' bypass list, if any
};

// The system's Internet settings for the current user: a configuration script or
// auto-detection only where those settings enable it, else the manual proxy, else none.
ProxyChoice system_proxy(HINTERNET session, const std::wstring& url) {
  ProxyChoice choice;
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG settings{};
  if (!WinHttpGetIEProxyConfigForCurrentUser(&settings)) {
    return choice;
  }
  const auto release = [](LPWSTR text) {
    if (text != nullptr) {
      GlobalFree(text);
    }
  };
  const std::wstring manual = settings.lpszProxy != nullptr ? settings.lpszProxy : L"";
  const std::wstring manual_bypass =
      settings.lpszProxyBypass != nullptr ? settings.lpszProxyBypass : L"";
  const std::wstring script =
      settings.lpszAutoConfigUrl != nullptr ? settings.lpszAutoConfigUrl : L"";
  const bool detect = settings.fAutoDetect != FALSE;
  release(settings.lpszProxy);
  release(settings.lpszProxyBypass);
  release(settings.lpszAutoConfigUrl);

  if (detect || !script.empty()) {
    WINHTTP_AUTOPROXY_OPTIONS automatic{};
    if (!script.empty()) {
      automatic.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
      automatic.lpszAutoConfigUrl = script.c_str();
    }
    if (detect) {
      automatic.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
      automatic.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    }
    automatic.fAutoLogonIfChallenged = FALSE;
    WINHTTP_PROXY_INFO found{};
    if (WinHttpGetProxyForUrl(session, url.c_str(), &automatic, &found)) {
      const std::wstring proxy = found.lpszProxy != nullptr ? found.lpszProxy : L"";
      const std::wstring bypass = found.lpszProxyBypass != nullptr ? found.lpszProxyBypass : L"";
      const DWORD access = found.dwAccessType;
      release(found.lpszProxy);
      release(found.lpszProxyBypass);
      if (access == WINHTTP_ACCESS_TYPE_NAMED_PROXY && !proxy.empty()) {
        return {WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy, bypass};
      }
      return choice;  // the script said DIRECT
    }
    // No script found or it failed: the manual settings, as the system's own stack does.
  }
  if (!manual.empty()) {
    return {WINHTTP_ACCESS_TYPE_NAMED_PROXY, manual, manual_bypass};
  }
  return choice;
}

// The proxy for one request: the environment's, else the system's settings (which may need a
// session of their own for a configuration script or auto-detection).
ProxyChoice choose_proxy(const std::string& host, const std::wstring& url) {
  const EnvironmentProxy environment = proxy_from_environment(host, environment_variable);
  switch (environment.kind) {
    case EnvironmentProxy::Kind::direct:
      return {};
    case EnvironmentProxy::Kind::proxy:
      // WinHTTP speaks to HTTP proxies only; anything else fails instead of going out
      // directly behind the user's back.
      if (environment.scheme != "http" || environment.host.empty()) {
        throw TransportError("the proxy named by the environment cannot be used");
      }
      return {WINHTTP_ACCESS_TYPE_NAMED_PROXY,
              win32::to_wide(environment.host + ":" + std::to_string(environment.port)), L""};
    case EnvironmentProxy::Kind::unset:
      break;
  }
  const InternetHandle lookup(WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY,
                                          WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!lookup) {
    fail_last("cannot open a WinHTTP session");
  }
  return system_proxy(lookup.get(), url);
}

// "Name: value" lines of a raw head (the status line first), CR LF separated.
HttpHeaders parse_head(std::string_view head) {
  HttpHeaders headers;
  bool status_line = true;
  while (!head.empty()) {
    std::size_t end = head.find("\r\n");
    std::string_view line = head.substr(0, end);
    head.remove_prefix(end == std::string_view::npos ? head.size() : end + 2);
    if (status_line) {
      status_line = false;
      continue;
    }
    if (line.empty()) {
      continue;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !headers.empty()) {
      headers.back().second.append(line);
      continue;
    }
    const std::size_t colon = line.find(':');
    std::string_view name = line.substr(0, colon);
    std::string_view value;
    if (colon != std::string_view::npos) {
      value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
        value.remove_prefix(1);
      }
    }
    headers.emplace_back(std::string(name), std::string(value));
  }
  return headers;
}

class WinHttpResponse final : public HttpsResponse {
 public:
  WinHttpResponse(const HttpsOptions& options, const HttpsRequest& request);

  int status() const override { return status_; }
  const HttpHeaders& headers() const override { return headers_; }
  std::size_t read(char* buffer, std::size_t capacity) override;
  std::size_t held_bytes() const override { return available_; }

 private:
  void send(const HttpsRequest& request, const std::wstring& path, DWORD timeout_ms);
  void read_head();

  InternetHandle session_;
  InternetHandle connection_;
  InternetHandle request_;
  int status_ = 0;
  HttpHeaders headers_;
  DWORD available_ = 0;  // body bytes WinHTTP holds that have not been read
  bool done_ = false;
  // A capped read: what read() may still hand out. WinHTTP is asked for at most
  // CAPPED_RECEIVE_BLOCK at a time then, and nothing is held here.
  std::optional<std::size_t> cap_left_;
  // The body is read to the close: a connection that ends early ends the body, and the
  // caller judges its length.
  bool to_close_ = false;
};

WinHttpResponse::WinHttpResponse(const HttpsOptions& options, const HttpsRequest& request)
    : cap_left_(request.body_cap), to_close_(request.ignore_content_length) {
  if (options.connect_to || options.ca_bundle) {
    // The Windows tests reach a local service through a proxy, with its CA trusted by the
    // system; these seams exist only in the libcurl transport.
    throw TransportError("the connect-to and CA bundle options are not supported on Windows");
  }
  const std::chrono::milliseconds timeout = effective_timeout(request, options);
  const int timeout_ms = static_cast<int>(std::min<std::int64_t>(timeout.count(), INT_MAX));

  const std::wstring url = win32::to_wide(request.url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts) ||
      parts.nScheme != INTERNET_SCHEME_HTTPS) {
    throw TransportError("not an https address");
  }
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
  std::wstring extra(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  extra = extra.substr(0, extra.find(L'#'));  // a fragment is never sent
  path = (path.empty() ? L"/" : path) + extra;

  // A session of its own, through the chosen proxy.
  const ProxyChoice proxy = choose_proxy(win32::to_utf8(host), url);
  const bool named = proxy.access == WINHTTP_ACCESS_TYPE_NAMED_PROXY;
  session_ = InternetHandle(WinHttpOpen(
      nullptr, named ? WINHTTP_ACCESS_TYPE_NAMED_PROXY : WINHTTP_ACCESS_TYPE_NO_PROXY,
      named ? proxy.proxy.c_str() : WINHTTP_NO_PROXY_NAME,
      named && !proxy.bypass.empty() ? proxy.bypass.c_str() : WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session_) {
    fail_last("cannot open a WinHTTP session");
  }
  set_option(session_.get(), WINHTTP_OPTION_SECURE_PROTOCOLS,
             WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3,
             "cannot limit the TLS versions");
  if (!WinHttpSetTimeouts(session_.get(), timeout_ms, timeout_ms, timeout_ms, timeout_ms)) {
    fail_last("cannot set the time-outs");
  }

  connection_ = InternetHandle(WinHttpConnect(session_.get(), host.c_str(), parts.nPort, 0));
  if (!connection_) {
    fail_last("cannot prepare the connection");
  }
  send(request, path, static_cast<DWORD>(timeout_ms));
  read_head();
}

void WinHttpResponse::send(const HttpsRequest& request, const std::wstring& path,
                           DWORD timeout_ms) {
  const std::wstring method = win32::to_wide(request.method);
  // No Accept types (no Accept header), the path exactly as given.
  request_ = InternetHandle(WinHttpOpenRequest(
      connection_.get(), method.c_str(), path.c_str(), nullptr, WINHTTP_NO_REFERER,
      WINHTTP_DEFAULT_ACCEPT_TYPES,
      WINHTTP_FLAG_SECURE | WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY));
  if (!request_) {
    fail_last("cannot open the request");
  }
  HINTERNET handle = request_.get();
  set_option(handle, WINHTTP_OPTION_DISABLE_FEATURE,
             WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_AUTHENTICATION |
                 WINHTTP_DISABLE_KEEP_ALIVE,
             "cannot disable WinHTTP's own features");
  set_option(handle, WINHTTP_OPTION_REDIRECT_POLICY, WINHTTP_OPTION_REDIRECT_POLICY_NEVER,
             "cannot refuse redirects");
  set_option(handle, WINHTTP_OPTION_AUTOLOGON_POLICY, WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH,
             "cannot refuse automatic log-on");
  set_option(handle, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, timeout_ms,
             "cannot set the response time-out");
  set_option(handle, WINHTTP_OPTION_MAX_RESPONSE_HEADER_SIZE, MAX_HEAD_SIZE,
             "cannot bound the response head");

  std::wstring lines;
  for (const auto& [name, value] : request.headers) {
    lines += win32::to_wide(name) + L": " + win32::to_wide(value) + L"\r\n";
  }
  lines += L"Accept-Encoding: identity\r\nConnection: close\r\n";
  if (!WinHttpAddRequestHeaders(handle, lines.c_str(), static_cast<DWORD>(lines.size()),
                                WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
    fail_last("cannot add the request headers");
  }

  const DWORD body_size = request.body ? static_cast<DWORD>(request.body->size()) : 0;
  LPVOID body = request.body && !request.body->empty() ? const_cast<char*>(request.body->data())
                                                       : WINHTTP_NO_REQUEST_DATA;
  if (!WinHttpSendRequest(handle, WINHTTP_NO_ADDITIONAL_HEADERS, 0, body, body_size, body_size,
                          0)) {
    fail_last("cannot send the request");
  }
  if (!WinHttpReceiveResponse(handle, nullptr)) {
    fail_last("no response head");
  }
}

void WinHttpResponse::read_head() {
  DWORD status = 0;
  DWORD size = sizeof status;
  if (!WinHttpQueryHeaders(request_.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    fail_last("no status code");
  }
  status_ = static_cast<int>(status);
  if (status_ == PROXY_AUTHENTICATION_REQUIRED) {
    throw TransportError("the proxy asks for credentials");
  }
  DWORD bytes = 0;
  WinHttpQueryHeaders(request_.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                      WINHTTP_NO_OUTPUT_BUFFER, &bytes, WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || bytes == 0) {
    fail_last("no response head");
  }
  std::wstring raw(bytes / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(request_.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF,
                           WINHTTP_HEADER_NAME_BY_INDEX, raw.data(), &bytes,
                           WINHTTP_NO_HEADER_INDEX)) {
    fail_last("no response head");
  }
  raw.resize(bytes / sizeof(wchar_t));
  headers_ = parse_head(win32::to_utf8(raw));
}

std::size_t WinHttpResponse::read(char* buffer, std::size_t capacity) {
  if (cap_left_) {
    // Past the cap the body has ended for the caller.
    capacity = std::min({capacity, *cap_left_, CAPPED_RECEIVE_BLOCK});
  }
  if (capacity == 0 || done_) {
    return 0;
  }
  if (available_ == 0) {
    // One wait for data, bounded by the receive time-out.
    if (!WinHttpQueryDataAvailable(request_.get(), &available_)) {
      const DWORD code = GetLastError();
      done_ = true;
      if (to_close_ && code == ERROR_WINHTTP_CONNECTION_ERROR) {
        return 0;
      }
      fail(code == ERROR_WINHTTP_TIMEOUT ? "time-out waiting for data" : "cannot read the body",
           code);
    }
    if (available_ == 0) {
      done_ = true;
      return 0;
    }
  }
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(capacity, available_));
  DWORD got = 0;
  if (!WinHttpReadData(request_.get(), buffer, want, &got)) {
    const DWORD code = GetLastError();
    done_ = true;
    if (to_close_ && code == ERROR_WINHTTP_CONNECTION_ERROR) {
      return 0;
    }
    fail("cannot read the body", code);
  }
  available_ -= std::min(available_, got);
  if (got == 0) {
    done_ = true;
  }
  if (cap_left_) {
    *cap_left_ -= std::min<std::size_t>(*cap_left_, got);
  }
  return got;
}

class WinHttpTransport final : public HttpsTransport {
 public:
  explicit WinHttpTransport(HttpsOptions options) : options_(std::move(options)) {}

  std::unique_ptr<HttpsResponse> open(const HttpsRequest& request) const override {
    return std::make_unique<WinHttpResponse>(options_, request);
  }

 private:
  HttpsOptions options_;
};

}  // namespace

std::shared_ptr<const HttpsTransport> make_https_transport(HttpsOptions options) {
  return std::make_shared<WinHttpTransport>(std::move(options));
}

}  // namespace kestrun_unified::platform
