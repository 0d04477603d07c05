#include "kestrun_unified/install/store.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kestrun_unified/common/id_slots.h"
#include "kestrun_unified/common/json.h"
#include "kestrun_unified/install/archive.h"
#include "kestrun_unified/install/digest.h"
#include "kestrun_unified/install/download.h"
#include "kestrun_unified/platform/folder_reader.h"
#include "kestrun_unified/platform/sha256.h"
#include "kestrun_unified/platform/thread_files.h"
#include "kestrun_unified/settings/safe_json.h"

namespace kestrun_unified::install {

namespace fs = std::filesystem;

namespace {

using platform::path_from_utf8;
using platform::same_path;

[[noreturn]] void fail(std::string_view sentence) {
  throw LauncherError(std::string(sentence));
}

// The regular files below a folder, found by the walk, grouped by the folder that holds them.
// The files' names lie end to end in blocks of NAME_BLOCK bytes (a name never crosses a
// block): for 25,000 files they are most of the tree, and blocks never copy what they hold
// as a growing buffer would.
struct WalkedTree {
  struct Entry {
    std::uint32_t folder;      // index into `folders`
    std::uint32_t name_begin;  // the name's place: block * NAME_BLOCK + offset
    std::uint32_t name_size;
  };
  static constexpr std::size_t NAME_BLOCK = 65536;  // more than any name's length
  // Relative paths of the folders that hold files, "" for the walked folder itself.
  std::vector<std::string> folders;
  std::vector<Entry> files;
  std::vector<std::unique_ptr<char[]>> name_blocks;
  std::size_t last_block_used = NAME_BLOCK;

