// The safe local JSON helpers through which every JSON file of the launcher is read and
// written: the settings file, the install markers and the current records.
//
// Reads are capped and refuse links; writes go through a synced temporary file in the target's
// folder and one atomic replacement, so a reader sees the whole old file or the whole new one.
// The helpers keep no state and may run on any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string_view>

#include "kestrun_unified/common/json.h"
#include "kestrun_unified/platform/files.h"

namespace kestrun_unified::settings {

// Default cap of _read_json, in bytes.
inline constexpr std::size_t JSON_READ_LIMIT = 65536;

// Temporary files of _atomic_json: TEMPORARY_PREFIX, eight random characters of
// [a-z0-9_], TEMPORARY_SUFFIX.
inline constexpr std::string_view TEMPORARY_PREFIX = ".json-";
inline constexpr std::string_view TEMPORARY_SUFFIX = ".tmp";

inline constexpr std::string_view LINKED_FOLDER =
    "A pasta do launcher não pode usar links ou junctions.";
inline constexpr std::string_view LINKED_FILE = "Arquivo de configuração não pode ser um link.";

// True when the entry itself is a symbolic link or a directory junction; a missing path is
// no link. Throws std::filesystem::filesystem_error when the entry's attributes cannot be
// read for another reason than its absence.
bool _is_link(const std::filesystem::path& path);

// The JSON object in the file at `path`, or an empty object when the file is a link, is
// larger than `limit` bytes (a file of exactly `limit` bytes is read), cannot be read (a
// folder in its place included), is not strict UTF-8 (a byte-order mark included), is not
// JSON or holds another value than an object. Never throws.
json::Object _read_json(const std::filesystem::path& path,
                        std::size_t limit = JSON_READ_LIMIT) noexcept;

// _read_json for a file too large to hold whole, with the members of its object handed to
// `handler` as they are read (the object under `streamed_key` member by member, see
// json::parse_streamed). Returns true when the file reads as a JSON object; false in every
// case in which _read_json gives an empty object for another reason than the file holding
// one, and what `handler` received is then void. Never throws; a failure of `handler` counts
// as an unreadable file.
bool _read_json_streamed(const std::filesystem::path& path, std::size_t limit,
                         std::string_view streamed_key, json::StreamedObject& handler) noexcept;

// Creates the folder `path` with its missing ancestors. Before anything is created, the
// folder and each ancestor up to the root are tested, in that order: a link among them
// throws unified_launcher::LauncherError(LINKED_FOLDER). Existing folders are no error.
// Failures of the creation pass through as std::filesystem::filesystem_error.
void _mkdir(const std::filesystem::path& path);

// Writes `value` in the launcher's written form to `path`: _mkdir on its folder; a new
// temporary file there, created exclusively with owner-only permissions; write, sync and
// close; then, unless `path` is a link (LauncherError(LINKED_FILE), link and target left
// untouched), one atomic replacement. The temporary file is removed on every path out.
// File-system failures pass through untranslated. `ops` is the file system to use (a seam
// for simulated disk failures).
void _atomic_json(const std::filesystem::path& path, const json::Value& value,
                  const platform::FileOps& ops = platform::native_file_ops());

// _atomic_json of the document that `produce` writes into the writer it is given: the same
// steps, with the written form streamed into the temporary file as it is produced, so that
// the document is never held whole. A failure of `produce` is one more failure after step 2.
void _atomic_json(const std::filesystem::path& path,
                  const std::function<void(json::DocumentWriter& writer)>& produce,
                  const platform::FileOps& ops = platform::native_file_ops());

}  // namespace kestrun_unified::settings
