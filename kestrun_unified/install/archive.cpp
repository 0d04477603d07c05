#include "kestrun_unified/install/archive.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "kestrun_unified/common/json.h"
#include "kestrun_unified/common/text.h"
#include "kestrun_unified/install/unpack_writer.h"
#include "kestrun_unified/platform/os.h"
#include "kestrun_unified/service/validation.h"

namespace kestrun_unified::install {

namespace {

constexpr char CORRUPT[] = "Pacote ZIP inválido ou corrompido.";

// The file-type bits of a Unix mode, as the upper half of the external attributes holds it.
constexpr std::uint32_t TYPE_MASK = 0xF000;
constexpr std::uint32_t TYPE_NONE = 0x0000;
constexpr std::uint32_t TYPE_REGULAR = 0x8000;
constexpr std::uint32_t TYPE_FOLDER = 0x4000;

// Full case folding of `component`. On ASCII text it only maps A-Z to a-z, which is done here
// without the Unicode tables: nearly every package path is ASCII.
std::string fold(std::string_view component) {
  if (std::all_of(component.begin(), component.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string folded(component);
    for (char& c : folded) {
      if (c >= 'A' && c <= 'Z') {
        c = static_cast<char>(c - 'A' + 'a');
      }
    }
    return folded;
  }
  return text::case_fold(component);
}

// The case-folded components of a package path. Full case folding maps code point by code
// point and never produces or removes "/", so folding each component is folding the path.
std::vector<std::string> fold_components(std::string_view path) {
  std::vector<std::string> folded;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    folded.push_back(fold(path.substr(start, slash - start)));
    if (slash == std::string_view::npos) {
      return folded;
    }
    start = slash + 1;
  }
}

// The running state of rules 4 and 6 in one tree: one node per path prefix, keyed by its
// parent node and a hash of its last component case-folded. A node remembers the component as
// first written (a place in that entry's path), whether it is a folder, and whether an entry of
// exactly that (folded) path was seen; a key's match is confirmed by folding that spelling
// again, so the table holds no text of its own. Because every ancestor of a prefix has already
// been compared on the way down, the last component alone decides whether a whole prefix is
// written differently; the tree thus holds each component once instead of every prefix and
// every path in full.
class PathTable {
 public:
  // Every entry adds at least one node.
  explicit PathTable(std::size_t entries) { nodes_.reserve(entries); }

  // Rule 4's seen set: whether an earlier entry had this folded path. `vetted` holds the
  // entries recorded so far.
  bool seen(const std::vector<std::string>& folded, const std::vector<VettedEntry>& vetted) {
    std::uint32_t parent = ROOT;
    const Node* node = nullptr;
    for (const std::string& component : folded) {
      node = find(parent, component, vetted);
      if (node == nullptr) {
        return false;
      }
      parent = node->id;
    }
    return node != nullptr && node->entry;
  }

  // Rule 6: records every prefix of `path` (its components folded in `folded`) and marks the
  // whole path as seen; false when a prefix was recorded before with other spelling or another
  // kind. `path` becomes vetted entry number `index`: nodes keep the spelling as a place in
  // that entry's path, so the paths of `vetted` must stay in place while the table is used.
  bool record(std::string_view path, const std::vector<std::string>& folded, bool is_folder,
              std::uint32_t index, const std::vector<VettedEntry>& vetted) {
    std::uint32_t parent = ROOT;
    std::size_t start = 0;
    for (std::size_t i = 0; i < folded.size(); ++i) {
      const std::size_t slash = path.find('/', start);
      const std::string_view component = path.substr(start, slash - start);
      const bool last = i + 1 == folded.size();
      const bool is_dir = !last || is_folder;
      Node* node = find(parent, folded[i], vetted);
      if (node == nullptr) {
        node = &nodes_
                    .emplace(Key{parent, hash_of(folded[i])},
                             Node{next_id_++, index, static_cast<std::uint16_t>(start),
                                  static_cast<std::uint16_t>(component.size()), is_dir})
                    ->second;
      } else if (spelling(*node, vetted) != component || node->is_dir != is_dir) {
        return false;
      }
      if (last) {
        node->entry = true;
      }
      parent = node->id;
      start = slash + 1;
    }
    return true;
  }

