// The HTTPS transport on WinHTTP, in synchronous mode. Each request opens a session, a
// connection and a request handle of its own, all closed with the response: no connection,
// cookie, credential or TLS session outlives it.
//
// WinHTTP verifies the certificate chain against the system's trusted roots and the host
// name while it establishes the TLS channel, before it sends anything of the request; a
// failure ends WinHttpSendRequest with a secure-channel error and nothing has left the
// machine but the TLS handshake (and, through a proxy, the CONNECT line with Host).
//
// How failures map (MalformedResponse versus TransportError). WinHTTP hides the bytes of the
// answer and uses one code, ERROR_WINHTTP_INVALID_SERVER_RESPONSE, both for an answer that
// is not HTTP and for a connection that closes before (or inside) the head; as the two
// cannot be told apart, that code is a TransportError. ERROR_WINHTTP_HEADER_SIZE_OVERFLOW (a
// head over MAX_HEAD_SIZE) is a MalformedResponse, every other code a TransportError. What
// WinHTTP hands over is checked here as well, since it passes some answers that are not
// HTTP (Wine's WinHTTP passes several): a status line that is not "HTTP/d.d ddd", a head
// line without a colon or longer than MAX_HEAD_LINE, and a Content-Length that frames the
// body but is not plain digits (or repeated with another value) are a MalformedResponse; a
// head without its closing blank line (the connection ended inside it) and a body that ends
// before its Content-Length are a TransportError, whether WinHTTP reports the early end or
// silently ends the head or body there. A chunked body is decoded inside WinHTTP: one that
// ends before its last chunk is a TransportError only where WinHTTP reports the early end
// (Wine's WinHTTP ends such a body silently, and nothing here can tell).
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "kestrun_unified/common/config.h"
#include "kestrun_unified/platform/bounded_call.h"
#include "kestrun_unified/platform/https.h"
#include "kestrun_unified/platform/proxy_environment.h"
#include "kestrun_unified/platform/proxy_list.h"
#include "kestrun_unified/platform/user_folders.h"
#include "kestrun_unified/platform/win32_util.h"

