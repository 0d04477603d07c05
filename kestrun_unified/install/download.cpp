#include "kestrun_unified/install/download.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>

#include "kestrun_unified/platform/https.h"
#include "kestrun_unified/platform/sha256.h"
#include "kestrun_unified/service/validation.h"

namespace kestrun_unified::install {

namespace {

using service::APIError;

// Runs `step` and replaces a failure of the transport or of the file system by the one
// sentence of a failed download. The user-facing errors of the way (LauncherError) are no
// system errors and pass unchanged; so does anything else. A malformed answer counts as a
// failed transfer.
template <typename Step>
auto download_step(Step&& step) -> decltype(step()) {
  try {
    return step();
  } catch (const platform::TransportError&) {
  } catch (const platform::MalformedResponse&) {
  } catch (const std::system_error&) {  // std::filesystem::filesystem_error included
  }
  throw LauncherError(std::string(DOWNLOAD_FAILED));
}

// Every Content-Length field, joined as HTTP joins repeated fields (", "); nullopt when
// there is none.
std::optional<std::string> content_length(const service::ServiceResponse& response) {
  std::optional<std::string> joined;
  for (const auto& [name, value] : response.headers()) {
    if (name.size() != 14) {
      continue;
    }
    bool same = true;
    for (std::size_t i = 0; i < name.size() && same; ++i) {
      const char c = name[i];
      const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      same = lower == "content-length"[i];
    }
    if (!same) {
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
  platform::Sha256 digest;

  std::string actual_digest;
  {
    const std::unique_ptr<service::ServiceResponse> response =
        download_step([&] { return client._open(request, DOWNLOAD_TIMEOUT); });
    platform::File file = download_step([&] { return platform::create_exclusive(destination); });

    service::_url(json::Value(response->url()), ".zip");
    if (response->status() != 200) {
      throw APIError(response->status());
    }
    if (const auto length = content_length(*response)) {
      if (!spells_size(*length, manifest.size())) {
        throw LauncherError(std::string(LENGTH_MISMATCH));
      }
    }

    const auto block = std::make_unique_for_overwrite<char[]>(DOWNLOAD_BLOCK);
    while (true) {
      const std::size_t got =
          download_step([&] { return response->read(block.get(), DOWNLOAD_BLOCK); });
      if (got == 0) {
        break;
      }
      count += got;
      if (count > size) {
        throw LauncherError(std::string(DOWNLOAD_TOO_LONG));
      }
      download_step([&] { ops.write(file, std::string_view(block.get(), got)); });
      digest.update(block.get(), got);
      const std::uint64_t percent =
          std::min<std::uint64_t>(DOWNLOAD_PROGRESS_END, count * DOWNLOAD_PROGRESS_END / size);
      _progress(progress, static_cast<std::int64_t>(percent), DOWNLOADING);
    }
    download_step([&] { ops.close(file); });
    actual_digest = digest.hex_digest();
  }

  if (count != size || actual_digest != manifest.sha256()) {
    throw LauncherError(std::string(DOWNLOAD_REFUSED));
  }
}

}  // namespace kestrun_unified::install