  std::string_view name(const Entry& entry) const {
    return std::string_view(
        name_blocks[entry.name_begin / NAME_BLOCK].get() + entry.name_begin % NAME_BLOCK,
        entry.name_size);
  }
  void add_file(std::uint32_t folder, std::string_view name) {
    if (name.size() > NAME_BLOCK) {
      throw std::length_error("a file name longer than any file system allows");
    }
    if (NAME_BLOCK - last_block_used < name.size()) {
      if ((name_blocks.size() + 1) * NAME_BLOCK > UINT32_MAX) {
        throw std::length_error("the installation's file names exceed 4 GiB");
      }
      name_blocks.push_back(std::make_unique_for_overwrite<char[]>(NAME_BLOCK));
      last_block_used = 0;
    }
    const std::size_t begin = (name_blocks.size() - 1) * NAME_BLOCK + last_block_used;
    name.copy(name_blocks.back().get() + last_block_used, name.size());
    last_block_used += name.size();
    files.push_back(
        {folder, static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(name.size())});
  }
  std::string relative_path(const Entry& entry) const {
    const std::string& folder = folders[entry.folder];
    return folder.empty() ? std::string(name(entry)) : folder + "/" + std::string(name(entry));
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
        tree.add_file(static_cast<std::uint32_t>(tree.folders.size() - 1), entry.name);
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

// The walk of a folder and the digests of its files, computed on all cores. The work starts
// on a helper thread when the object is made, so that the caller can read the install
// marker meanwhile; the caller's thread joins the hashing in take(). The whole tree is walked
// before anything is hashed, so its refusals (a link, a special file) come before any failure
// to read. Destroyed before take(), the work stops early and its result and failures are
// dropped.
//
// Each hashing thread writes the digests of the files of the runs it takes, and nothing else
// does: the digests are read only after take() has joined every thread.
class FolderDigests {
 public:
  struct Result {
    WalkedTree tree;
    std::vector<Digest> digests;  // per file of the tree, as on disk
  };

  // `digests`: the digest engine's seam.
  FolderDigests(fs::path folder, platform::DigestSeam digests)
      : folder_(std::move(folder)), digest_seam_(digests), helper_([this] { run_helper(); }) {}
  FolderDigests(const FolderDigests&) = delete;
  FolderDigests& operator=(const FolderDigests&) = delete;
  ~FolderDigests() {
    stop_ = true;
    if (helper_.joinable()) {
      helper_.join();
    }
  }

  // Waits for the walk and returns the tree it found, or nullptr when it failed (take() then
  // throws that failure). The tree stays in place until take().
  const WalkedTree* walked() {
    std::unique_lock lock(mutex_);
    walked_changed_.wait(lock, [this] { return walked_; });
    return failure_ != nullptr ? nullptr : &result_.tree;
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
          extra.emplace_back([this] {
            platform::own_file_table();
            hash();
          });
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
      platform::own_file_table();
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
      platform::Sha256 digest(digest_seam_);
      const WalkedTree& tree = result_.tree;
      while (!stop_.load(std::memory_order_relaxed)) {
        const std::size_t run = next_.fetch_add(1, std::memory_order_relaxed);
        if (run >= runs_.size()) {
          break;
        }
        const auto [begin, end] = runs_[run];
        const platform::FolderReader folder = platform::FolderReader::open(
            folder_ / path_from_utf8(tree.folders[tree.files[begin].folder]));
        for (std::size_t index = begin; index < end && !stop_.load(std::memory_order_relaxed);
             ++index) {
          platform::OpenRegularFile file = folder.open_file(tree.name(tree.files[index]));
          platform::read_to_end(
              file, block, [&](const char* data, std::size_t size) { digest.update(data, size); });
          file.file.close();
          result_.digests[index] = digest.digest();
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
  const platform::DigestSeam digest_seam_;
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

// The walked files by path, for the marker's `files` members as they arrive: two open
// addressing tables of indices (the folders that hold files, then the files by folder and
// name), so that a lookup builds no path and the index costs a few bytes per file.
class PathIndex {
 public:
  static constexpr std::size_t NONE = static_cast<std::size_t>(-1);

  explicit PathIndex(const WalkedTree& tree)
      : folder_slots_(tree.folders.size()), file_slots_(tree.files.size()) {
    for (std::size_t i = 0; i < tree.folders.size(); ++i) {
      folder_slots_.place(folder_hash(tree.folders[i]), static_cast<std::uint32_t>(i + 1));
    }
    for (std::size_t i = 0; i < tree.files.size(); ++i) {
      const WalkedTree::Entry& file = tree.files[i];
      file_slots_.place(file_hash(file.folder, tree.name(file)), static_cast<std::uint32_t>(i + 1));
    }
  }

  // The index in `tree` (the tree the index was built from, or its moved self) of the file
  // at the relative path `path`, or NONE.
  std::size_t find(const WalkedTree& tree, std::string_view path) const {
    const std::size_t slash = path.rfind('/');
    const std::string_view folder =
        slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const std::uint32_t folder_id = folder_slots_.find(
        folder_hash(folder), [&](std::uint32_t id) { return tree.folders[id - 1] == folder; });
    if (folder_id == 0) {
      return NONE;
    }
    const std::uint32_t folder_index = folder_id - 1;
    const std::uint32_t file_id =
        file_slots_.find(file_hash(folder_index, name), [&](std::uint32_t id) {
          const WalkedTree::Entry& file = tree.files[id - 1];
          return file.folder == folder_index && tree.name(file) == name;
        });
    return file_id == 0 ? NONE : file_id - 1;
  }

 private:
  static std::size_t folder_hash(std::string_view folder) {
    return std::hash<std::string_view>{}(folder);
  }
  static std::size_t file_hash(std::uint32_t folder, std::string_view name) {
    return std::hash<std::string_view>{}(name) ^ ((folder + 1) * 0x9E3779B97F4A7C15ull);
  }

  IdSlots folder_slots_;  // index + 1 into tree.folders
  IdSlots file_slots_;    // index + 1 into tree.files
};

// The install marker compared with the walked folder while it is read. The members other than
// `files` are kept (a repeated key's last value wins: they are few and small); each member of
// `files` is looked up among the walked files as it arrives and what it lists kept in the
// reader's own array, at the index of the file it names (the last value of a repeated member
// wins), and a name that is not on disk is kept aside, so that the number of distinct members
// is known exactly. A repeated `files` starts the comparison over. Nothing is decided while
// reading: the outcome is judged at the end, in the order of the checks, whatever the order of
// the members; the listed digests are compared with those on disk once the hashing is done.
class MarkerCheck final : public json::StreamedObject {
 public:
  explicit MarkerCheck(FolderDigests& on_disk) : on_disk_(on_disk) {}

  void restart() override {
    members_ = json::Object();
    files_is_object_ = false;
    forget_listing();
  }

  void member(std::string_view key, json::Value value) override {
    if (key == "files") {
      files_is_object_ = false;  // a value other than an object
      return;
    }
    members_.set(std::string(key), std::move(value));
  }

  void begin_streamed() override {
    files_is_object_ = true;
    if (!walk_known_) {
      walk_known_ = true;
      tree_ = on_disk_.walked();
      if (tree_ != nullptr) {
        index_.emplace(*tree_);
        listed_.resize(tree_->files.size());
      }
    }
    forget_listing();
  }

  void streamed_member(std::string_view key, const json::Value& value) override {
    if (distinct_members() > MAX_FILES) {
      return;  // too many already, whatever follows
    }
    const std::size_t file = index_ ? index_->find(*tree_, key) : PathIndex::NONE;
    if (file == PathIndex::NONE) {
      unknown_.emplace(key);
      return;
    }
    Listed& listed = listed_[file];
    if (!listed.listed) {
      ++listed_known_;
    }
    listed.listed = true;
    listed.digest = value.is_string() ? digest_of_hex(value.as_string()) : std::nullopt;
  }

  void end_streamed() override {}

  // The marker's members other than `files`.
  const json::Object& members() const { return members_; }
  // Whether `files` is a JSON object, and how many distinct members it has.
  bool files_is_object() const { return files_is_object_; }
  std::size_t distinct_members() const { return listed_known_ + unknown_.size(); }

  // Whether `files` lists exactly the walked files, each with its digest's text. `on_disk` is
  // the walk's result, taken after reading.
  bool matches(const FolderDigests::Result& on_disk) const {
    if (!unknown_.empty() || listed_known_ != on_disk.tree.files.size()) {
      return false;
    }
    for (std::size_t i = 0; i < listed_.size(); ++i) {
      if (!listed_[i].digest || *listed_[i].digest != on_disk.digests[i]) {
        return false;
      }
    }
    return true;
  }

  // Whether `path` is a member of `files`; only once matches() holds.
  bool lists(const FolderDigests::Result& on_disk, std::string_view path) const {
    return index_ && index_->find(on_disk.tree, path) != PathIndex::NONE;
  }

 private:
  // What `files` lists for one walked file.
  struct Listed {
    bool listed = false;
    std::optional<Digest> digest;  // nullopt: a value that is no digest's text
  };

  void forget_listing() {
    if (listed_known_ > 0) {
      std::fill(listed_.begin(), listed_.end(), Listed{});
    }
    listed_known_ = 0;
    unknown_.clear();
  }

  FolderDigests& on_disk_;
  bool walk_known_ = false;
  const WalkedTree* tree_ = nullptr;
  std::optional<PathIndex> index_;
  std::vector<Listed> listed_;  // per walked file
  json::Object members_;
  bool files_is_object_ = false;
  std::size_t listed_known_ = 0;
  std::unordered_set<std::string> unknown_;  // members naming no walked file
};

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
    result /= path_from_utf8(rest.substr(0, slash));
    if (slash == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(slash + 1);
  }
  return result;
}

// Streams the marker into its file member by member, so that its text is never held whole.
// Takes the inventory over and drops it once written.
void write_marker(const InstallContext& context, const Product& product, const fs::path& folder,
                  const Manifest& manifest, Inventory inventory) {
  settings::_atomic_json(
      folder / MARKER,
      [&](json::DocumentWriter& writer) {
        writer.begin_object();
        writer.key("schema");
        writer.value(json::Value(MARKER_SCHEMA));
        writer.key("product");
        writer.string(product.id());
        writer.key("version");
        writer.string(manifest.version());
        writer.key("sha256");
        writer.string(manifest.sha256());
        writer.key("size");
        writer.value(json::Value(manifest.size()));
        writer.key("executable");
        writer.string(product.executable());
        writer.key("client_executable");
        writer.value(client_value(product));
        writer.key("files");
        writer.begin_object();
        std::array<char, DIGEST_TEXT_SIZE> text{};
        for (auto member = inventory.begin(); member != inventory.end(); ++member) {
          writer.key(member.path());
          write_hex(member.digest(), text.data());
          writer.string(std::string_view(text.data(), text.size()));
        }
        writer.end_object();
        writer.end_object();
      },
      context.ops);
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
  return user_root / "apps" / path_from_utf8(product.id());
}

fs::path _install_path(const fs::path& user_root, const Product& product,
                       const Manifest& manifest) {
  return _product_root(user_root, product) /
         path_from_utf8(manifest.version() + "-" +
                        manifest.sha256().substr(0, FOLDER_DIGEST_PREFIX));
}

InstalledFiles _inventory(const fs::path& folder) {
  FolderDigests::Result inventory = FolderDigests(folder, {}).take();
  InstalledFiles result;
  result.reserve(inventory.tree.files.size());
  for (std::size_t i = 0; i < inventory.tree.files.size(); ++i) {
    result.emplace(inventory.tree.relative_path(inventory.tree.files[i]),
                   hex_of(inventory.digests[i]));
  }
  return result;
}

fs::path _validate_install(const fs::path& user_root, const Product& product,
                           const fs::path& folder, const Manifest& manifest,
                           platform::DigestSeam digests) {
  if (settings::_is_link(folder) || !is_folder_itself(folder) ||
      !same_path(folder, _install_path(user_root, product, manifest))) {
    fail(INVALID_INSTALL);
  }

  {
    // The folder is walked and hashed while the marker is read and compared; when the marker
    // already fails, that work is dropped, so the outcome is that of reading the marker first.
    FolderDigests on_disk(folder, digests);
    MarkerCheck marker(on_disk);
    if (!settings::_read_json_streamed(folder / MARKER, MARKER_READ_LIMIT, "files", marker)) {
      marker.restart();  // an unreadable marker reads as an empty object
    }
    if (!identity_matches(marker.members(), product, manifest)) {
      fail(INSTALL_MISMATCH);
    }
    if (!marker.files_is_object() || marker.distinct_members() == 0 ||
        marker.distinct_members() > MAX_FILES) {
      fail(FILES_CHANGED);
    }
    const FolderDigests::Result inventory = on_disk.take();
    if (!marker.matches(inventory)) {
      fail(FILES_CHANGED);
    }
    if (!marker.lists(inventory, product.executable()) ||
        (product.client_executable() && !marker.lists(inventory, *product.client_executable()))) {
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

void _remove_generated(const fs::path& path, const fs::path& parent, const platform::FileOps& ops,
                       platform::RetryBudget budget) {
  const fs::path resolved_parent = platform::resolve(parent);
  if (!same_path(platform::resolve(path.parent_path()), resolved_parent) ||
      settings::_is_link(path) ||
      !same_path(platform::resolve(path).parent_path(), resolved_parent)) {
    fail(OUTSIDE_PRODUCT_ROOT);
  }
  if (platform::entry_kind(path)) {
    ops.remove(path, budget);
  }
}

void _record_current(const InstallContext& context, const Product& product, const fs::path& folder,
                     const Manifest& manifest) {
  const json::Value record(json::Object{
      {"schema", json::Value(CURRENT_SCHEMA)},
      {"product", json::Value(product.id())},
      {"version", json::Value(manifest.version())},
      {"sha256", json::Value(manifest.sha256())},
      {"directory", json::Value(platform::utf8_from_path(fs::path(folder).make_preferred()))}});
  settings::_atomic_json(context.user_root / "current" / path_from_utf8(product.id() + ".json"),
                         record, context.ops);
}

fs::path ensure_installed(const InstallContext& context, const Product& product,
                          const ProgressCallback& progress) {
  const Manifest manifest = _manifest(context.client, product);
  const fs::path root = _product_root(context.user_root, product);
  const fs::path folder = _install_path(context.user_root, product, manifest);

  const InstallLock lock = _install_lock(root);

  if (exists_or_is_link(folder)) {
    fs::path executable =
        _validate_install(context.user_root, product, folder, manifest, context.digests);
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
      _remove_generated(folder, root, context.ops, context.retry_budget);
    }
    _remove_generated(staging, root, context.ops, context.retry_budget);
  };

  fs::path executable;
  try {
    begin(context, InstallStep::create_payload);
    const fs::path payload = staging / PAYLOAD_FOLDER;
    platform::create_directory_new(payload);
    const fs::path archive = staging / STAGED_ARCHIVE;

    _progress(progress, 0, PREPARING);
    begin(context, InstallStep::download);
    _download(context.client, manifest, archive, progress, context.ops, context.digests);
    _progress(progress, 82, CHECKING);
    begin(context, InstallStep::extract);
    Inventory inventory = _extract(archive, payload, product, context.digests);
    // The payload is complete, marker included, before it gets its final name: whenever the
    // process dies, the install folder is either absent or whole. Something that appeared
    // under that name meanwhile is never replaced: the rename fails and leaves it alone.
    begin(context, InstallStep::write_marker);
    write_marker(context, product, payload, manifest, std::move(inventory));
    begin(context, InstallStep::publish);
    platform::rename_no_replace(payload, folder, context.retry_budget);
    half_published = true;
    begin(context, InstallStep::validate);
    executable = _validate_install(context.user_root, product, folder, manifest, context.digests);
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