namespace kestrun_unified::platform {

namespace {

// The largest response head that WinHTTP accepts (its default is 64 KiB).
constexpr DWORD MAX_HEAD_SIZE = 256 * 1024;
// The longest line of a response head, as libcurl's limit.
constexpr std::size_t MAX_HEAD_LINE = 100 * 1024;
// A proxy that asks for credentials answers the tunnel request with this status.
constexpr DWORD PROXY_AUTHENTICATION_REQUIRED = 407;

void close_internet(HINTERNET handle) {
  WinHttpCloseHandle(handle);
}

// A WinHTTP handle (session, connection or request), closed when its owner goes.
using InternetHandle = win32::Owner<HINTERNET, close_internet>;

// The one place where WinHTTP's error codes become the transport's errors; the code stays in
// the text for whoever reads a crash report.
[[noreturn]] void fail(const char* what, DWORD code) {
  const std::string text = win32::describe(what, code);
  if (code == ERROR_WINHTTP_HEADER_SIZE_OVERFLOW) {
    throw MalformedResponse(text);
  }
  // ERROR_WINHTTP_INVALID_SERVER_RESPONSE among them: see the top of this file.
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

// TLS 1.2 and 1.3 only. The WinHTTP of Windows 10 knows no TLS 1.3 and refuses its flag
// (ERROR_INVALID_PARAMETER); there TLS 1.2 alone is asked for.
void limit_tls_versions(HINTERNET session) {
  DWORD versions = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
  if (WinHttpSetOption(session, WINHTTP_OPTION_SECURE_PROTOCOLS, &versions, sizeof versions)) {
    return;
  }
  if (GetLastError() != ERROR_INVALID_PARAMETER) {
    fail_last("cannot limit the TLS versions");
  }
  set_option(session, WINHTTP_OPTION_SECURE_PROTOCOLS, WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2,
             "cannot limit the TLS versions");
}

std::optional<std::string> environment_variable(const char* name) {
  const std::optional<std::filesystem::path> value = environment_path(name);
  if (!value) {
    return std::nullopt;
  }
  return win32::to_utf8(value->native());
}

// The text of a string that WinHTTP allocated for its caller; empty for none.
std::string utf8_of(const win32::GlobalText& text) {
  return text ? win32::to_utf8(text.get()) : std::string();
}

// The current user's Internet settings; none when they cannot be read.
SystemProxySettings current_user_settings() {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
  if (!WinHttpGetIEProxyConfigForCurrentUser(&config)) {
    return {};
  }
  const win32::GlobalText proxy(config.lpszProxy);
  const win32::GlobalText bypass(config.lpszProxyBypass);
  const win32::GlobalText script(config.lpszAutoConfigUrl);
  return {config.fAutoDetect != FALSE, utf8_of(script), utf8_of(proxy), utf8_of(bypass)};
}

// What a configuration script (found through `settings`) answers for a request to `url`.
struct ScriptAnswer {
  std::string proxy;  // WinHTTP's list form; empty: a direct connection
  std::string bypass;
};

// WinHttpGetProxyForUrl on a session of its own, run by a helper thread: everything it uses
// is its own copy.
std::optional<ScriptAnswer> ask_script(const SystemProxySettings& settings,
                                       const std::wstring& url) {
  const InternetHandle session(WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY,
                                           WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) {
    return std::nullopt;
  }
  const std::wstring script = win32::to_wide(settings.script_url);
  WINHTTP_AUTOPROXY_OPTIONS automatic{};
  if (!script.empty()) {
    automatic.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
    automatic.lpszAutoConfigUrl = script.c_str();
  }
  if (settings.auto_detect) {
    automatic.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
    automatic.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
  }
  automatic.fAutoLogonIfChallenged = FALSE;
  WINHTTP_PROXY_INFO found{};
  if (!WinHttpGetProxyForUrl(session.get(), url.c_str(), &automatic, &found)) {
    return std::nullopt;
  }
  const win32::GlobalText proxy(found.lpszProxy);
  const win32::GlobalText bypass(found.lpszProxyBypass);
  if (found.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY) {
    return ScriptAnswer{};
  }
  return ScriptAnswer{utf8_of(proxy), utf8_of(bypass)};
}

// How one request reaches its host: the hops to try in order (a hop that cannot be connected
// to gives way to the next), and the bypass list that goes with their proxies.
struct ProxyPlan {
  std::vector<ProxyHop> hops{ProxyHop{}};
  std::wstring bypass;
};

ProxyPlan plan_of(std::string_view list, std::string_view bypass) {
  ProxyPlan plan{proxy_hops(list), win32::to_wide(bypass)};
  if (plan.hops.empty()) {
    plan.hops.push_back(ProxyHop{});  // nothing in the list applies to HTTPS
  }
  return plan;
}

// The system's Internet settings: where they enable a configuration script or
// auto-detection, what the script answers, asked on a helper thread and waited for at most
// `patience` (WinHTTP runs discovery and the script under time-outs of its own, which no
// session time-out bounds); a script that is not found, fails or is too slow counts as none,
// as the system's own stack treats it: the manual proxy list, else a direct connection.
ProxyPlan system_proxy(const SystemProxySettings& settings, const std::wstring& url,
                       std::chrono::milliseconds patience) {
  if (settings.auto_detect || !settings.script_url.empty()) {
    std::optional<ScriptAnswer> answer;
    try {
      answer = call_bounded<ScriptAnswer>([settings, url] { return ask_script(settings, url); },
                                          patience);
    } catch (const std::system_error&) {
      // No helper thread: no script, as when it cannot be found.
    }
    if (answer) {
      return plan_of(answer->proxy, answer->bypass);
    }
  }
  return plan_of(settings.proxy, settings.bypass);
}

// The proxy for one request: the environment's, else the system's settings (the test's in
// place of the current user's where a development build's options give them).
ProxyPlan choose_proxy(const std::string& host, const std::wstring& url,
                       const HttpsOptions& options, std::chrono::milliseconds patience) {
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
      return {{ProxyHop{environment.host + ":" + std::to_string(environment.port)}}, L""};
    case EnvironmentProxy::Kind::unset:
      break;
  }
#if KESTRUN_DEV_SEAMS
  if (options.system_proxy_settings) {
    return system_proxy(*options.system_proxy_settings, url, patience);
  }
#else
  (void)options;
#endif
  return system_proxy(current_user_settings(), url, patience);
}

// Whether a failure to send the request (WinHttpSendRequest) means that the hop could not be
// connected to at all, so that nothing of the request can have reached anyone and the next
// hop may be tried: a refused connection, a name that does not resolve (the proxy's), a
// connection time-out.
bool is_connection_failure(DWORD code) {
  return code == ERROR_WINHTTP_CANNOT_CONNECT || code == ERROR_WINHTTP_NAME_NOT_RESOLVED ||
         code == ERROR_WINHTTP_TIMEOUT;
}

// The hop could not be connected to (is_connection_failure): the next one may be tried.
class HopUnreachable : public TransportError {
 public:
  using TransportError::TransportError;
};

// The status code of a status line "HTTP/d.d ddd[ reason]", or nullopt.
std::optional<int> status_code_of(std::string_view line) {
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (line.size() < 12 || line.substr(0, 5) != "HTTP/" || !digit(line[5]) || line[6] != '.' ||
      !digit(line[7]) || line[8] != ' ' || !digit(line[9]) || !digit(line[10]) ||
      !digit(line[11]) || (line.size() > 12 && line[12] != ' ')) {
    return std::nullopt;
  }
  return (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
}

// The status code and the "Name: value" lines of a raw head (the status line first), CR LF
// separated. Throws MalformedResponse for a head that is not HTTP.
std::pair<int, HttpHeaders> parse_head(std::string_view head) {
  HttpHeaders headers;
  std::optional<int> status;
  while (!head.empty()) {
    std::size_t end = head.find("\r\n");
    std::string_view line = head.substr(0, end);
    head.remove_prefix(end == std::string_view::npos ? head.size() : end + 2);
    if (line.size() > MAX_HEAD_LINE) {
      throw MalformedResponse("a response head line is too long");
    }
    if (!status) {
      status = status_code_of(line);
      if (!status) {
        throw MalformedResponse("the status line is not HTTP");
      }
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
    if (colon == std::string_view::npos || colon == 0) {
      throw MalformedResponse("a response head line is no header field");
    }
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
      value.remove_prefix(1);
    }
    headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  if (!status) {
    throw MalformedResponse("no status line");
  }
  return {*status, std::move(headers)};
}

// The body length that a head declares, when a Content-Length frames the body: nullopt
// without one, or when a transfer coding frames it instead. Throws MalformedResponse for a
// value that is not plain digits, or repeated fields that disagree.
std::optional<std::uint64_t> declared_length(const HttpHeaders& headers) {
  std::optional<std::uint64_t> length;
  for (const auto& [name, value] : headers) {
    if (same_header_name(name, "transfer-encoding")) {
      return std::nullopt;
    }
  }
  for (const auto& [name, raw] : headers) {
    if (!same_header_name(name, "content-length")) {
      continue;
    }
    std::string_view value = raw;
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
      value.remove_suffix(1);
    }
    if (value.empty() || value.size() > 18) {
      throw MalformedResponse("the Content-Length is not a length");
    }
    std::uint64_t number = 0;
    for (const char c : value) {
      if (c < '0' || c > '9') {
        throw MalformedResponse("the Content-Length is not a length");
      }
      number = number * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (length && *length != number) {
      throw MalformedResponse("two Content-Length fields disagree");
    }
    length = number;
  }
  return length;
}

class WinHttpResponse final : public HttpsResponse {
 public:
  WinHttpResponse(const HttpsOptions& options, const HttpsRequest& request);

  int status() const override { return status_; }
  const HttpHeaders& headers() const override { return headers_; }
  std::size_t read(char* buffer, std::size_t capacity) override;
  std::size_t held_bytes() const override { return available_; }

 private:
  // A session and connection for `host` through `hop`, replacing those of an earlier hop.
  void open_through(const ProxyHop& hop, const std::wstring& bypass, const std::wstring& host,
                    INTERNET_PORT port, int timeout_ms);
  // Throws HopUnreachable when the hop cannot be connected to.
  void send(const HttpsRequest& request, const std::wstring& path, DWORD timeout_ms);
  void read_head();
  // The body has ended: 0, or a TransportError when it ended short of its declared length.
  std::size_t end_of_body();

  InternetHandle session_;
  InternetHandle connection_;
  InternetHandle request_;
  int status_ = 0;
  HttpHeaders headers_;
  DWORD available_ = 0;  // body bytes WinHTTP holds that have not been read
  bool done_ = false;
  // The length that Content-Length declares for the body, counted against what arrives:
  // WinHTTP may end a body that stops early without a word.
  std::optional<std::uint64_t> declared_;
  std::uint64_t received_ = 0;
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

  // Each hop in turn, on a session of its own, until one can be connected to.
  const ProxyPlan plan = choose_proxy(win32::to_utf8(host), url, options, timeout);
  for (std::size_t hop = 0;; ++hop) {
    try {
      open_through(plan.hops[hop], plan.bypass, host, parts.nPort, timeout_ms);
      send(request, path, static_cast<DWORD>(timeout_ms));
      break;
    } catch (const HopUnreachable&) {
      if (hop + 1 == plan.hops.size()) {
        throw;
      }
    }
  }
  read_head();
}

void WinHttpResponse::open_through(const ProxyHop& hop, const std::wstring& bypass,
                                   const std::wstring& host, INTERNET_PORT port, int timeout_ms) {
  request_ = InternetHandle();
  connection_ = InternetHandle();
  const std::wstring proxy = win32::to_wide(hop.proxy);
  session_ = InternetHandle(WinHttpOpen(
      nullptr, hop.direct() ? WINHTTP_ACCESS_TYPE_NO_PROXY : WINHTTP_ACCESS_TYPE_NAMED_PROXY,
      hop.direct() ? WINHTTP_NO_PROXY_NAME : proxy.c_str(),
      hop.direct() || bypass.empty() ? WINHTTP_NO_PROXY_BYPASS : bypass.c_str(), 0));
  if (!session_) {
    fail_last("cannot open a WinHTTP session");
  }
  limit_tls_versions(session_.get());
  if (!WinHttpSetTimeouts(session_.get(), timeout_ms, timeout_ms, timeout_ms, timeout_ms)) {
    fail_last("cannot set the time-outs");
  }
  connection_ = InternetHandle(WinHttpConnect(session_.get(), host.c_str(), port, 0));
  if (!connection_) {
    fail_last("cannot prepare the connection");
  }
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
    const DWORD code = GetLastError();
    if (is_connection_failure(code)) {
      throw HopUnreachable(win32::describe("cannot connect", code));
    }
    fail("cannot send the request", code);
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
  if (status == PROXY_AUTHENTICATION_REQUIRED) {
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
  const std::string head = win32::to_utf8(raw);
  auto [code, headers] = parse_head(head);
  if (code != static_cast<int>(status)) {
    throw MalformedResponse("the status line is not HTTP");
  }
  // WinHTTP hands over a whole head with its blank line (WINHTTP_QUERY_RAW_HEADERS_CRLF ends
  // in an empty line); without it the connection ended inside the head (Wine's WinHTTP then
  // passes the lines it has, the cut one dropped). Only Wine is seen here: should a Windows
  // WinHTTP ever give the head without that line, every request would fail at this test, so
  // one TLS self-test on Windows (kestrun-launcher --tls-self-test) confirms it.
  if (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
    throw TransportError("the connection ended inside the response head");
  }
  status_ = code;
  headers_ = std::move(headers);
  // A 204 or 304 answer has no body whatever its head says; a body read to the close is
  // judged by the caller.
  if (!to_close_ && status_ != 204 && status_ != 304) {
    declared_ = declared_length(headers_);
  }
}

std::size_t WinHttpResponse::end_of_body() {
  done_ = true;
  if (declared_ && received_ < *declared_) {
    throw TransportError("the body ended after " + std::to_string(received_) + " of its " +
                         std::to_string(*declared_) + " bytes");
  }
  return 0;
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
      return end_of_body();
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
    return end_of_body();
  }
  received_ += got;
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
