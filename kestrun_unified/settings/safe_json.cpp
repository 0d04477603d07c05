#include "kestrun_unified/settings/safe_json.h"

#include <cstdint>
#include <optional>
#include <span>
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

// The file at a path, read from its start again on every rewind, and refused (read as
// ending) once it is found longer than the cap.
class CappedFile final : public json::ByteSource {
 public:
  CappedFile(fs::path path, std::size_t limit) : path_(std::move(path)), limit_(limit) { rewind(); }

  bool too_long() const { return too_long_; }

  std::size_t read(char* buffer, std::size_t size) override {
    if (too_long_) {
      return 0;
    }
    const std::size_t got = file_.read_some(std::span<char>(buffer, size));
    read_ += got;
    if (read_ > limit_) {
      too_long_ = true;
      return 0;
    }
    return got;
  }

  void rewind() override {
    file_ = platform::open_for_reading(path_);
    read_ = 0;
    too_long_ = file_.size() > limit_;
  }

 private:
  fs::path path_;
  std::size_t limit_;
  platform::File file_;
  std::uint64_t read_ = 0;
  bool too_long_ = false;
};

// Writes an already produced document to a new temporary file beside `path` and puts it in
// place: steps 1 to 6 of every atomic write.
void write_atomically(const fs::path& path,
                      const std::function<void(const json::DocumentWriter::Sink&)>& produce,
                      const platform::FileOps& ops) {
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  _mkdir(folder);
  platform::UniqueFile created =
      platform::create_unique_file(folder, TEMPORARY_PREFIX, TEMPORARY_SUFFIX);
  TemporaryRemoval removal(created.path);
  platform::File file = std::move(created.file);
  produce([&](std::string_view bytes) { ops.write(file, bytes); });
  ops.sync(file);
  ops.close(file);
  if (_is_link(path)) {
    throw LauncherError(std::string(LINKED_FILE));
  }
  ops.replace(created.path, path);
  removal.committed();
}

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

bool _read_json_streamed(const fs::path& path, std::size_t limit, std::string_view streamed_key,
                         json::StreamedObject& handler) noexcept {
  try {
    if (_is_link(path)) {
      return false;
    }
    // Invalid UTF-8 is refused by the reader itself: inside strings it validates every
    // sequence, and anywhere else a byte beyond ASCII is a syntax error.
    CappedFile file(path, limit);
    const bool object = json::parse_streamed(file, streamed_key, handler);
    return object && !file.too_long();
  } catch (...) {
    return false;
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
  write_atomically(
      path, [&](const json::DocumentWriter::Sink& write) { write(document); }, ops);
}

void _atomic_json(const fs::path& path,
                  const std::function<void(json::DocumentWriter& writer)>& produce,
                  const platform::FileOps& ops) {
  write_atomically(
      path,
      [&](const json::DocumentWriter::Sink& write) {
        json::DocumentWriter writer(platform::NATIVE_NEWLINE, write);
        produce(writer);
        writer.finish();
      },
      ops);
}

}  // namespace kestrun_unified::settings
