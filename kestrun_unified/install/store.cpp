#include "kestrun_unified/install/store.h"

#include <algorithm>
#include <array>
#include <atomic>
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
#include <vector>

#include "kestrun_unified/common/json.h"
#include "kestrun_unified/common/text.h"
#include "kestrun_unified/install/archive.h"
#include "kestrun_unified/install/download.h"
#include "kestrun_unified/platform/folder_reader.h"
#include "kestrun_unified/platform/os.h"
#include "kestrun_unified/platform/sha256.h"
#include "kestrun_unified/settings/safe_json.h"

namespace kestrun_unified::install {

namespace fs = std::filesystem;

namespace {

std::string utf8_of(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

fs::path path_of_utf8(std::string_view text) {
  return fs::path(std::u8string(text.begin(), text.end()));
}

// Path equality as the platform's file system sees it: on Windows without regard to letter
// case.
bool same_path(const fs::path& a, const fs::path& b) {
  if (platform::IS_WINDOWS) {
    const std::u8string first = a.generic_u8string();
    const std::u8string second = b.generic_u8string();
    return text::case_fold(std::string(first.begin(), first.end())) ==
           text::case_fold(std::string(second.begin(), second.end()));
  }
  return a == b;
}

[[noreturn]] void fail(std::string_view sentence) {
  throw LauncherError(std::string(sentence));
}

// The regular files below a folder, found by the walk, grouped by the folder that holds them.
struct WalkedTree {
  struct Entry {
    std::uint32_t folder;  // index into `folders`
    std::string name;
  };
  // Relative paths of the folders that hold files, "" for the walked folder itself.
  std::vector<std::string> folders;
  std::vector<Entry> files;

  std::string relative_path(const Entry& entry) const {
    const std::string& folder = folders[entry.folder];
    return folder.empty() ? entry.name : folder + "/" + entry.name;
  }
};

void walk_folder(const platform::FolderReader& reader, const std::string& relative,
                 WalkedTree& tree, const std::atomic<bool>& stop) {
  if (stop.load(std::memory_order_relaxed)) {
    return;  // the result is not wanted any more
  }
  const std::vector<platform::FolderEntry> entries = reader.entries();
  std::vector<const platform::FolderEntry*> subfolders;
  bool holds_files = false;
  for (const platform::FolderEntry& entry : entries) {
    switch (entry.kind) {
      case platform::EntryKind::link:
        fail(LINK_IN_INSTALL);
      case platform::EntryKind::folder:
        subfolders.push_back(&entry);
        break;
      case platform::EntryKind::regular:
        if (relative.empty() && entry.name == MARKER) {
          break;
        }
        if (!holds_files) {
          holds_files = true;
          tree.folders.push_back(relative);
        }
        tree.files.push_back({static_cast<std::uint32_t>(tree.folders.size() - 1), entry.name});
        break;
      case platform::EntryKind::other:
        fail(SPECIAL_IN_INSTALL);
    }
  }
  for (const platform::FolderEntry* subfolder : subfolders) {
    walk_folder(reader.open_folder(subfolder->name),
                relative.empty() ? subfolder->name : relative + "/" + subfolder->name, tree, stop);
  }
}

// A SHA-256 digest as 32 bytes: half the memory of its text for a large installation.
using Digest = std::array<unsigned char, 32>;

int hex_value(char c) {
  return c <= '9' ? c - '0' : c - 'a' + 10;
}

// `hex` is 64 lower-case hexadecimal digits, as Sha256 produces them.
Digest digest_of_hex(std::string_view hex) {
  Digest digest{};
  for (std::size_t i = 0; i < digest.size(); ++i) {
    digest[i] = static_cast<unsigned char>(hex_value(hex[2 * i]) * 16 + hex_value(hex[2 * i + 1]));
  }
  return digest;
}

constexpr char HEX[] = "0123456789abcdef";

// Whether `text` is exactly the digest's lower-case hexadecimal text.
bool digest_is(const Digest& digest, std::string_view text) {
  if (text.size() != 2 * digest.size()) {
    return false;
  }
  for (std::size_t i = 0; i < digest.size(); ++i) {
    if (text[2 * i] != HEX[digest[i] >> 4] || text[2 * i + 1] != HEX[digest[i] & 0xF]) {
      return false;
    }
  }
  return true;
}

std::string digest_text(const Digest& digest) {
  std::string text(2 * digest.size(), '0');
  for (std::size_t i = 0; i < digest.size(); ++i) {
    text[2 * i] = HEX[digest[i] >> 4];
    text[2 * i + 1] = HEX[digest[i] & 0xF];
  }
  return text;
}

// The walk of a folder and the digests of its files, computed on all cores. The work starts
// on a helper thread when the object is made, so that the caller can read the install
// marker meanwhile; the caller's thread joins the hashing in take(). The whole tree is walked
// before anything is hashed, so its refusals (a link, a special file) come before any failure
// to read. Destroyed before take(), the work stops early and its result and failures are
// dropped.
class FolderDigests {
 public:
  struct Result {
    WalkedTree tree;
    std::vector<Digest> digests;  // per file of the tree
  };

  explicit FolderDigests(fs::path folder)
      : folder_(std::move(folder)), helper_([this] { run_helper(); }) {}
  FolderDigests(const FolderDigests&) = delete;
  FolderDigests& operator=(const FolderDigests&) = delete;
  ~FolderDigests() {
    stop_ = true;
    if (helper_.joinable()) {
      helper_.join();
    }
  }

  // Waits for the walk, hashes with the calling thread (and more helpers where the machine
  // has more cores), and returns the result; throws the first failure.
  Result take() {
    bool walk_failed = false;
    {
      std::unique_lock lock(mutex_);
      walked_changed_.wait(lock, [this] { return walked_; });
      walk_failed = failure_ != nullptr;
    }
    if (!walk_failed) {
      std::vector<std::thread> extra;
      const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
      try {
        for (std::size_t i = 2; i < cores && i < runs_.size(); ++i) {
          extra.emplace_back([this] { hash(); });
        }
      } catch (...) {
        fail(std::current_exception());
      }
      hash();
      for (std::thread& thread : extra) {
        thread.join();
      }
    }
    helper_.join();
    // Every worker has stopped: failure_ and result_ are the caller's now.
    if (failure_) {
      std::rethrow_exception(failure_);
    }
    return std::move(result_);
  }

 private:
  void run_helper() {
    try {
      walk_folder(platform::FolderReader::open(folder_), "", result_.tree, stop_);
      result_.digests.resize(result_.tree.files.size());
      plan_runs();
    } catch (...) {
      fail(std::current_exception());
    }
    {
      const std::lock_guard guard(mutex_);
      walked_ = true;
    }
    walked_changed_.notify_all();
    if (!stop_) {
      hash();
    }
  }

  void fail(std::exception_ptr failure) {
    stop_ = true;
    const std::lock_guard guard(mutex_);
    if (!failure_) {
      failure_ = std::move(failure);
    }
  }

  // Splits the files into runs of one folder each (long folders into several runs), so that
  // a worker opens a folder once for a run, while large files still spread over the workers.
  void plan_runs() {
    const std::vector<WalkedTree::Entry>& files = result_.tree.files;
    const std::size_t workers = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t longest =
        std::clamp<std::size_t>(files.size() / (workers * RUNS_PER_WORKER), 1, MAX_RUN);
    for (std::size_t begin = 0; begin < files.size();) {
      std::size_t end = begin + 1;
      while (end < files.size() && end - begin < longest &&
             files[end].folder == files[begin].folder) {
        ++end;
      }
      runs_.push_back({begin, end});
      begin = end;
    }
  }

  // Takes runs until none is left.
  void hash() {
    try {
      const auto buffer = std::make_unique_for_overwrite<char[]>(VALIDATION_BLOCK);
      const std::span<char> block(buffer.get(), VALIDATION_BLOCK);
      platform::Sha256 digest;
      const WalkedTree& tree = result_.tree;
      while (!stop_.load(std::memory_order_relaxed)) {
        const std::size_t run = next_.fetch_add(1, std::memory_order_relaxed);
        if (run >= runs_.size()) {
          break;
        }
        const auto [begin, end] = runs_[run];
        const platform::FolderReader folder = platform::FolderReader::open(
            folder_ / path_of_utf8(tree.folders[tree.files[begin].folder]));
        for (std::size_t index = begin; index < end && !stop_.load(std::memory_order_relaxed);
             ++index) {
          platform::OpenRegularFile file = folder.open_file(tree.files[index].name);
          platform::read_to_end(
              file, block, [&](const char* data, std::size_t size) { digest.update(data, size); });
          file.file.close();
          result_.digests[index] = digest_of_hex(digest.hex_digest());
        }
      }
    } catch (...) {
      fail(std::current_exception());
    }
  }

  // A run holds at most MAX_RUN files; there are about RUNS_PER_WORKER runs per worker or more.
  static constexpr std::size_t MAX_RUN = 64;
  static constexpr std::size_t RUNS_PER_WORKER = 8;

  const fs::path folder_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> next_{0};
  std::mutex mutex_;
  std::condition_variable walked_changed_;
  bool walked_ = false;
  std::exception_ptr failure_;
  Result result_;
  std::vector<std::pair<std::size_t, std::size_t>> runs_;  // [begin, end) in result_.tree.files
  std::thread helper_;  // last: starts once everything above exists
};

json::Value client_value(const Product& product) {
  return product.client_executable() ? json::Value(*product.client_executable()) : json::Value();
}

// A member of the marker, a missing one counting as null.
const json::Value& member_or_null(const json::Object& object, std::string_view key) {
  static const json::Value null;
  const json::Value* value = object.find(key);
  return value != nullptr ? *value : null;
}

bool identity_matches(const json::Object& marker, const Product& product,
                      const Manifest& manifest) {
  const auto equals = [&](std::string_view key, const json::Value& expected) {
    const json::Value* value = marker.find(key);
    return value != nullptr && *value == expected;
  };
  return equals("schema", json::Value(MARKER_SCHEMA)) &&
         equals("product", json::Value(product.id())) &&
         equals("version", json::Value(manifest.version())) &&
         equals("sha256", json::Value(manifest.sha256())) &&
         equals("size", json::Value(manifest.size())) &&
         equals("executable", json::Value(product.executable())) &&
         member_or_null(marker, "client_executable") == client_value(product);
}

// The walked folder against the marker's `files`: the same paths and, for each, the same
// digest text.
bool content_matches(FolderDigests::Result inventory, const json::Object& files) {
  if (inventory.tree.files.size() != files.size()) {
    return false;
  }
  for (std::size_t i = 0; i < inventory.tree.files.size(); ++i) {
    const json::Value* expected = files.find(inventory.tree.relative_path(inventory.tree.files[i]));
    if (expected == nullptr || !expected->is_string() ||
        !digest_is(inventory.digests[i], expected->as_string())) {
      return false;
    }
  }
  return true;
}

bool exists_or_is_link(const fs::path& path) {
  return settings::_is_link(path) || platform::entry_kind(path).has_value();
}

// Whether the entry at `path`, not followed, is a folder; an entry that cannot be examined
// is none.
bool is_folder_itself(const fs::path& path) {
  try {
    return platform::entry_kind(path) == platform::EntryKind::folder;
  } catch (const fs::filesystem_error&) {
    return false;
  }
}

fs::path executable_in(const fs::path& folder, const Product& product) {
  fs::path result = folder;
  std::string_view rest = product.executable();
  while (true) {
    const std::size_t slash = rest.find('/');
    result /= path_of_utf8(rest.substr(0, slash));
    if (slash == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(slash + 1);
  }
  return result;
}

// Takes the inventory over: its texts move into the marker, so that the two are not held
// twice for a large package.
void write_marker(const InstallContext& context, const Product& product, const fs::path& folder,
                  const Manifest& manifest, Inventory inventory) {
  json::Object files;
  for (auto& [path, digest] : inventory) {
    files.set(std::move(path), json::Value(std::move(digest)));
  }
  Inventory().swap(inventory);
  // Member by member: an initializer list would copy the inventory once more.
  json::Object marker;
  marker.set("schema", json::Value(MARKER_SCHEMA));
  marker.set("product", json::Value(product.id()));
  marker.set("version", json::Value(manifest.version()));
  marker.set("sha256", json::Value(manifest.sha256()));
  marker.set("size", json::Value(manifest.size()));
  marker.set("executable", json::Value(product.executable()));
  marker.set("client_executable", client_value(product));
  marker.set("files", json::Value(std::move(files)));
  settings::_atomic_json(folder / MARKER, json::Value(std::move(marker)), context.ops);
}

// Marks the beginning of a step of a fresh installation for a development build's test.
void begin(const InstallContext& context, InstallStep step) {
#if KESTRUN_DEV_SEAMS
  if (context.at_step) {
    context.at_step(step);
  }
#else
  (void)context;
  (void)step;
#endif
}

}  // namespace

fs::path _product_root(const fs::path& user_root, const Product& product) {
  return user_root / "apps" / path_of_utf8(product.id());
}

fs::path _install_path(const fs::path& user_root, const Product& product,
                       const Manifest& manifest) {
  return _product_root(user_root, product) /
         path_of_utf8(manifest.version() + "-" + manifest.sha256().substr(0, FOLDER_DIGEST_PREFIX));
}

InstalledFiles _inventory(const fs::path& folder) {
  FolderDigests::Result inventory = FolderDigests(folder).take();
  InstalledFiles result;
  result.reserve(inventory.tree.files.size());
  for (std::size_t i = 0; i < inventory.tree.files.size(); ++i) {
    result.emplace(inventory.tree.relative_path(inventory.tree.files[i]),
                   digest_text(inventory.digests[i]));
  }
  return result;
}

fs::path _validate_install(const fs::path& user_root, const Product& product,
                           const fs::path& folder, const Manifest& manifest) {
  if (settings::_is_link(folder) || !is_folder_itself(folder) ||
      !same_path(folder, _install_path(user_root, product, manifest))) {
    fail(INVALID_INSTALL);
  }

  {
    // The folder is walked and hashed while the marker is read; when the marker already
    // fails, that work is dropped, so the outcome is that of reading the marker first.
    FolderDigests on_disk(folder);
    const json::Object marker = settings::_read_json(folder / MARKER, MARKER_READ_LIMIT);
    if (!identity_matches(marker, product, manifest)) {
      fail(INSTALL_MISMATCH);
    }
    const json::Value* files = marker.find("files");
    if (files == nullptr || !files->is_object() || files->as_object().empty() ||
        files->as_object().size() > MAX_FILES) {
      fail(FILES_CHANGED);
    }
    const json::Object& listed = files->as_object();
    if (!content_matches(on_disk.take(), listed)) {
      fail(FILES_CHANGED);
    }
    if (!listed.contains(product.executable()) ||
        (product.client_executable() && !listed.contains(*product.client_executable()))) {
      fail(EXECUTABLE_MISSING);
    }
  }
  return executable_in(folder, product);
}

InstallLock _install_lock(const fs::path& folder) {
  settings::_mkdir(folder);
  const fs::path lock_file = folder / LOCK_FILE;
  if (settings::_is_link(lock_file)) {
    fail(LOCK_FILE_IS_LINK);
  }
  std::optional<platform::FileLock> lock = platform::FileLock::try_acquire(lock_file);
  if (!lock) {
    fail(INSTALL_BUSY);
  }
  return InstallLock(std::move(*lock));
}

void _remove_generated(const fs::path& path, const fs::path& parent, const platform::FileOps& ops) {
  const fs::path resolved_parent = platform::resolve(parent);
  if (!same_path(platform::resolve(path.parent_path()), resolved_parent) ||
      settings::_is_link(path) ||
      !same_path(platform::resolve(path).parent_path(), resolved_parent)) {
    fail(OUTSIDE_PRODUCT_ROOT);
  }
  if (platform::entry_kind(path)) {
    ops.remove(path);
  }
}

void _record_current(const InstallContext& context, const Product& product, const fs::path& folder,
                     const Manifest& manifest) {
  const json::Value record(
      json::Object{{"schema", json::Value(CURRENT_SCHEMA)},
                   {"product", json::Value(product.id())},
                   {"version", json::Value(manifest.version())},
                   {"sha256", json::Value(manifest.sha256())},
                   {"directory", json::Value(utf8_of(fs::path(folder).make_preferred()))}});
  settings::_atomic_json(context.user_root / "current" / path_of_utf8(product.id() + ".json"),
                         record, context.ops);
}

fs::path ensure_installed(const InstallContext& context, const Product& product,
                          const ProgressCallback& progress) {
  const Manifest manifest = _manifest(context.client, product);
  const fs::path root = _product_root(context.user_root, product);
  const fs::path folder = _install_path(context.user_root, product, manifest);

  const InstallLock lock = _install_lock(root);

  if (exists_or_is_link(folder)) {
    fs::path executable = _validate_install(context.user_root, product, folder, manifest);
    _record_current(context, product, folder, manifest);
    _progress(progress, 100, VERIFIED);
    return executable;
  }

  begin(context, InstallStep::create_staging);
  const fs::path staging = platform::create_unique_directory(root, STAGING_PREFIX);
  // Set while the install folder holds what this call published and has not yet validated
  // and recorded.
  bool half_published = false;
  // Runs on every way out from here; its own failure replaces the error or result in flight,
  // and a failed removal of the install folder keeps the staging folder.
  const auto clean_up = [&] {
    begin(context, InstallStep::clean_up);
    if (half_published) {
      _remove_generated(folder, root, context.ops);
    }
    _remove_generated(staging, root, context.ops);
  };

  fs::path executable;
  try {
    begin(context, InstallStep::create_payload);
    const fs::path payload = staging / PAYLOAD_FOLDER;
    platform::create_directory_new(payload);
    const fs::path archive = staging / STAGED_ARCHIVE;

    _progress(progress, 0, PREPARING);
    begin(context, InstallStep::download);
    _download(context.client, manifest, archive, progress, context.ops);
    _progress(progress, 82, CHECKING);
    begin(context, InstallStep::extract);
    Inventory inventory = _extract(archive, payload, product);
    // The payload is complete, marker included, before it gets its final name: whenever the
    // process dies, the install folder is either absent or whole. Something that appeared
    // under that name meanwhile is never replaced: the rename fails and leaves it alone.
    begin(context, InstallStep::write_marker);
    write_marker(context, product, payload, manifest, std::move(inventory));
    begin(context, InstallStep::publish);
    platform::rename_no_replace(payload, folder);
    half_published = true;
    begin(context, InstallStep::validate);
    executable = _validate_install(context.user_root, product, folder, manifest);
    begin(context, InstallStep::record_current);
    _record_current(context, product, folder, manifest);
    half_published = false;

    begin(context, InstallStep::report_installed);
    _progress(progress, 100, INSTALLED);
  } catch (...) {
    clean_up();
    throw;
  }
  clean_up();
  return executable;
}

}  // namespace kestrun_unified::install