 private:
  static constexpr std::uint32_t ROOT = 0;
  struct Key {
    std::uint32_t parent;
    std::size_t folded_hash;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& key) const {
      return key.folded_hash ^ (static_cast<std::size_t>(key.parent) * 0x9E3779B97F4A7C15ULL);
    }
  };
  // The component as first written: `length` bytes at `offset` in vetted entry `index`'s
  // path (paths are at most 240 code points, so 16 bits hold any place in them).
  struct Node {
    std::uint32_t id;
    std::uint32_t index;
    std::uint16_t offset;
    std::uint16_t length;
    bool is_dir;
    bool entry = false;
  };

  static std::size_t hash_of(std::string_view folded) {
    return std::hash<std::string_view>()(folded);
  }
  static std::string_view spelling(const Node& node, const std::vector<VettedEntry>& vetted) {
    return vetted[node.index].path().substr(node.offset, node.length);
  }

  // The node below `parent` whose component folds to `folded`, if any.
  Node* find(std::uint32_t parent, const std::string& folded,
             const std::vector<VettedEntry>& vetted) {
    auto [match, end] = nodes_.equal_range(Key{parent, hash_of(folded)});
    for (; match != end; ++match) {
      if (fold(spelling(match->second, vetted)) == folded) {
        return &match->second;
      }
    }
    return nullptr;
  }

  std::unordered_multimap<Key, Node, KeyHash> nodes_;
  std::uint32_t next_id_ = ROOT + 1;
};

bool is_required(std::string_view path, const Product& product) {
  return path == product.executable() ||
         (product.client_executable() && path == *product.client_executable());
}

void require_executables(const std::vector<VettedEntry>& entries, const Product& product) {
  const auto present = [&entries](const std::string& wanted) {
    return std::any_of(entries.begin(), entries.end(), [&wanted](const VettedEntry& vetted) {
      return !vetted.is_folder && vetted.path() == wanted;
    });
  };
  if (!present(product.executable()) ||
      (product.client_executable() && !present(*product.client_executable()))) {
    throw LauncherError("Pacote incompleto: bot ou cliente do servidor não encontrado.");
  }
}

// Copies one file entry's data to the writer, counting its bytes against the declared size.
// The entry's path is copied into its inventory member, whose digest the writer fills in.
void unpack_file(ZipReader& archive, VettedEntry& vetted, bool executable, Inventory& inventory,
                 UnpackWriter& writer) {
  ZipEntryData data = archive.open(vetted.entry);
  Digest& digest = inventory.append(vetted.path());
  writer.begin_file(inventory.path(inventory.size() - 1), executable, digest);
  const std::uint64_t declared = vetted.entry.uncompressed_size;
  std::uint64_t count = 0;
  while (true) {
    // One byte beyond the declared size is enough to prove an entry too long, so no more than
    // that is ever inflated.
    const std::uint64_t wanted = std::min<std::uint64_t>(declared - count + 1, BLOCK_SIZE);
    const std::span<std::uint8_t> room = writer.room(static_cast<std::size_t>(wanted));
    const std::size_t got = data.read(room);
    if (got == 0) {
      break;
    }
    count += got;
    if (count > declared) {
      throw LauncherError("Arquivo expandido excedeu o tamanho informado.");
    }
    writer.commit(got);
  }
  writer.end_file();
  if (count != declared) {
    throw LauncherError("Arquivo incompleto no pacote.");
  }
}

Inventory unpack(ZipReader& archive, std::vector<VettedEntry>& entries,
                 const std::filesystem::path& destination, const Product& product) {
  // Reserved whole, so that the paths and digests the writer uses never move.
  Inventory inventory;
  std::size_t files = 0;
  std::size_t path_bytes = 0;
  for (const VettedEntry& vetted : entries) {
    if (!vetted.is_folder) {
      ++files;
      path_bytes += vetted.path().size();
    }
  }
  inventory.reserve(files, path_bytes);
  UnpackWriter writer(destination);
  try {
    for (VettedEntry& vetted : entries) {
      if (vetted.is_folder) {
        writer.folder(vetted.path());
      } else {
        unpack_file(archive, vetted, is_required(vetted.path(), product), inventory, writer);
        // The inventory holds the path now: the entry's copy goes back to the heap for what
        // comes after the extraction.
        std::string().swap(vetted.entry.name);
      }
    }
  } catch (...) {
    // The writer works behind the reader: whatever it failed on was handed over before this
    // failure arose, so its failure comes first.
    writer.settle();
    throw;
  }
  writer.settle();
  return inventory;
}

}  // namespace

