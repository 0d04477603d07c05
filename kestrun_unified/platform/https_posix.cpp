// The HTTPS transport on libcurl. One easy handle in its own multi handle per request: the
// multi interface lets read() pull the body at the caller's pace (the write callback fills
// a bounded buffer and pauses the transfer when it is full) and lets the transport measure
// each wait for data itself, which libcurl's own time-outs cannot do (CURLOPT_TIMEOUT
// bounds the whole exchange, the low-speed limit averages over seconds).
#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string_view>

#include "kestrun_unified/common/config.h"
#include "kestrun_unified/platform/https.h"

namespace kestrun_unified::platform {

namespace {

using Clock = std::chrono::steady_clock;

// The transfer pauses once this much body is buffered and unread: a download reading
// blocks of 1 MiB gets full blocks, and memory stays bounded however fast the peer sends.
constexpr std::size_t BUFFER_HIGH_WATER = 1024 * 1024;
// libcurl's receive buffer, so that a fast body arrives in few large callbacks; a capped
// read receives in small blocks instead, so that little arrives beyond the cap.
constexpr long RECEIVE_BUFFER_SIZE = 256 * 1024;
constexpr long CAPPED_RECEIVE_BUFFER_SIZE = static_cast<long>(CAPPED_RECEIVE_BLOCK);
// The longest single poll; the time-out is checked between polls.
constexpr std::chrono::milliseconds POLL_SLICE{250};

void initialise_curl() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      throw TransportError("libcurl could not be initialised");
    }
  });
}

bool is_malformed_answer(CURLcode code) {
  switch (code) {
    case CURLE_WEIRD_SERVER_REPLY:    // unreadable status line or header
    case CURLE_UNSUPPORTED_PROTOCOL:  // an answer that is not HTTP/1.x (checked: connected)
    case CURLE_BAD_CONTENT_ENCODING:  // a broken transfer coding
    case CURLE_OUT_OF_MEMORY:         // libcurl's verdict on an over-long header line
      return true;
    default:
      return false;
  }
}

struct CurlEasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct CurlMultiDeleter {
  void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
struct CurlListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

using EasyHandle = std::unique_ptr<CURL, CurlEasyDeleter>;
using MultiHandle = std::unique_ptr<CURLM, CurlMultiDeleter>;
using HeaderList = std::unique_ptr<curl_slist, CurlListDeleter>;

bool starts_with_no_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) {
    return false;
  }
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    auto a = static_cast<unsigned char>(text[i]);
    auto b = static_cast<unsigned char>(prefix[i]);
    if (a >= 'A' && a <= 'Z')
      a = static_cast<unsigned char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z')
      b = static_cast<unsigned char>(b - 'A' + 'a');
    if (a != b) {
      return false;
    }
  }
  return true;
}

bool names_header(const HttpHeaders& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& header) { return same_header_name(header.first, name); });
}

class CurlResponse final : public HttpsResponse {
 public:
  CurlResponse(const HttpsOptions& options, const HttpsRequest& request);
  ~CurlResponse() override;

  CurlResponse(const CurlResponse&) = delete;
  CurlResponse& operator=(const CurlResponse&) = delete;

  int status() const override { return status_; }
  const HttpHeaders& headers() const override { return headers_; }
  std::size_t read(char* buffer, std::size_t capacity) override;
  std::size_t held_bytes() const override { return buffered() + kept_by_curl_; }

