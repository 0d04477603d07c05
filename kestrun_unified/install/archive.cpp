#include "kestrun_unified/install/archive.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

#include "kestrun_unified/common/id_slots.h"
#include "kestrun_unified/common/json.h"
#include "kestrun_unified/common/text.h"
#include "kestrun_unified/install/background_writer.h"
#include "kestrun_unified/platform/files.h"
#include "kestrun_unified/platform/folder_reader.h"
#include "kestrun_unified/platform/os.h"
#include "kestrun_unified/platform/sha256.h"
#include "kestrun_unified/platform/thread_files.h"
#include "kestrun_unified/service/validation.h"

namespace kestrun_unified::install {

namespace {

namespace fs = std::filesystem;

constexpr char CORRUPT[] = "Pacote ZIP inválido ou corrompido.";

// The file-type bits of a Unix mode, as the upper half of the external attributes holds it.
constexpr std::uint32_t TYPE_MASK = 0xF000;
constexpr std::uint32_t TYPE_NONE = 0x0000;
constexpr std::uint32_t TYPE_REGULAR = 0x8000;
constexpr std::uint32_t TYPE_FOLDER = 0x4000;

// The case-folded components of a package path. Full case folding maps code point by code
// point and never produces or removes "/", so folding each component is folding the path.
std::vector<std::string> fold_components(std::string_view path) {
  std::vector<std::string> folded;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    folded.push_back(text::case_fold(path.substr(start, slash - start)));
    if (slash == std::string_view::npos) {
      return folded;
    }
    start = slash + 1;
  }
}

// The running state of rules 4 and 6 in one tree: one node per path prefix, keyed by its
// parent node and a hash of its last component case-folded. A node remembers where the
// component as first written lies among the vetted names, whether it is a folder, and whether
// an entry of exactly that (folded) path was seen; a key's match is confirmed by folding that
// spelling again, so the table holds no text of its own. Because every ancestor of a prefix
// has already been compared on the way down, the last component alone decides whether a whole
// prefix is written differently; the tree thus holds each component once instead of every
// prefix and every path in full.
class PathTable {
 public:
  // `names`: the vetted names, end to end, which the nodes point into; they may grow between
  // calls. Every entry adds at least one node.
  PathTable(std::size_t entries, const std::string& names) : slots_(entries), names_(names) {
    nodes_.reserve(entries);
  }

  // Rule 4's seen set: whether an earlier entry had this folded path.
  bool seen(const std::vector<std::string>& folded) {
    std::uint32_t parent = ROOT;
    const Node* node = nullptr;
    for (const std::string& component : folded) {
      node = find(parent, component);
      if (node == nullptr) {
        return false;
      }
      parent = id_of(*node);
    }
    return node != nullptr && node->entry;
  }

  // Rule 6: records every prefix of `path` (its components folded in `folded`) and marks the
  // whole path as seen; false when a prefix was recorded before with other spelling or another
  // kind. `path` lies among the names from `path_begin` on.
  bool record(std::uint32_t path_begin, std::string_view path,
              const std::vector<std::string>& folded, bool is_folder) {
    std::uint32_t parent = ROOT;
    std::size_t start = 0;
    for (std::size_t i = 0; i < folded.size(); ++i) {
      const std::size_t slash = path.find('/', start);
      const std::string_view component = path.substr(start, slash - start);
      const bool last = i + 1 == folded.size();
      const bool is_dir = !last || is_folder;
      Node* node = find(parent, folded[i]);
      if (node == nullptr) {
        node = &add(Node{hash_of(folded[i]), parent, path_begin + static_cast<std::uint32_t>(start),
                         static_cast<std::uint16_t>(component.size()), is_dir});
      } else if (spelling(*node) != component || node->is_dir != is_dir) {
        return false;
      }
      if (last) {
        node->entry = true;
      }
      parent = id_of(*node);
      start = slash + 1;
    }
    return true;
  }

 private:
  static constexpr std::uint32_t ROOT = 0;  // node ids start at 1
  // The component as first written: `length` bytes at `place` in the names (paths are at
  // most 240 code points, so 16 bits hold any length). Node `id` is nodes_[id - 1].
  struct Node {
    std::size_t folded_hash;
    std::uint32_t parent;
    std::uint32_t place;
    std::uint16_t length;
    bool is_dir;
    bool entry = false;
  };