Inventory::Inventory(std::initializer_list<std::pair<std::string, std::string>> members) {
  for (const auto& [path, digest_text] : members) {
    emplace_back(path, digest_text);
  }
}

void Inventory::reserve(std::size_t count, std::size_t path_bytes) {
  paths_.reserve(path_bytes);
  ends_.reserve(count);
  digests_.reserve(count);
}

void Inventory::emplace_back(std::string_view path, std::string_view digest_text) {
  const std::optional<Digest> digest = digest_of_hex(digest_text);
  if (!digest) {
    throw std::invalid_argument("an inventory digest is not 64 lower-case hexadecimal digits");
  }
  append(path) = *digest;
}

Digest& Inventory::append(std::string_view path) {
  paths_.append(path);
  ends_.push_back(static_cast<std::uint32_t>(paths_.size()));
  return digests_.emplace_back();
}

std::string_view Inventory::path(std::size_t index) const {
  const std::size_t begin = index == 0 ? 0 : ends_[index - 1];
  return std::string_view(paths_).substr(begin, ends_[index] - begin);
}

bool operator==(const Inventory& a, const Inventory& b) {
  return a.paths_ == b.paths_ && a.ends_ == b.ends_ && a.digests_ == b.digests_;
}

std::vector<VettedEntry> _zip_entries(ZipReader& archive) {
  const std::uint64_t count = archive.entry_count();
  if (count < 1 || count > MAX_FILES) {
    throw LauncherError("Quantidade de arquivos do pacote inválida.");
  }

  std::vector<VettedEntry> result;
  result.reserve(static_cast<std::size_t>(count));
  PathTable paths(static_cast<std::size_t>(count));
  std::uint64_t expanded = 0;
  const std::string marker = text::case_fold(MARKER);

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

    // 3. Path.
    const std::string path = service::_relative(json::Value(entry.name), false, is_folder);
    if (path != std::string_view(entry.name).substr(0, entry.name.size() - (is_folder ? 1 : 0))) {
      // VettedEntry::path() relies on this.
      throw std::logic_error("a package path was normalised beyond its final slash");
    }

    // 4. Reserved and repeated names. The seen set lives in the path table; the path is marked
    // seen when rule 6 records it, which no rule in between can tell apart.
    std::vector<std::string> folded = fold_components(path);
    if ((folded.size() == 1 && folded[0] == marker) || paths.seen(folded, result)) {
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
    if (!paths.record(path, folded, is_folder, static_cast<std::uint32_t>(result.size()), result)) {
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
    result.push_back(VettedEntry{std::move(entry), is_folder});
    entry = ZipEntry();
  }
  return result;
}

Inventory _extract(const std::filesystem::path& archive_path,
                   const std::filesystem::path& destination, const Product& product) {
  try {
    ZipReader archive(archive_path, MAX_FILES);
    std::vector<VettedEntry> entries = _zip_entries(archive);
    require_executables(entries, product);
    return unpack(archive, entries, destination, product);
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