 private:
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self);

  void configure(const HttpsOptions& options, const HttpsRequest& request);
  // One call of curl_multi_perform, then the completion check.
  void perform();
  // Runs the transfer until `ready()` holds or the transfer has ended, waiting at most
  // `timeout_` between two arrivals of data once the connection stands.
  template <typename Ready>
  void run_until(Ready ready);
  std::size_t buffered() const { return body_.size() - body_offset_; }
  // Whether the buffer holds all that a capped read may still hand out.
  bool cap_reached() const { return cap_ && delivered_ + buffered() >= *cap_; }
  void resume_if_drained();
  [[noreturn]] void fail() const;

  std::chrono::milliseconds timeout_;
  std::optional<std::size_t> cap_;
  // Body bytes handed out by read() so far.
  std::size_t delivered_ = 0;
  char error_text_[CURL_ERROR_SIZE] = {};
  std::string request_body_;
  // Declared before the handles, so that they outlive the easy handle that points at them.
  HeaderList request_headers_;
  HeaderList connect_to_;
  MultiHandle multi_;
  EasyHandle easy_;
  bool attached_ = false;

  // Response head.
  int status_ = 0;
  int line_status_ = 0;
  HttpHeaders headers_;
  bool head_complete_ = false;

  // Body buffer: bytes from body_offset_ on are unread.
  std::string body_;
  std::size_t body_offset_ = 0;
  bool paused_ = false;
  // The block that libcurl keeps, to offer again, since this response paused the transfer.
  std::size_t kept_by_curl_ = 0;

  // Transfer state.
  bool connected_ = false;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  Clock::time_point last_arrival_;
};

CurlResponse::CurlResponse(const HttpsOptions& options, const HttpsRequest& request)
    : timeout_(effective_timeout(request, options)),
      cap_(request.body_cap),
      multi_(curl_multi_init()),
      easy_(curl_easy_init()) {
  if (!multi_ || !easy_) {
    throw TransportError("libcurl handles could not be created");
  }
  configure(options, request);
  if (curl_multi_add_handle(multi_.get(), easy_.get()) != CURLM_OK) {
    throw TransportError("libcurl transfer could not be started");
  }
  attached_ = true;
  try {
    last_arrival_ = Clock::now();
    run_until([this] { return head_complete_; });
    if (!head_complete_) {
      fail();
    }
  } catch (...) {
    curl_multi_remove_handle(multi_.get(), easy_.get());
    throw;
  }
  long code = 0;
  curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &code);
  status_ = code != 0 ? static_cast<int>(code) : line_status_;
}

CurlResponse::~CurlResponse() {
  if (attached_) {
    curl_multi_remove_handle(multi_.get(), easy_.get());
  }
}

void CurlResponse::configure(const HttpsOptions& options, const HttpsRequest& request) {
  CURL* easy = easy_.get();
  auto set = [&](CURLoption option, auto value) {
    if (curl_easy_setopt(easy, option, value) != CURLE_OK) {
      throw TransportError("libcurl refused an option");
    }
  };

  set(CURLOPT_ERRORBUFFER, error_text_);
  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_PATH_AS_IS, 1L);
  set(CURLOPT_DISALLOW_USERNAME_IN_URL, 1L);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_SSL_SESSIONID_CACHE, 0L);
  set(CURLOPT_FORBID_REUSE, 1L);
  set(CURLOPT_FRESH_CONNECT, 1L);
  set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
  set(CURLOPT_HTTP_TRANSFER_DECODING, 1L);
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_NOPROGRESS, 1L);
  set(CURLOPT_BUFFERSIZE, cap_ ? CAPPED_RECEIVE_BUFFER_SIZE : RECEIVE_BUFFER_SIZE);
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout_.count()));
  if (request.ignore_content_length) {
    set(CURLOPT_IGNORE_CONTENT_LENGTH, 1L);
  }

  if (options.ca_bundle) {
    set(CURLOPT_CAINFO, options.ca_bundle->c_str());
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  if (options.connect_to) {
    std::string entry = std::string(SERVICE_HOST) + ":443:" + *options.connect_to;
    connect_to_.reset(curl_slist_append(nullptr, entry.c_str()));
    if (!connect_to_) {
      throw TransportError("libcurl list could not be built");
    }
    set(CURLOPT_CONNECT_TO, connect_to_.get());
    // The seam's address is a local test service: never hand it to a proxy.
    set(CURLOPT_NOPROXY, "*");
  }

  if (request.method == "GET") {
    set(CURLOPT_HTTPGET, 1L);
  } else if (request.method == "POST") {
    set(CURLOPT_POST, 1L);
  } else {
    set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    request_body_ = *request.body;
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_body_.size()));
    set(CURLOPT_POSTFIELDS, request_body_.data());
  }

  // The caller's headers, then empty entries that delete libcurl's own defaults.
  curl_slist* list = nullptr;
  auto append = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) {
      curl_slist_free_all(list);
      throw TransportError("libcurl list could not be built");
    }
    list = next;
  };
  for (const auto& [name, value] : request.headers) {
    // "Name;" is libcurl's form for a header with an empty value.
    append(value.empty() ? name + ";" : name + ": " + value);
  }
  for (std::string_view name : {"Accept", "Content-Type", "Expect", "User-Agent"}) {
    if (!names_header(request.headers, name)) {
      append(std::string(name) + ":");
    }
  }
  append("Accept-Encoding: identity");
  append("Connection: close");
  request_headers_.reset(list);
  set(CURLOPT_HTTPHEADER, request_headers_.get());

  set(CURLOPT_HEADERFUNCTION, &CurlResponse::on_header);
  set(CURLOPT_HEADERDATA, static_cast<void*>(this));
  set(CURLOPT_WRITEFUNCTION, &CurlResponse::on_body);
  set(CURLOPT_WRITEDATA, static_cast<void*>(this));
}

