#include "kestrun_unified/install/download.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "kestrun_unified/platform/https.h"
#include "kestrun_unified/platform/sha256.h"
#include "kestrun_unified/service/validation.h"

namespace kestrun_unified::install {

namespace {

using service::APIError;

// Runs `step` and replaces a failure of the transport, of the file system or of the digest
// computation by the one sentence of a failed download. The user-facing errors of the way
// (LauncherError) are no system errors and pass unchanged; so does anything else. A
// malformed answer counts as a failed transfer.
template <typename Step>
auto download_step(Step&& step) -> decltype(step()) {
  try {
    return step();
  } catch (const platform::TransportError&) {
  } catch (const platform::MalformedResponse&) {
  } catch (const platform::DigestError&) {
  } catch (const std::system_error&) {  // std::filesystem::filesystem_error included
  }
  throw LauncherError(std::string(DOWNLOAD_FAILED));
}

// Every Content-Length field, joined as HTTP joins repeated fields (", "); nullopt when
// there is none.
std::optional<std::string> content_length(const platform::HttpHeaders& headers) {
  std::optional<std::string> joined;
  for (const auto& [name, value] : headers) {
    if (!platform::same_header_name(name, "content-length")) {
      continue;
    }
    joined = joined ? *joined + ", " + value : value;
  }
  return joined;
}

// One or more ASCII digits spelling exactly `size` (leading zeros allowed).
bool spells_size(std::string_view value, std::int64_t size) {
  if (value.empty()) {
    return false;
  }
  std::int64_t number = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') {
      return false;
    }
    number = number * 10 + (c - '0');
    if (number > size) {
      return false;  // also keeps the number from overflowing
    }
  }
  return number == size;
}

// Feeds blocks to a SHA-256 computation on a thread of its own, so that hashing a block runs
// beside writing it. One block at a time: start(), then wait() before the block's memory is
// used again. Destruction waits for a block in progress.
class BackgroundDigest {
 public:
  BackgroundDigest() : thread_([this] { run(); }) {}
  BackgroundDigest(const BackgroundDigest&) = delete;
  BackgroundDigest& operator=(const BackgroundDigest&) = delete;
  ~BackgroundDigest() {
    {
      const std::lock_guard guard(mutex_);
      quit_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  void start(const char* data, std::size_t size) {
    {
      const std::lock_guard guard(mutex_);
      data_ = data;
      size_ = size;
      pending_ = true;
    }
    changed_.notify_all();
  }

  // Waits for the block in progress; rethrows a failure of the computation.
  void wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !pending_; });
    if (failure_) {
      std::rethrow_exception(std::exchange(failure_, nullptr));
    }
  }

  std::string hex_digest() {
    wait();
    return digest_.hex_digest();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    while (true) {
      changed_.wait(lock, [this] { return pending_ || quit_; });
      if (!pending_) {
        return;
      }
      const char* data = data_;
      const std::size_t size = size_;
      lock.unlock();
      std::exception_ptr failure;
      try {
        digest_.update(data, size);
      } catch (...) {
        failure = std::current_exception();
      }
      lock.lock();
      failure_ = failure;
      pending_ = false;
      changed_.notify_all();
    }
  }

  platform::Sha256 digest_;
  std::mutex mutex_;
  std::condition_variable changed_;
  const char* data_ = nullptr;
  std::size_t size_ = 0;
  bool pending_ = false;
  bool quit_ = false;
  std::exception_ptr failure_;
  std::thread thread_;  // last: starts once everything above exists
};

}  // namespace

bool content_length_agrees(const platform::HttpHeaders& headers, std::int64_t size) {
  const std::optional<std::string> length = content_length(headers);
  return !length || spells_size(*length, size);
}

void _progress(const ProgressCallback& progress, std::int64_t value, std::string_view message) {
  unified_launcher::report_progress(progress, value, std::string(message));
}

std::string _sha(const std::filesystem::path& path) {
  return platform::sha256_file(path);
}

void _download(const service::ServiceClient& client, const Manifest& manifest,
               const std::filesystem::path& destination, const ProgressCallback& progress,
               const platform::FileOps& ops) {
  service::ServiceRequest request;
  request.url = manifest.download();
  request.headers = {{"User-Agent", std::string(service::USER_AGENT)}};
  request.ignore_content_length = true;

  const auto size = static_cast<std::uint64_t>(manifest.size());
  std::uint64_t count = 0;

  std::string actual_digest;
  {
    const std::unique_ptr<service::ServiceResponse> response =
        download_step([&] { return client._open(request, DOWNLOAD_TIMEOUT); });
    platform::File file = download_step([&] { return platform::create_exclusive(destination); });

    service::_url(json::Value(response->url()), ".zip");
    if (response->status() != 200) {
      throw APIError(response->status());
    }
    const std::optional<std::string> length = content_length(response->headers());
    if (!content_length_agrees(response->headers(), manifest.size())) {
      throw LauncherError(std::string(LENGTH_MISMATCH));
    }

    const auto block = std::make_unique_for_overwrite<char[]>(DOWNLOAD_BLOCK);
    std::optional<BackgroundDigest> digest;  // after `block`, which it reads until destroyed
    download_step([&] { digest.emplace(); });
    while (true) {
      // An announced body, its length already tested, ends after that many bytes, whether
      // or not the peer closes then; an unannounced one ends with the connection.
      std::size_t want = DOWNLOAD_BLOCK;
      if (length) {
        if (count == size) {
          break;
        }
        want = static_cast<std::size_t>(std::min<std::uint64_t>(want, size - count));
      }
      const std::size_t got = download_step([&] { return response->read(block.get(), want); });
      if (got == 0) {
        break;
      }
      count += got;
      if (count > size) {
        throw LauncherError(std::string(DOWNLOAD_TOO_LONG));
      }
      digest->start(block.get(), got);
      download_step([&] { ops.write(file, std::string_view(block.get(), got)); });
      download_step([&] { digest->wait(); });
      const std::uint64_t percent =
          std::min<std::uint64_t>(DOWNLOAD_PROGRESS_END, count * DOWNLOAD_PROGRESS_END / size);
      _progress(progress, static_cast<std::int64_t>(percent), DOWNLOADING);
    }
    download_step([&] { ops.close(file); });
    actual_digest = download_step([&] { return digest->hex_digest(); });
  }

  if (count != size || actual_digest != manifest.sha256()) {
    throw LauncherError(std::string(DOWNLOAD_REFUSED));
  }
}

}  // namespace kestrun_unified::install