  static std::size_t hash_of(std::string_view folded) {
    return std::hash<std::string_view>()(folded);
  }
  std::uint32_t id_of(const Node& node) const {
    return static_cast<std::uint32_t>(&node - nodes_.data()) + 1;
  }
  static std::size_t slot_hash(std::uint32_t parent, std::size_t folded_hash) {
    return folded_hash ^ (static_cast<std::size_t>(parent) * 0x9E3779B97F4A7C15ULL);
  }
  std::string_view spelling(const Node& node) const {
    return std::string_view(names_).substr(node.place, node.length);
  }

  // The node below `parent` whose component folds to `folded`, if any.
  Node* find(std::uint32_t parent, const std::string& folded) {
    const std::size_t folded_hash = hash_of(folded);
    const std::uint32_t id =
        slots_.find(slot_hash(parent, folded_hash), [&](std::uint32_t candidate) {
          const Node& node = nodes_[candidate - 1];
          return node.parent == parent && node.folded_hash == folded_hash &&
                 text::case_fold(spelling(node)) == folded;
        });
    return id == 0 ? nullptr : &nodes_[id - 1];
  }

  Node& add(Node node) {
    nodes_.push_back(node);
    if (slots_.holds(nodes_.size())) {
      place(nodes_.size());
    } else {
      // The next size up, every node placed again.
      slots_ = IdSlots(nodes_.size());
      for (std::size_t id = 1; id <= nodes_.size(); ++id) {
        place(id);
      }
    }
    return nodes_.back();
  }

  void place(std::size_t id) {
    const Node& node = nodes_[id - 1];
    slots_.place(slot_hash(node.parent, node.folded_hash), static_cast<std::uint32_t>(id));
  }

  // The nodes and an open-addressing table of their ids by (parent, folded component): two
  // arrays of about 30 bytes a node in all, which go back to the system whole afterwards.
  std::vector<Node> nodes_;
  IdSlots slots_;
  const std::string& names_;
};

bool is_required(std::string_view path, const Product& product) {
  return path == product.executable() ||
         (product.client_executable() && path == *product.client_executable());
}

// The platform's default for new files, plus the owner's execute bit for the bot's programs.
constexpr fs::perms FILE_PERMS = fs::perms::owner_read | fs::perms::owner_write |
                                 fs::perms::group_read | fs::perms::group_write |
                                 fs::perms::others_read | fs::perms::others_write;
constexpr fs::perms EXECUTABLE_PERMS = FILE_PERMS | fs::perms::owner_exec;

std::string_view parent_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

// Unpacks the vetted entries on several threads. The entries are cut into runs of consecutive
// entries (at most RUN_ENTRIES of them, or one entry's worth of data beyond RUN_BYTES), which
// the workers take in archive order; each worker reads, inflates, writes and hashes its own
// entries one after another, with a data reader, a buffer and a SHA-256 of its own, so that
// many small files spread their file creation and a few large ones their inflating over the
// cores.
//
// The outcome is that of unpacking in archive order: the failure of the earliest entry that
// fails wins, whatever the thread that met it, and the destination is left as unpacking one
// entry after another would leave it. Once an entry has failed, no entry after it is begun;
// what entries after it that other workers had begun created is removed once every worker
// has stopped.
class Unpacker {
 public:
  Unpacker(const ZipReader& archive, const VettedEntries& vetted,
           const std::filesystem::path& destination, const Product& product,
           platform::DigestSeam digest_seam)
      : archive_(archive),
        vetted_(vetted),
        destination_(destination),
        product_(product),
        digest_seam_(digest_seam) {
    plan_runs();
  }

  // Unpacks every entry and returns the digests of the file entries, in order; throws the
  // earliest entry's failure.
  std::vector<Digest> run() {
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t workers = std::min({cores, MAX_WORKERS, runs_.size()});
    std::vector<std::thread> extra;
    for (std::size_t i = 1; i < workers; ++i) {
      try {
        extra.emplace_back([this] {
          platform::own_file_table();
          work();
        });
      } catch (const std::system_error&) {
        break;  // fewer threads: the ones running take every run anyway
      }
    }
    work();
    for (std::thread& thread : extra) {
      thread.join();
    }
    if (failure_) {
      // Runs are taken in order, so the last run taken bounds the entries begun.
      const std::size_t taken = std::min(next_run_.load(), runs_.size());
      if (taken > 0 && runs_[taken - 1].end - 1 > failed_at_.load()) {
        remove_later_entries();
      }
      std::rethrow_exception(failure_);
    }
    return std::move(digests_);
  }