std::size_t CurlResponse::on_header(char* data, std::size_t size, std::size_t count, void* self) {
  auto& response = *static_cast<CurlResponse*>(self);
  const std::size_t length = size * count;
  response.last_arrival_ = Clock::now();
  std::string_view line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  if (starts_with_no_case(line, "HTTP/")) {
    // A new status line: a new head (after an interim 1xx answer).
    response.headers_.clear();
    response.line_status_ = 0;
    const auto space = line.find(' ');
    if (space != std::string_view::npos && line.size() >= space + 4) {
      int code = 0;
      bool digits = true;
      for (std::size_t i = space + 1; i < space + 4; ++i) {
        const char c = line[i];
        digits = digits && c >= '0' && c <= '9';
        code = code * 10 + (c - '0');
      }
      response.line_status_ = digits ? code : 0;
    }
    return length;
  }
  if (line.empty()) {
    // The blank line that ends a head. An interim answer's head is followed by another.
    const bool interim = response.line_status_ >= 100 && response.line_status_ < 200;
    if (!interim) {
      response.head_complete_ = true;
    }
    return length;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !response.headers_.empty()) {
    response.headers_.back().second.append(line);
    return length;
  }
  const auto colon = line.find(':');
  std::string_view name = line.substr(0, colon);
  std::string_view value;
  if (colon != std::string_view::npos) {
    value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
      value.remove_prefix(1);
    }
  }
  response.headers_.emplace_back(std::string(name), std::string(value));
  return length;
}

std::size_t CurlResponse::on_body(char* data, std::size_t size, std::size_t count, void* self) {
  auto& response = *static_cast<CurlResponse*>(self);
  const std::size_t length = size * count;
  if (response.buffered() >= BUFFER_HIGH_WATER || response.cap_reached()) {
    response.paused_ = true;
    response.kept_by_curl_ = length;
    return CURL_WRITEFUNC_PAUSE;
  }
  response.kept_by_curl_ = 0;
  response.last_arrival_ = Clock::now();
  // A body implies the head is complete, even when libcurl skipped a blank line.
  response.head_complete_ = true;
  if (response.body_offset_ > 0 && response.body_offset_ >= response.body_.size() / 2) {
    response.body_.erase(0, response.body_offset_);
    response.body_offset_ = 0;
  }
  std::size_t kept = length;
  if (response.cap_) {
    // Bytes past the cap are never handed out, so they are not kept either: the buffer
    // never holds more than the cap still allows, and once it holds that much the transfer
    // pauses, with at most the one receive block that libcurl then keeps.
    kept = std::min(kept, *response.cap_ - response.delivered_ - response.buffered());
  }
  response.body_.append(data, kept);
  return length;
}

