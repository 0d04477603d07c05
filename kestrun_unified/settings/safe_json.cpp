#include "kestrun_unified/settings/safe_json.h"

#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "kestrun_unified/common/text.h"
#include "kestrun_unified/platform/os.h"
#include "unified_launcher/core_contract.h"

namespace kestrun_unified::settings {
namespace fs = std::filesystem;
using unified_launcher::LauncherError;

namespace {

// Removes the temporary file on every path out of _atomic_json unless it has become the
// target. Declared before the open file, so the file is closed before it is removed.
class TemporaryRemoval {
 public:
  explicit TemporaryRemoval(fs::path path) : path_(std::move(path)) {}
  TemporaryRemoval(const TemporaryRemoval&) = delete;
  TemporaryRemoval& operator=(const TemporaryRemoval&) = delete;
  ~TemporaryRemoval() {
    if (!path_.empty()) {
      try {
        platform::remove_file(path_);
      } catch (...) {
        // The failure in flight, if any, is the one to report; a stray temporary file is
        // harmless and carries the temporary prefix.
      }
    }
  }
  void committed() { path_.clear(); }

 private:
  fs::path path_;
};

}  // namespace

bool _is_link(const fs::path& path) {
  return platform::is_link(path);
}

json::Object _read_json(const fs::path& path, std::size_t limit) noexcept {
  try {
    if (_is_link(path)) {
      return json::Object();
    }
    std::optional<std::string> bytes = platform::read_capped(path, limit);
    if (!bytes || !text::is_valid_utf8(*bytes)) {
      return json::Object();
    }
    json::Value value = json::parse(*bytes);
    if (!value.is_object()) {
      return json::Object();
    }
    return std::move(value.as_object());
  } catch (...) {
    return json::Object();
  }
}

void _mkdir(const fs::path& path) {
  // Not normalised: "link/.." must still meet "link" among the ancestors.
  fs::path folder = fs::absolute(path);
  while (true) {
    if (_is_link(folder)) {
      throw LauncherError(std::string(LINKED_FOLDER));
    }
    fs::path parent = folder.parent_path();
    if (parent == folder) {
      break;
    }
    folder = std::move(parent);
  }
  platform::create_folders(path);
}

void _atomic_json(const fs::path& path, const json::Value& value, const platform::FileOps& ops) {
  // Serialised first: a document that cannot be written leaves nothing behind.
  const std::string document = json::write_document(value, platform::NATIVE_NEWLINE);
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  _mkdir(folder);
  platform::UniqueFile created =
      platform::create_unique_file(folder, TEMPORARY_PREFIX, TEMPORARY_SUFFIX);
  TemporaryRemoval removal(created.path);
  platform::File file = std::move(created.file);
  ops.write(file, document);
  ops.sync(file);
  ops.close(file);
  if (_is_link(path)) {
    throw LauncherError(std::string(LINKED_FILE));
  }
  ops.replace(created.path, path);
  removal.committed();
}

}  // namespace kestrun_unified::settings
