#include "kestrun_unified/install/download.h"

#include <algorithm>
#include <array>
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

#include "kestrun_unified/install/background_writer.h"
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
               const platform::FileOps& ops, platform::DigestSeam digests) {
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

    // Two blocks of half the largest size, so that the pair takes the memory of one: while
    // one is written and hashed, the next is received into the other. Each block's outcome is
    // still taken in the order of a block at a time (its count, its writing and hashing, its
    // progress report, and only then a failure to receive the next).
    constexpr std::size_t block_size = DOWNLOAD_BLOCK / 2;
    const std::array<std::unique_ptr<char[]>, 2> blocks = {
        std::make_unique_for_overwrite<char[]>(block_size),
        std::make_unique_for_overwrite<char[]>(block_size)};
    std::optional<BackgroundWriter> writer;  // after `blocks`, which it reads until destroyed
    download_step([&] { writer.emplace(ops, file, digests); });
    // An announced body, its length already tested, ends after that many bytes, whether or
    // not the peer closes then; an unannounced one ends with the connection.
    const auto receive = [&](char* block) -> std::size_t {
      std::size_t want = block_size;
      if (length) {
        if (count == size) {
          return 0;
        }
        want = static_cast<std::size_t>(std::min<std::uint64_t>(want, size - count));
      }
      return download_step([&] { return response->read(block, want); });
    };
    std::size_t current = 0;
    std::size_t got = receive(blocks[current].get());
    while (got > 0) {
      count += got;
      if (count > size) {
        throw LauncherError(std::string(DOWNLOAD_TOO_LONG));
      }
      writer->start(blocks[current].get(), got);
      current = 1 - current;
      std::exception_ptr receive_failure;
      try {
        got = receive(blocks[current].get());
      } catch (...) {
        receive_failure = std::current_exception();
      }
      download_step([&] { writer->wait(); });
      const std::uint64_t percent =
          std::min<std::uint64_t>(DOWNLOAD_PROGRESS_END, count * DOWNLOAD_PROGRESS_END / size);
      _progress(progress, static_cast<std::int64_t>(percent), DOWNLOADING);
      if (receive_failure) {
        std::rethrow_exception(receive_failure);
      }
    }
    actual_digest = download_step([&] { return hex_of(writer->digest()); });
    writer.reset();
    download_step([&] { ops.close(file); });
  }

  if (count != size || actual_digest != manifest.sha256()) {
    throw LauncherError(std::string(DOWNLOAD_REFUSED));
  }
}

}  // namespace kestrun_unified::install