 private:
  static constexpr std::size_t NONE = static_cast<std::size_t>(-1);
  static constexpr std::size_t MAX_WORKERS = 8;
  static constexpr std::size_t RUN_ENTRIES = 32;
  static constexpr std::uint64_t RUN_BYTES = 1048576;
  // One worker's block of unpacked data (within the 1 MiB a block may hold), and its read
  // buffer: only what a package's files use of them is ever touched.
  static constexpr std::size_t WORKER_BLOCK = 262144;
  static constexpr std::size_t WORKER_WINDOW = 16384;
  // An entry larger than this is written and hashed on a helper thread while the worker
  // inflates its next block.
  static constexpr std::uint64_t LARGE_ENTRY = 1048576;

  struct Run {
    std::size_t begin;  // [begin, end) in vetted_
    std::size_t end;
    std::size_t first_file;  // the digest of the run's first file entry
  };

  // One worker's own things.
  struct Worker {
    Worker(const ZipReader& archive, platform::DigestSeam digest_seam)
        : reader(archive, WORKER_WINDOW),
          block(std::make_unique_for_overwrite<std::uint8_t[]>(WORKER_BLOCK)),
          sha(digest_seam) {}
    ZipDataReader reader;
    std::unique_ptr<std::uint8_t[]> block;
    std::unique_ptr<std::uint8_t[]> second_block;  // for large entries, once one comes
    platform::Sha256 sha;
    // Entries come grouped by folder: the last folder made saves nearly every look-up.
    std::string last_folder;
    bool folder_known = false;
  };

  void plan_runs() {
    std::size_t file = 0;
    for (std::size_t begin = 0; begin < vetted_.size();) {
      Run run{begin, begin, file};
      std::uint64_t bytes = 0;
      while (run.end < vetted_.size() && run.end - begin < RUN_ENTRIES && bytes < RUN_BYTES) {
        const VettedEntry& vetted = vetted_[run.end++];
        if (!vetted.is_folder()) {
          bytes += vetted.entry.uncompressed_size;
          ++file;
        }
      }
      runs_.push_back(run);
      begin = run.end;
    }
    // Every digest is there before the workers start, so that each fills in its own.
    digests_.resize(file);
  }

  // Takes runs until none is left or an earlier entry has failed.
  void work() {
    std::optional<Worker> worker;
    try {
      worker.emplace(archive_, digest_seam_);
    } catch (...) {
      fail(0);
      return;
    }
    while (true) {
      const std::size_t taken = next_run_.fetch_add(1, std::memory_order_relaxed);
      if (taken >= runs_.size()) {
        return;
      }
      const Run& run = runs_[taken];
      std::size_t file = run.first_file;
      for (std::size_t index = run.begin; index < run.end; ++index) {
        if (index > failed_at_.load(std::memory_order_relaxed)) {
          return;  // every later run begins later still
        }
        const bool is_folder = vetted_[index].is_folder();
        bool made_folders = false;
        try {
          made_folders = is_folder;
          if (is_folder) {
            make_folders(*worker, vetted_.path(index));
          } else {
            unpack_file(*worker, index, file++, made_folders);
          }
        } catch (...) {
          fail(index, made_folders);
          return;
        }
      }
    }
  }

