// The archive download and two small routines that the whole installation subsystem shares:
// the SHA-256 of a file and the forwarding of a progress report.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "kestrun_unified/install/manifest.h"
#include "kestrun_unified/platform/files.h"
#include "kestrun_unified/platform/https.h"
#include "kestrun_unified/platform/sha256.h"
#include "kestrun_unified/service/client.h"
#include "unified_launcher/core_contract.h"

namespace kestrun_unified::install {

using unified_launcher::ProgressCallback;

// Connecting, and each wait for data, while the archive is fetched.
inline constexpr std::chrono::seconds DOWNLOAD_TIMEOUT{30};
// Largest block of the body read, written and hashed at once (1 MiB).
inline constexpr std::size_t DOWNLOAD_BLOCK = 1048576;
// The download's share of the progress bar: 0 to this percentage.
inline constexpr std::int64_t DOWNLOAD_PROGRESS_END = 80;

inline constexpr std::string_view DOWNLOADING = "Baixando atualização...";
inline constexpr std::string_view DOWNLOAD_FAILED = "Não foi possível baixar a atualização.";
inline constexpr std::string_view LENGTH_MISMATCH = "O tamanho do download difere do manifesto.";
inline constexpr std::string_view DOWNLOAD_TOO_LONG = "Download excede o tamanho publicado.";
inline constexpr std::string_view DOWNLOAD_REFUSED =
    "Atualização recusada: tamanho ou SHA-256 não confere.";

// The Content-Length rule: true when `headers` carry no Content-Length field, or when its
// value (several fields joined with ", ", as HTTP joins repeated fields; the name matched
// without regard to ASCII letter case) is one or more ASCII digits spelling exactly `size`,
// leading zeros allowed. An empty value, a sign, a point or any other character fails.
bool content_length_agrees(const platform::HttpHeaders& headers, std::int64_t size);

// Calls `progress` once with (value, message) when a callback is given. Whatever the
// callback throws (Cancelled once the window has closed) propagates unchanged.
void _progress(const ProgressCallback& progress, std::int64_t value, std::string_view message);

// The SHA-256 of the file's content as 64 lower-case hexadecimal digits, read in blocks of
// 1 MiB. A failure to open or read the file passes through untranslated.
std::string _sha(const std::filesystem::path& path);

// Downloads the manifest's archive into `destination`, a path where nothing exists yet.
// One GET with "User-Agent: KestrunSuiteLauncher/1.0" alone, through `client._open` with
// DOWNLOAD_TIMEOUT per wait. Content-Length is judged here, as plain ASCII digits equal to
// the size; once it has passed, the body ends after that many bytes without waiting for the
// peer to close (a body that stops sooner simply ends). Without Content-Length the body is
// read until the peer closes. The body goes in blocks of at most
// DOWNLOAD_BLOCK into the exclusively created file, hashed while written; the block that
// would carry the count past the size is not written. After each block, progress
// min(80, count * 80 / size) with DOWNLOADING.
//
// Throws, the first failure winning: the LauncherError of `_url` (a redirect target, the
// final address), APIError (a status other than 200), LENGTH_MISMATCH, DOWNLOAD_TOO_LONG,
// DOWNLOAD_FAILED (any transport failure, time-out or malformed answer, any failure to
// create or write the file, and a failure of the digest computation, platform::DigestError),
// whatever `progress` throws, and finally DOWNLOAD_REFUSED when the length or the digest differ.
// `destination` may stay behind, empty or partly written; removing it is the caller's business.
// `ops` writes and closes the file (a seam for simulated disk failures); `digests` is the
// digest engine's seam.
void _download(const service::ServiceClient& client, const Manifest& manifest,
               const std::filesystem::path& destination, const ProgressCallback& progress,
               const platform::FileOps& ops = platform::native_file_ops(),
               platform::DigestSeam digests = {});

}  // namespace kestrun_unified::install