void CurlResponse::perform() {
  int running = 0;
  const CURLMcode code = curl_multi_perform(multi_.get(), &running);
  if (code != CURLM_OK) {
    done_ = true;
    result_ = CURLE_RECV_ERROR;
    return;
  }
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_.get(), &left)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == easy_.get()) {
      done_ = true;
      result_ = message->data.result;
    }
  }
  if (!connected_) {
    curl_off_t established = 0;
    if (curl_easy_getinfo(easy_.get(), CURLINFO_APPCONNECT_TIME_T, &established) == CURLE_OK &&
        established > 0) {
      connected_ = true;
      last_arrival_ = Clock::now();
    }
  }
}

template <typename Ready>
void CurlResponse::run_until(Ready ready) {
  perform();
  while (!ready() && !done_) {
    std::chrono::milliseconds wait = POLL_SLICE;
    if (connected_) {
      // Until the connection stands, CURLOPT_CONNECTTIMEOUT_MS is the limit.
      const auto idle =
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - last_arrival_);
      if (idle >= timeout_) {
        throw TransportError("time-out waiting for data");
      }
      wait = std::min(wait, timeout_ - idle);
    }
    if (curl_multi_poll(multi_.get(), nullptr, 0, static_cast<int>(wait.count()), nullptr) !=
        CURLM_OK) {
      throw TransportError("libcurl poll failed");
    }
    perform();
  }
}

void CurlResponse::resume_if_drained() {
  if (paused_ && buffered() < BUFFER_HIGH_WATER && !cap_reached()) {
    paused_ = false;
    // May call on_body at once, which may pause again.
    curl_easy_pause(easy_.get(), CURLPAUSE_CONT);
  }
}

std::size_t CurlResponse::read(char* buffer, std::size_t capacity) {
  if (cap_) {
    // Past the cap the body has ended for the caller.
    capacity = std::min(capacity, *cap_ - delivered_);
  }
  if (capacity == 0) {
    return 0;
  }
  if (buffered() == 0 && !done_) {
    // A new wait for data begins now.
    last_arrival_ = Clock::now();
    resume_if_drained();
    run_until([this] { return buffered() > 0; });
  }
  if (buffered() > 0) {
    // Gather what has arrived meanwhile, without waiting.
    while (buffered() < capacity && !done_ && !paused_) {
      const std::size_t before = buffered();
      perform();
      if (buffered() == before) {
        break;
      }
    }
    const std::size_t count = std::min(capacity, buffered());
    std::memcpy(buffer, body_.data() + body_offset_, count);
    body_offset_ += count;
    delivered_ += count;
    if (body_offset_ == body_.size()) {
      body_.clear();
      body_offset_ = 0;
    }
    resume_if_drained();
    return count;
  }
  if (result_ != CURLE_OK) {
    fail();
  }
  return 0;
}

void CurlResponse::fail() const {
  std::string text = curl_easy_strerror(result_);
  if (error_text_[0] != '\0') {
    text += ": ";
    text += error_text_;
  }
  if (result_ == CURLE_OK) {
    // libcurl accepts a connection that closes in the middle of the head: an early close.
    throw TransportError("the connection closed before the response head was complete");
  }
  if (connected_ && is_malformed_answer(result_)) {
    throw MalformedResponse(text);
  }
  throw TransportError(text);
}

class CurlTransport final : public HttpsTransport {
 public:
  explicit CurlTransport(HttpsOptions options) : options_(std::move(options)) {}

  std::unique_ptr<HttpsResponse> open(const HttpsRequest& request) const override {
    return std::make_unique<CurlResponse>(options_, request);
  }

 private:
  HttpsOptions options_;
};

}  // namespace

std::shared_ptr<const HttpsTransport> make_https_transport(HttpsOptions options) {
  initialise_curl();
  return std::make_shared<CurlTransport>(std::move(options));
}

}  // namespace kestrun_unified::platform
