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

// The hash that tells a record read again from the one vetted.
std::size_t name_hash(std::string_view name) {
  return std::hash<std::string_view>()(name);
}

// The running state of rules 4 and 6 in one tree: one node per path prefix, keyed by its
// parent node and a hash of its last component case-folded. A node remembers the component as
// first written, whether it is a folder, and whether an entry of exactly that (folded) path was
// seen; a key's match is confirmed by folding that spelling again. Because every ancestor of a
// prefix has already been compared on the way down, the last component alone decides whether a
// whole prefix is written differently; the tree thus holds each component once instead of
// every prefix and every path in full.
//
// Folders' components are few and short, and the table keeps their text. A file's own last
// component is most of its path, and the table keeps only its place: the rare key that matches
// a file's (a repeated or colliding path) reads that entry's name back from the archive.
class PathTable {
 public:
  // Entry `index`'s decoded name, read again from the archive.
  using NameOf = std::function<std::string(std::uint32_t index)>;

  // Every entry adds at least one node.
  PathTable(std::size_t entries, NameOf name_of) : slots_(entries), name_of_(std::move(name_of)) {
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
  // kind. `path` is that of vetted entry number `index`.
  bool record(std::string_view path, const std::vector<std::string>& folded, bool is_folder,
              std::uint32_t index) {
    std::uint32_t parent = ROOT;
    std::size_t start = 0;
    for (std::size_t i = 0; i < folded.size(); ++i) {
      const std::size_t slash = path.find('/', start);
      const std::string_view component = path.substr(start, slash - start);
      const bool last = i + 1 == folded.size();
      const bool is_dir = !last || is_folder;
      Node* node = find(parent, folded[i]);
      if (node == nullptr) {
        std::uint32_t place = static_cast<std::uint32_t>(start);
        if (is_dir) {
          place = static_cast<std::uint32_t>(folder_text_.size());
          folder_text_.append(component);
        }
        node = &add(Node{hash_of(folded[i]), parent, index, place,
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
  // The component as first written: for a folder, `length` bytes at `place` in the table's
  // folder text; for a file, `length` bytes at `place` in entry `index`'s path (paths are at
  // most 240 code points, so 16 bits hold any length). Node `id` is nodes_[id - 1].
  struct Node {
    std::size_t folded_hash;
    std::uint32_t parent;
    std::uint32_t index;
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
  // Valid until the next call.
  std::string_view spelling(const Node& node) {
    if (node.is_dir) {
      return std::string_view(folder_text_).substr(node.place, node.length);
    }
    read_back_ = name_of_(node.index);
    return VettedEntry::path_of(read_back_).substr(node.place, node.length);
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
  std::string folder_text_;  // folders' components, end to end
  NameOf name_of_;
  std::string read_back_;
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
// Each run's records are read again from the archive in one piece, checked against what was
// vetted, for the entries' names (which the vetted entries do not hold).
//
// The outcome is that of unpacking in archive order: the failure of the earliest entry that
// fails wins, whatever the thread that met it, and the destination is left as unpacking one
// entry after another would leave it. Once an entry has failed, no entry after it is begun;
// what entries after it that other workers had begun created is removed once every worker
// has stopped.
class Unpacker {
 public:
  Unpacker(const VettedArchive& archive, const std::filesystem::path& destination,
           const Product& product, Inventory& inventory)
      : archive_(archive.reader),
        vetted_(archive.entries),
        destination_(destination),
        product_(product),
        inventory_(inventory) {
    plan_runs();
  }

  // Unpacks every entry; throws the earliest entry's failure.
  void run() {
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
    std::size_t first_file;  // the inventory member of the run's first file entry
  };

  // One worker's own things.
  struct Worker {
    explicit Worker(const ZipReader& archive)
        : reader(archive, WORKER_WINDOW),
          block(std::make_unique_for_overwrite<std::uint8_t[]>(WORKER_BLOCK)) {}
    ZipDataReader reader;
    ZipEntry record;  // the entry's record, read again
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
  }

  // Takes runs until none is left or an earlier entry has failed.
  void work() {
    std::optional<Worker> worker;
    try {
      worker.emplace(archive_);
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
      std::optional<VettedEntries::Records> records;
      std::size_t file = run.first_file;
      for (std::size_t index = run.begin; index < run.end; ++index) {
        if (index > failed_at_.load(std::memory_order_relaxed)) {
          return;  // every later run begins later still
        }
        const bool is_folder = vetted_[index].is_folder();
        bool made_folders = false;
        try {
          if (!records) {
            records.emplace(vetted_.records(archive_, run.begin, run.end));
          }
          records->next(worker->record);
          made_folders = is_folder;
          const std::string_view path = VettedEntry::path_of(worker->record.name);
          if (is_folder) {
            make_folders(*worker, path);
          } else {
            unpack_file(*worker, path, file++, made_folders);
          }
        } catch (...) {
          fail(index, made_folders);
          return;
        }
      }
    }
  }

  // Copies one file entry's data to its new file, counting its bytes against the declared
  // size, and records the file's digest as inventory member `member`.
  // `made_folders` is set once the file's folders are being made.
  // `path` is that of the worker's record.
  void unpack_file(Worker& worker, std::string_view path, std::size_t member, bool& made_folders) {
    const ZipEntry& record = worker.record;
    ZipEntryData data = worker.reader.open(record);
    made_folders = true;
    make_folders(worker, parent_of(path));
    platform::File file = platform::create_exclusive(
        target(path), is_required(path, product_) ? EXECUTABLE_PERMS : FILE_PERMS);
    const std::uint64_t declared = record.uncompressed_size;
    std::optional<BackgroundWriter> writer;
    if (declared > LARGE_ENTRY) {
      try {
        writer.emplace(platform::native_file_ops(), file);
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
    inventory_.digest(member) = worker.sha.digest();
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
    inventory_.digest(member) = writer.digest();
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
    // Package paths are UTF-8 on every platform; "/" separates components everywhere.
    return destination_ / fs::path(std::u8string(path.begin(), path.end()));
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
      VettedEntries::Records records =
          vetted_.records(archive_, 0, failed_made_folders_ ? failed + 1 : failed);
      ZipEntry record;
      while (records.next(record)) {
        std::string_view path = VettedEntry::path_of(record.name);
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
  Inventory& inventory_;
  std::vector<Run> runs_;
  std::atomic<std::size_t> next_run_{0};
  std::atomic<std::size_t> failed_at_{NONE};
  std::mutex failure_mutex_;
  std::exception_ptr failure_;  // that of entry failed_at_
  bool failed_made_folders_ = false;
};

// The vetting rules, calling `accepted` with each entry's record once it passed them all.
VettedEntries vet(ZipReader& archive, const std::function<void(const ZipEntry&)>& accepted) {
  const std::uint64_t count = archive.entry_count();
  if (count < 1 || count > MAX_FILES) {
    throw LauncherError("Quantidade de arquivos do pacote inválida.");
  }

  std::vector<VettedEntry> result;
  result.reserve(static_cast<std::size_t>(count));
  std::uint64_t expanded = 0;
  const std::string marker = text::case_fold(MARKER);
  ZipReader::Cursor cursor = archive.entries();
  ZipEntry entry;
  // A recorded entry's name read back from the archive: its record ends where the next one's
  // begins, the entry being vetted's at the latest.
  PathTable paths(static_cast<std::size_t>(count), [&](std::uint32_t index) {
    if (index >= result.size()) {
      throw std::logic_error("a path table node of an entry not yet vetted");
    }
    const std::uint64_t to =
        index + 1 < result.size() ? result[index + 1].record_offset : entry.record_offset;
    ZipReader::Cursor one = archive.entries(result[index].record_offset, to);
    ZipEntry record;
    if (!one.next(record) || name_hash(record.name) != result[index].name_hash) {
      throw ZipError("a vetted record changed");
    }
    return std::move(record.name);
  });

  while (cursor.next(entry)) {
    // 1. Name integrity.
    if (entry.name.find('\0') != std::string::npos ||
        (platform::IS_WINDOWS && entry.name.find('\\') != std::string::npos)) {
      throw LauncherError("Pacote contém um nome de arquivo truncado.");
    }

    // 2. Kind.
    const bool is_folder = entry.name.ends_with('/');

    // 3. Path.
    const std::string path = service::_relative(json::Value(entry.name), false, is_folder);
    if (path != VettedEntry::path_of(entry.name)) {
      // VettedEntry::path_of relies on this.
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

    // 6. Windows collisions.
    if (!paths.record(path, folded, is_folder, static_cast<std::uint32_t>(result.size()))) {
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
    result.push_back(VettedEntry{entry, entry.record_offset, name_hash(entry.name), is_folder});
    if (accepted) {
      accepted(entry);
    }
  }
  return VettedEntries(std::move(result), archive.directory_end());
}

}  // namespace

bool VettedEntries::Records::next(ZipEntry& record) {
  if (next_ >= last_) {
    return false;
  }
  if (!cursor_.next(record)) {
    throw ZipError("fewer records than were vetted");
  }
  const VettedEntry& vetted = (*entries_)[next_];
  if (record.record_offset != vetted.record_offset ||
      static_cast<const ZipEntryFacts&>(record) != vetted.entry ||
      record.name.ends_with('/') != vetted.folder || name_hash(record.name) != vetted.name_hash) {
    throw ZipError("a record is not the one vetted");
  }
  ++next_;
  return true;
}

VettedEntries::Records VettedEntries::records(const ZipReader& archive, std::size_t first,
                                              std::size_t last) const {
  if (first > last || last > entries_.size() || archive.directory_end() != directory_end_) {
    throw std::logic_error("records outside the vetted entries");
  }
  const auto offset = [this](std::size_t index) {
    return index < entries_.size() ? entries_[index].record_offset : directory_end_;
  };
  return Records(*this, archive.entries(offset(first), offset(last)), first, last);
}

VettedArchive::VettedArchive(const std::filesystem::path& path) : reader(path, MAX_FILES) {}

struct Inventory::const_iterator::Reading {
  VettedEntries::Records records;
  ZipEntry record;
};

Inventory::const_iterator::const_iterator(const Inventory* inventory, std::size_t index)
    : inventory_(inventory), index_(index) {
  if (inventory_->archive_ && index_ < inventory_->size()) {
    try {
      const VettedArchive& archive = *inventory_->archive_;
      reading_ = std::make_shared<Reading>(
          Reading{archive.entries.records(archive.reader, 0, archive.entries.size()), {}});
    } catch (const ZipError&) {
      throw LauncherError(CORRUPT);
    }
  }
  settle();
}

Inventory::const_iterator& Inventory::const_iterator::operator++() {
  ++index_;
  settle();
  return *this;
}

// Finds the path of member index_, reading on to the next file's record from an archive.
void Inventory::const_iterator::settle() {
  path_ = {};
  if (index_ >= inventory_->size()) {
    return;
  }
  if (!reading_) {
    path_ = inventory_->own_path(index_);
    return;
  }
  try {
    do {
      if (!reading_->records.next(reading_->record)) {
        throw ZipError("fewer file entries than members");
      }
    } while (reading_->record.name.ends_with('/'));
  } catch (const ZipError&) {
    throw LauncherError(CORRUPT);
  } catch (const std::system_error&) {
    throw LauncherError(CORRUPT);
  }
  path_ = reading_->record.name;
}

Inventory::Inventory(std::initializer_list<std::pair<std::string, std::string>> members) {
  for (const auto& [path, digest_text] : members) {
    emplace_back(path, digest_text);
  }
}

Inventory::Inventory(std::shared_ptr<const VettedArchive> archive) : archive_(std::move(archive)) {
  digests_.resize(static_cast<std::size_t>(
      std::count_if(archive_->entries.begin(), archive_->entries.end(),
                    [](const VettedEntry& vetted) { return !vetted.is_folder(); })));
}

void Inventory::emplace_back(std::string_view path, std::string_view digest_text) {
  const std::optional<Digest> digest = digest_of_hex(digest_text);
  if (!digest) {
    throw std::invalid_argument("an inventory digest is not 64 lower-case hexadecimal digits");
  }
  append(path) = *digest;
}

Digest& Inventory::append(std::string_view path) {
  if (archive_) {
    throw std::logic_error("an extraction's inventory takes no other members");
  }
  paths_.append(path);
  ends_.push_back(static_cast<std::uint32_t>(paths_.size()));
  return digests_.emplace_back();
}

std::string_view Inventory::own_path(std::size_t index) const {
  const std::size_t begin = index == 0 ? 0 : ends_[index - 1];
  return std::string_view(paths_).substr(begin, ends_[index] - begin);
}

bool operator==(const Inventory& a, const Inventory& b) {
  if (a.digests_ != b.digests_) {
    return false;
  }
  for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
    if (x.path() != y.path()) {
      return false;
    }
  }
  return true;
}

VettedEntries _zip_entries(ZipReader& archive) {
  return vet(archive, {});
}

Inventory _extract(const std::filesystem::path& archive_path,
                   const std::filesystem::path& destination, const Product& product) {
  try {
    auto archive = std::make_shared<VettedArchive>(archive_path);
    bool has_executable = false;
    bool has_client = !product.client_executable();
    archive->entries = vet(archive->reader, [&](const ZipEntry& entry) {
      if (!entry.name.ends_with('/')) {
        has_executable = has_executable || entry.name == product.executable();
        has_client = has_client || entry.name == *product.client_executable();
      }
    });
    if (!has_executable || !has_client) {
      throw LauncherError("Pacote incompleto: bot ou cliente do servidor não encontrado.");
    }
    // Every member is there before the workers start, so that each fills in its own digests.
    Inventory inventory(archive);
    Unpacker(*archive, destination, product, inventory).run();
    return inventory;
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