  // Copies vetted entry `index`, a file, to its new file, counting its bytes against the
  // declared size, and records the file's digest as digest `member`. `made_folders` is set
  // once the file's folders are being made.
  void unpack_file(Worker& worker, std::size_t index, std::size_t member, bool& made_folders) {
    const ZipEntryFacts& record = vetted_[index].entry;
    const std::string_view path = vetted_.path(index);
    ZipEntryData data = worker.reader.open(record, vetted_.name(index));
    made_folders = true;
    make_folders(worker, parent_of(path));
    platform::File file = platform::create_exclusive(
        target(path), is_required(path, product_) ? EXECUTABLE_PERMS : FILE_PERMS);
    const std::uint64_t declared = record.uncompressed_size;
    std::optional<BackgroundWriter> writer;
    if (declared > LARGE_ENTRY) {
      try {
        writer.emplace(platform::native_file_ops(), file, digest_seam_);
      } catch (const std::system_error&) {
        // No thread to spare: the worker writes and hashes itself.
      }
    }
    const std::uint64_t count = writer ? copy_beside(worker, data, *writer, declared, member)
                                       : copy(worker, data, file, declared, member);
    writer.reset();
    file.close();
    if (count != declared) {
      throw LauncherError("Arquivo incompleto no pacote.");
    }
  }

  // One byte beyond the declared size is enough to prove an entry too long, so no more than
  // that is ever inflated into a block.
  static std::span<std::uint8_t> room(std::uint8_t* block, std::uint64_t declared,
                                      std::uint64_t count) {
    return std::span<std::uint8_t>(block, static_cast<std::size_t>(std::min<std::uint64_t>(
                                              declared - count + 1, WORKER_BLOCK)));
  }

  // Copies the entry's data block by block, counting its bytes against the declared size
  // (the block that would pass it is not written); returns the count and records the digest.
  std::uint64_t copy(Worker& worker, ZipEntryData& data, platform::File& file,
                     std::uint64_t declared, std::size_t member) {
    std::uint64_t count = 0;
    while (const std::size_t got = data.read(room(worker.block.get(), declared, count))) {
      count += got;
      if (count > declared) {
        throw LauncherError("Arquivo expandido excedeu o tamanho informado.");
      }
      const auto* bytes = reinterpret_cast<const char*>(worker.block.get());
      file.write_all(std::string_view(bytes, got));
      worker.sha.update(bytes, got);
    }
    digests_[member] = worker.sha.digest();
    return count;
  }

  // The same with the writing and hashing of each block beside the inflating of the next,
  // in two blocks. Each block's outcome keeps the order of one block at a time: its count,
  // then its writing and hashing, and only then a failure to inflate the next.
  std::uint64_t copy_beside(Worker& worker, ZipEntryData& data, BackgroundWriter& writer,
                            std::uint64_t declared, std::size_t member) {
    if (!worker.second_block) {
      worker.second_block = std::make_unique_for_overwrite<std::uint8_t[]>(WORKER_BLOCK);
    }
    const std::array<std::uint8_t*, 2> blocks = {worker.block.get(), worker.second_block.get()};
    std::uint64_t count = 0;
    std::size_t current = 0;
    std::size_t got = data.read(room(blocks[current], declared, count));
    while (got > 0) {
      count += got;
      if (count > declared) {
        throw LauncherError("Arquivo expandido excedeu o tamanho informado.");
      }
      writer.start(reinterpret_cast<const char*>(blocks[current]), got);
      current = 1 - current;
      std::exception_ptr read_failure;
      try {
        got = data.read(room(blocks[current], declared, count));
      } catch (...) {
        read_failure = std::current_exception();
      }
      writer.wait();
      if (read_failure) {
        std::rethrow_exception(read_failure);
      }
    }
    digests_[member] = writer.digest();
    return count;
  }

  void make_folders(Worker& worker, std::string_view path) {
    if (path.empty() || (worker.folder_known && path == worker.last_folder)) {
      return;
    }
    platform::create_folders(target(path));
    worker.last_folder.assign(path);
    worker.folder_known = true;
  }

  fs::path target(std::string_view path) const {
    return destination_ / platform::path_from_utf8(path);
  }

  // Keeps the failure of entry `index` when no earlier entry has failed; for the current
  // exception. `made_folders`: whether the entry had begun making folders (or its file).
  void fail(std::size_t index, bool made_folders = false) {
    const std::lock_guard guard(failure_mutex_);
    if (index < failed_at_.load(std::memory_order_relaxed)) {
      failed_at_.store(index, std::memory_order_relaxed);
      failure_ = std::current_exception();
      failed_made_folders_ = made_folders;
    }
  }

