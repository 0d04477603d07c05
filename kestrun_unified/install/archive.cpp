#include "kestrun_unified/install/archive.h"

#include <algorithm>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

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

// The Windows collision table, one node per path prefix, keyed by its parent node and its last
// component case-folded. A node remembers the component as first written and whether it is a
// folder. Because every ancestor of a prefix has already been compared on the way down, the
// last component alone decides whether the whole prefix is written differently; the table thus
// holds each component once instead of every prefix in full.
class CollisionTable {
 public:
  // Records every prefix of `path`; false when one of them was recorded before with other
  // spelling or another kind.
  bool record(std::string_view path, bool is_folder) {
    std::uint32_t parent = ROOT;
    std::size_t start = 0;
    while (true) {
      const std::size_t slash = path.find('/', start);
      const bool last = slash == std::string_view::npos;
      const std::string_view component =
          path.substr(start, last ? std::string_view::npos : slash - start);
      const bool is_dir = !last || is_folder;
      auto [node, added] = nodes_.try_emplace(Key{parent, text::case_fold(component)},
                                              Node{next_id_, std::string(component), is_dir});
      if (added) {
        ++next_id_;
      } else if (node->second.written != component || node->second.is_dir != is_dir) {
        return false;
      }
      if (last) {
        return true;
      }
      parent = node->second.id;
      start = slash + 1;
    }
  }

 private:
  static constexpr std::uint32_t ROOT = 0;
  struct Key {
    std::uint32_t parent;
    std::string folded;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& key) const {
      return std::hash<std::string>()(key.folded) ^
             (std::hash<std::uint32_t>()(key.parent) * 0x9E3779B97F4A7C15ULL);
    }
  };
  struct Node {
    std::uint32_t id;
    std::string written;
    bool is_dir;
  };
  std::unordered_map<Key, Node, KeyHash> nodes_;
  std::uint32_t next_id_ = ROOT + 1;
};

bool is_required(const std::string& path, const Product& product) {
  return path == product.executable() ||
         (product.client_executable() && path == *product.client_executable());
}

void require_executables(const std::vector<VettedEntry>& entries, const Product& product) {
  const auto present = [&entries](const std::string& wanted) {
    return std::any_of(entries.begin(), entries.end(), [&wanted](const VettedEntry& vetted) {
      return !vetted.is_folder && vetted.path == wanted;
    });
  };
  if (!present(product.executable()) ||
      (product.client_executable() && !present(*product.client_executable()))) {
    throw LauncherError("Pacote incompleto: bot ou cliente do servidor não encontrado.");
  }
}

// Copies one file entry's data to the writer, counting its bytes against the declared size.
void unpack_file(ZipReader& archive, const VettedEntry& vetted, bool executable,
                 UnpackWriter& writer) {
  ZipEntryData data = archive.open(vetted.entry);
  writer.begin_file(vetted.path, executable);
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

Inventory unpack(ZipReader& archive, const std::vector<VettedEntry>& entries,
                 const std::filesystem::path& destination, const Product& product) {
  UnpackWriter writer(destination);
  try {
    for (const VettedEntry& vetted : entries) {
      if (vetted.is_folder) {
        writer.folder(vetted.path);
      } else {
        unpack_file(archive, vetted, is_required(vetted.path, product), writer);
      }
    }
  } catch (...) {
    // The writer works behind the reader: whatever it failed on was handed over before this
    // failure arose, so its failure comes first.
    writer.settle();
    throw;
  }
  return writer.finish();
}

}  // namespace

std::vector<VettedEntry> _zip_entries(ZipReader& archive) {
  const std::uint64_t count = archive.entry_count();
  if (count < 1 || count > MAX_FILES) {
    throw LauncherError("Quantidade de arquivos do pacote inválida.");
  }

  std::vector<VettedEntry> result;
  result.reserve(static_cast<std::size_t>(count));
  std::unordered_set<std::string> seen;
  CollisionTable nodes;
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
    std::string path = service::_relative(json::Value(entry.name), false, is_folder);

    // 4. Reserved and repeated names.
    std::string folded = text::case_fold(path);
    if (folded == marker || seen.contains(folded)) {
      throw LauncherError("Pacote contém arquivos repetidos ou reservados.");
    }
    seen.insert(std::move(folded));

    // 5. Type, encryption and method.
    const std::uint32_t type = (entry.external_attributes >> 16) & TYPE_MASK;
    if ((type != TYPE_NONE && type != TYPE_REGULAR && type != TYPE_FOLDER) ||
        (is_folder && type == TYPE_REGULAR) || (!is_folder && type == TYPE_FOLDER) ||
        (entry.flags & ZIP_FLAG_ENCRYPTED) != 0 ||
        (entry.method != ZIP_METHOD_STORED && entry.method != ZIP_METHOD_DEFLATED)) {
      throw LauncherError("Pacote contém links, arquivos especiais ou compressão não suportada.");
    }

    // 6. Windows collisions.
    if (!nodes.record(path, is_folder)) {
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
    result.push_back(VettedEntry{std::move(entry), std::move(path), is_folder});
    entry = ZipEntry();
  }
  return result;
}

Inventory _extract(const std::filesystem::path& archive_path,
                   const std::filesystem::path& destination, const Product& product) {
  try {
    ZipReader archive(archive_path, MAX_FILES);
    const std::vector<VettedEntry> entries = _zip_entries(archive);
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