  // Removes from the destination everything that no entry before the failed one made (nor
  // the failed one, as far as it got), once every worker has stopped. Only after a failure,
  // whose report stays what it is: the caller removes the whole destination anyway, so a
  // removal that fails here is left to it.
  void remove_later_entries() noexcept {
    try {
      const std::size_t failed = failed_at_.load();
      std::unordered_set<std::string> kept;
      for (std::size_t index = 0; index < (failed_made_folders_ ? failed + 1 : failed); ++index) {
        std::string_view path = vetted_.path(index);
        while (!path.empty() && kept.emplace(path).second) {
          path = parent_of(path);
        }
      }
      remove_unkept(platform::FolderReader::open(destination_), "", kept);
    } catch (...) {
    }
  }

  void remove_unkept(const platform::FolderReader& folder, const std::string& relative,
                     const std::unordered_set<std::string>& kept) {
    for (const platform::FolderEntry& entry : folder.entries()) {
      const std::string path = relative.empty() ? entry.name : relative + "/" + entry.name;
      if (!kept.contains(path)) {
        platform::remove_tree(target(path));
      } else if (entry.kind == platform::EntryKind::folder) {
        remove_unkept(folder.open_folder(entry.name), path, kept);
      }
    }
  }

  const ZipReader& archive_;
  const VettedEntries& vetted_;
  const fs::path& destination_;
  const Product& product_;
  const platform::DigestSeam digest_seam_;
  std::vector<Digest> digests_;  // per file entry
  std::vector<Run> runs_;
  std::atomic<std::size_t> next_run_{0};
  std::atomic<std::size_t> failed_at_{NONE};
  std::mutex failure_mutex_;
  std::exception_ptr failure_;  // that of entry failed_at_
  bool failed_made_folders_ = false;
};

// Whether the product's executable, and its client executable when it has one, are paths of
// file entries, compared exactly as text.
bool has_executables(const VettedEntries& vetted, const Product& product) {
  bool has_executable = false;
  bool has_client = !product.client_executable();
  for (std::size_t index = 0; index < vetted.size(); ++index) {
    if (!vetted[index].is_folder()) {
      const std::string_view path = vetted.path(index);
      has_executable = has_executable || path == product.executable();
      has_client = has_client || path == *product.client_executable();
    }
  }
  return has_executable && has_client;
}

}  // namespace

Inventory::Inventory(std::initializer_list<std::pair<std::string, std::string>> members) {
  for (const auto& [path, digest_text] : members) {
    emplace_back(path, digest_text);
  }
}

Inventory::Inventory(VettedEntries vetted, std::vector<Digest> digests)
    : text_(std::move(vetted.names_)), digests_(std::move(digests)) {
  places_.reserve(digests_.size());
  for (const VettedEntry& entry : vetted.entries_) {
    if (!entry.is_folder()) {
      places_.push_back({entry.name_begin, entry.name_size});
    }
  }
  if (places_.size() != digests_.size()) {
    throw std::logic_error("an inventory needs one digest per file entry");
  }
}

void Inventory::emplace_back(std::string_view path, std::string_view digest_text) {
  const std::optional<Digest> digest = digest_of_hex(digest_text);
  if (!digest) {
    throw std::invalid_argument("an inventory digest is not 64 lower-case hexadecimal digits");
  }
  if (text_.size() + path.size() > UINT32_MAX) {
    throw std::length_error("an inventory's paths exceed 4 GiB");
  }
  places_.push_back(
      {static_cast<std::uint32_t>(text_.size()), static_cast<std::uint32_t>(path.size())});
  text_.append(path);
  digests_.push_back(*digest);
}

bool operator==(const Inventory& a, const Inventory& b) {
  if (a.digests_ != b.digests_) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a.path(i) != b.path(i)) {
      return false;
    }
  }
  return true;
}

VettedEntries _zip_entries(ZipReader& archive) {
  const std::uint64_t count = archive.entry_count();
  if (count < 1 || count > MAX_FILES) {
    throw LauncherError("Quantidade de arquivos do pacote inválida.");
  }

  VettedEntries result;
  result.entries_.reserve(static_cast<std::size_t>(count));
  std::string& names = result.names_;
  std::uint64_t expanded = 0;
  const std::string marker = text::case_fold(MARKER);
  PathTable paths(static_cast<std::size_t>(count), names);
  ZipReader::Cursor cursor = archive.entries();
  ZipEntry entry;
  while (cursor.next(entry)) {
    // 1. Name integrity.
    if (entry.name.find('\0') != std::string::npos ||
        (platform::IS_WINDOWS && entry.name.find('\\') != std::string::npos)) {
      throw LauncherError("Pacote contém um nome de arquivo truncado.");
    }

    // 2. Kind.
    const bool is_folder = entry.name.ends_with('/');

    // 3. Path. At most 240 code points, so that 25,000 names stay far within 4 GiB.
    const std::string path = service::_relative(json::Value(entry.name), false, is_folder);
    if (path != std::string_view(entry.name).substr(0, entry.name.size() - (is_folder ? 1 : 0))) {
      // VettedEntries::path relies on this.
      throw std::logic_error("a package path was normalised beyond its final slash");
    }

    // 4. Reserved and repeated names. The seen set lives in the path table; the path is marked
    // seen when rule 6 records it, which no rule in between can tell apart.
    std::vector<std::string> folded = fold_components(path);
    if ((folded.size() == 1 && folded[0] == marker) || paths.seen(folded)) {
      throw LauncherError("Pacote contém arquivos repetidos ou reservados.");
    }

    // 5. Type, encryption and method.
    const std::uint32_t type = (entry.external_attributes >> 16) & TYPE_MASK;
    if ((type != TYPE_NONE && type != TYPE_REGULAR && type != TYPE_FOLDER) ||
        (is_folder && type == TYPE_REGULAR) || (!is_folder && type == TYPE_FOLDER) ||
        (entry.flags & ZIP_FLAG_ENCRYPTED) != 0 ||
        (entry.method != ZIP_METHOD_STORED && entry.method != ZIP_METHOD_DEFLATED)) {
      throw LauncherError("Pacote contém links, arquivos especiais ou compressão não suportada.");
    }

    // 6. Windows collisions. The name joins the others here, once: the path table refers to
    // its components where they lie.
    const auto name_begin = static_cast<std::uint32_t>(names.size());
    names.append(entry.name);
    if (!paths.record(name_begin, path, folded, is_folder)) {
      throw LauncherError("Pacote contém caminhos que colidem no Windows.");
    }

    // 7. Sizes. The reader reports sizes unsigned, so none is negative. The compressed size
    // is capped before multiplying; past MAX_FILE_BYTES it admits every allowed size anyway.
    const std::uint64_t uncompressed = entry.uncompressed_size;
    const std::uint64_t compressed =
        std::clamp<std::uint64_t>(entry.compressed_size, 1, MAX_FILE_BYTES);
    if (uncompressed > MAX_FILE_BYTES || (is_folder && uncompressed != 0) ||
        uncompressed > compressed * MAX_RATIO) {
      throw LauncherError("O pacote excede os limites de descompactação.");
    }

    // 8. Total.
    expanded += uncompressed;
    if (expanded > MAX_EXPANDED_BYTES) {
      throw LauncherError("O pacote excede o espaço máximo de instalação.");
    }

    // 9.
    result.entries_.push_back(
        VettedEntry{entry, name_begin, static_cast<std::uint32_t>(entry.name.size()), is_folder});
  }
  return result;
}

Inventory _extract(const std::filesystem::path& archive_path,
                   const std::filesystem::path& destination, const Product& product,
                   platform::DigestSeam digests) {
  try {
    ZipReader archive(archive_path, MAX_FILES);
    VettedEntries vetted = _zip_entries(archive);
    if (!has_executables(vetted, product)) {
      throw LauncherError("Pacote incompleto: bot ou cliente do servidor não encontrado.");
    }
    std::vector<Digest> file_digests =
        Unpacker(archive, vetted, destination, product, digests).run();
    return Inventory(std::move(vetted), std::move(file_digests));
  } catch (const LauncherError&) {
    throw;
  } catch (const ZipError&) {
    throw LauncherError(CORRUPT);
  } catch (const std::system_error&) {
    // Creating, writing or closing in the destination, or reading the archive.
    throw LauncherError(CORRUPT);
  } catch (const std::runtime_error&) {
    // Any other lower failure: its own text must never reach the user.
    throw LauncherError(CORRUPT);
  }
}

}  // namespace kestrun_unified::install
