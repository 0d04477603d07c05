// The ZIP reader and the package vetting over arbitrary archives, read from memory.
//
// For every input that the reader opens:
// - a refused archive is refused with one of the vetting's fixed sentences;
// - the vetting's outcome (its sentence, or acceptance) is exactly that of a second, plain
//   implementation of the rules written here from their statement (a set of seen paths and a
//   map of path prefixes folded whole), so the compact path tree of the product is checked
//   against the rules themselves;
// - an accepted archive lists every entry in order, and none of its paths is one the rules
//   forbid;
// - reading every file entry to its end, as the extraction does, either fails (damaged data,
//   more or fewer bytes than declared) or yields exactly the declared size, bytes whose CRC-32
//   (zlib's) is the recorded one; stored data are the archive's own bytes; deflated data
//   never yield a byte that zlib does not inflate
//   from the same compressed bytes, and a stream that zlib finds sound is read to its end;
// - for a small accepted archive, `_extract` itself, run on a copy in a memory-backed folder,
//   ends with the sentence the reading predicts (where a damaged entry has more sound data
//   than declared, either refusal), or returns the inventory of those bytes.
#include <openssl/sha.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "kestrun_unified/common/json.h"
#include "kestrun_unified/common/text.h"
#include "kestrun_unified/install/archive.h"
#include "kestrun_unified/install/zip_reader.h"
#include "kestrun_unified/platform/os.h"
#include "kestrun_unified/service/validation.h"

namespace {

namespace fs = std::filesystem;
namespace install = kestrun_unified::install;
namespace json = kestrun_unified::json;
namespace text = kestrun_unified::text;
using install::LauncherError;
using install::MAX_EXPANDED_BYTES;
using install::MAX_FILE_BYTES;
using install::MAX_FILES;
using install::MAX_RATIO;
using install::ZipEntry;
using install::ZipEntryData;
using install::ZipError;
using install::ZipReader;
using kestrun_unified::fuzz::one_of;

constexpr std::string_view COUNT = "Quantidade de arquivos do pacote inválida.";
constexpr std::string_view TRUNCATED = "Pacote contém um nome de arquivo truncado.";
constexpr std::string_view REPEATED = "Pacote contém arquivos repetidos ou reservados.";
constexpr std::string_view SPECIAL =
    "Pacote contém links, arquivos especiais ou compressão não suportada.";
constexpr std::string_view COLLIDE = "Pacote contém caminhos que colidem no Windows.";
constexpr std::string_view LIMITS = "O pacote excede os limites de descompactação.";
constexpr std::string_view SPACE = "O pacote excede o espaço máximo de instalação.";
constexpr std::string_view EXPANDED = "Arquivo expandido excedeu o tamanho informado.";
constexpr std::string_view INCOMPLETE = "Arquivo incompleto no pacote.";
constexpr std::string_view CORRUPT = "Pacote ZIP inválido ou corrompido.";
constexpr std::string_view PATH_INVALID = "O pacote contém um caminho inválido.";
constexpr std::string_view PATH_NOT_WINDOWS =
    "O pacote contém um caminho incompatível com Windows.";
constexpr std::string_view ACCEPTED = "";

// Work per input stays bounded: bytes inflated in all, and the declared size up to which an
// accepted archive is also extracted to disk.
constexpr std::uint64_t READ_BUDGET = 64u << 20;
constexpr std::uint64_t EXTRACT_LIMIT = 8u << 20;

// ---------------------------------------------------------------------------------------------
// The vetting rules, once more, as they are stated.

std::string reference_vetting(const std::vector<ZipEntry>& entries, std::uint64_t count) {
  if (count < 1 || count > MAX_FILES) {
    return std::string(COUNT);
  }
  const std::string marker = text::case_fold(install::MARKER);
  std::set<std::string> seen;
  std::map<std::string, std::pair<std::string, bool>> nodes;  // folded prefix → spelling, is_dir
  std::uint64_t total = 0;
  for (const ZipEntry& entry : entries) {
    if (entry.name.find('\0') != std::string::npos ||
        (kestrun_unified::platform::IS_WINDOWS && entry.name.find('\\') != std::string::npos)) {
      return std::string(TRUNCATED);
    }
    const bool is_folder = entry.name.ends_with('/');
    std::string path;
    try {
      path = kestrun_unified::service::_relative(json::Value(entry.name), false, is_folder);
    } catch (const LauncherError& error) {
      return error.what();
    }
    const std::string folded = text::case_fold(path);
    if (folded == marker || !seen.insert(folded).second) {
      return std::string(REPEATED);
    }
    const std::uint32_t type = (entry.external_attributes >> 16) & 0xF000;
    if ((type != 0x0000 && type != 0x8000 && type != 0x4000) || (is_folder && type == 0x8000) ||
        (!is_folder && type == 0x4000) || (entry.flags & 1) != 0 ||
        (entry.method != 0 && entry.method != 8)) {
      return std::string(SPECIAL);
    }
    for (std::size_t end = 0;; ++end) {
      end = path.find('/', end);
      const std::string prefix = path.substr(0, end);
      const bool is_dir = end != std::string::npos || is_folder;
      const auto [node, added] = nodes.try_emplace(text::case_fold(prefix), prefix, is_dir);
      if (!added && (node->second.first != prefix || node->second.second != is_dir)) {
        return std::string(COLLIDE);
      }
      if (end == std::string::npos) {
        break;
      }
    }
    const std::uint64_t compressed = std::max<std::uint64_t>(1, entry.compressed_size);
    const bool over_ratio = compressed <= std::numeric_limits<std::uint64_t>::max() / MAX_RATIO &&
                            entry.uncompressed_size > compressed * MAX_RATIO;
    if (entry.uncompressed_size > MAX_FILE_BYTES || (is_folder && entry.uncompressed_size != 0) ||
        over_ratio) {
      return std::string(LIMITS);
    }
    total += entry.uncompressed_size;
    if (total > MAX_EXPANDED_BYTES) {
      return std::string(SPACE);
    }
  }
  return std::string(ACCEPTED);
}

// What no accepted path may hold, checked without the rules' own code.
void check_path(std::string_view path) {
  FUZZ_CHECK(!path.empty() && !path.starts_with('/'));
  FUZZ_CHECK(path.find_first_of("\\:<>\"|?*") == std::string_view::npos);
  FUZZ_CHECK(text::is_valid_utf8(path) && text::length(path) <= 240);
  for (const char c : path) {
    FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
  }
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const std::string_view part = path.substr(start, slash - start);
    FUZZ_CHECK(!part.empty() && part != "." && part != "..");
    FUZZ_CHECK(!part.ends_with('.') && !part.ends_with(' '));
    if (slash == std::string_view::npos) {
      break;
    }
    start = slash + 1;
  }
}

// ---------------------------------------------------------------------------------------------
// Reading every file entry as the extraction does.

std::uint16_t le16(std::span<const std::uint8_t> bytes, std::uint64_t at) {
  return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

// zlib's reading of an entry's compressed bytes (which the reader has bounded already), up
// to `cap` bytes of output: the sound output, and whether the stream ended exactly at the end
// of those bytes, is damaged (a fault, data after its end, or cut short), or reached the cap.
struct Inflated {
  enum class State { clean, damaged, capped };
  std::string bytes;
  State state;
  // zlib refused a block's code lengths: a code set that is incomplete or over-subscribed,
  // which ISA-L takes as long as no symbol needs the missing codes. The decoders then differ
  // in what they call damaged, not in any byte that both decode.
  bool code_set_refused = false;
};

// An entry's compressed bytes, found from its local header (which the reader has checked).
std::span<const std::uint8_t> stored_bytes(std::span<const std::uint8_t> archive,
                                           const ZipEntry& entry) {
  const std::uint64_t header = entry.local_header_offset;
  const std::uint64_t data = header + 30 + le16(archive, header + 26) + le16(archive, header + 28);
  return archive.subspan(static_cast<std::size_t>(data),
                         static_cast<std::size_t>(entry.compressed_size));
}

Inflated zlib_reference(std::span<const std::uint8_t> archive, const ZipEntry& entry,
                        std::size_t cap) {
  const std::span<const std::uint8_t> compressed = stored_bytes(archive, entry);
  z_stream stream{};
  if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) {
    std::abort();
  }
  Inflated result{std::string(cap, '\0'), Inflated::State::damaged};
  stream.next_in = const_cast<Bytef*>(compressed.data());
  stream.avail_in = static_cast<uInt>(compressed.size());
  stream.next_out = reinterpret_cast<Bytef*>(result.bytes.data());
  stream.avail_out = static_cast<uInt>(cap);
  const int status = inflate(&stream, Z_FINISH);
  if (status == Z_STREAM_END) {
    result.state = stream.avail_in == 0 ? Inflated::State::clean : Inflated::State::damaged;
  } else if (status == Z_BUF_ERROR && stream.avail_out == 0) {
    result.state = Inflated::State::capped;
  } else if (status == Z_DATA_ERROR && stream.msg != nullptr) {
    result.code_set_refused =
        one_of(stream.msg, {"invalid code lengths set", "invalid bit length repeat",
                            "invalid code -- missing end-of-block", "invalid literal/lengths set",
                            "invalid distances set", "too many length or distance symbols"});
  }
  result.bytes.resize(stream.total_out);
  inflateEnd(&stream);
  return result;
}

std::uint32_t zlib_crc(std::string_view bytes) {
  return static_cast<std::uint32_t>(
      ::crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

std::string hex_sha256(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char byte : digest) {
    out += hex[byte >> 4];
    out += hex[byte & 0xF];
  }
  return out;
}

struct Reading {
  std::string_view outcome = ACCEPTED;  // the extraction's sentence for the reading
  // The entry that decided the outcome failed with deflate data that are sound beyond its
  // declared size (or that zlib cannot judge): whether the damage or the excess shows first
  // depends on how much an inflater withholds before a fault, so either sentence is right.
  bool either_refusal = false;
  bool complete = true;  // false when the budget ran out first
  install::Inventory inventory;
};

Reading read_entries(ZipReader& reader, std::span<const std::uint8_t> archive,
                     const install::VettedEntries& vetted, const std::vector<ZipEntry>& records) {
  static std::vector<std::uint8_t> buffer(install::BLOCK_SIZE);
  constexpr std::size_t PIECES[] = {install::BLOCK_SIZE, 1, 4096, 17};
  Reading reading;
  std::uint64_t budget = READ_BUDGET;
  std::size_t index = 0;
  for (std::size_t i = 0; i < vetted.size(); ++i) {
    if (vetted[i].is_folder()) {
      continue;
    }
    const ZipEntry& entry = records[i];
    const std::uint64_t declared = entry.uncompressed_size;
    if (declared + 1 > budget) {
      reading.complete = false;
      return reading;
    }
    budget -= declared + 1;
    const std::size_t piece = PIECES[index++ % std::size(PIECES)];

    std::optional<ZipEntryData> data;
    try {
      data.emplace(reader.open(entry));
    } catch (const ZipError&) {
      reading.outcome = CORRUPT;
      return reading;
    }
    std::string bytes;
    bool ended = false;
    bool failed = false;
    try {
      while (bytes.size() <= declared) {
        const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(
            declared - bytes.size() + 1, bytes.size() < 4096 ? piece : install::BLOCK_SIZE));
        const std::size_t got = data->read(std::span<std::uint8_t>(buffer.data(), wanted));
        FUZZ_CHECK(got <= wanted);
        if (got == 0) {
          ended = true;
          break;
        }
        bytes.append(reinterpret_cast<const char*>(buffer.data()), got);
      }
    } catch (const ZipError&) {
      failed = true;
    }

    if (entry.method == install::ZIP_METHOD_DEFLATED) {
      const Inflated reference =
          zlib_reference(archive, entry, static_cast<std::size_t>(declared + 1));
      // Nothing but the stream's sound output, and all of it when the stream is sound.
      FUZZ_CHECK(reference.code_set_refused || reference.bytes.starts_with(bytes));
      if (ended) {
        FUZZ_CHECK(reference.state == Inflated::State::clean && reference.bytes == bytes);
      }
      if (reference.state == Inflated::State::clean && reference.bytes.size() <= declared &&
          zlib_crc(reference.bytes) == entry.crc32) {
        FUZZ_CHECK(ended);
      }
      reading.either_refusal = reference.code_set_refused || reference.bytes.size() > declared;
    } else {
      // Stored data are the archive's own bytes, all of them when the entry ended.
      const std::span<const std::uint8_t> raw = stored_bytes(archive, entry);
      const std::string_view raw_text(reinterpret_cast<const char*>(raw.data()), raw.size());
      FUZZ_CHECK(raw_text.starts_with(bytes));
      if (ended) {
        FUZZ_CHECK(bytes.size() == entry.compressed_size);
      }
    }
    if (failed) {
      reading.outcome = CORRUPT;
      return reading;
    }
    if (!ended) {
      reading.outcome = EXPANDED;
      return reading;
    }
    FUZZ_CHECK(zlib_crc(bytes) == entry.crc32);
    if (bytes.size() != declared) {
      reading.outcome = INCOMPLETE;
      return reading;
    }
    reading.inventory.emplace_back(entry.name, hex_sha256(bytes));
  }
  return reading;
}

// ---------------------------------------------------------------------------------------------
// The extraction itself, in a memory-backed folder of this process.

const fs::path& work_folder() {
  static const fs::path folder = [] {
    const fs::path base =
        fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    fs::path path = base / ("kestrun-fuzz-zip-" + std::to_string(::getpid()));
    fs::remove_all(path);
    fs::create_directories(path);
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(work_folder(), ignored);
    });
    return path;
  }();
  return folder;
}

// Linux refuses a name component longer than 255 bytes, which the rules allow (240 code points).
bool fits_file_system(const install::VettedEntries& vetted) {
  for (std::size_t i = 0; i < vetted.size(); ++i) {
    const std::string_view path = vetted.path(i);
    std::size_t start = 0;
    while (true) {
      const std::size_t slash = path.find('/', start);
      if ((slash == std::string_view::npos ? path.size() : slash) - start > 255) {
        return false;
      }
      if (slash == std::string_view::npos) {
        break;
      }
      start = slash + 1;
    }
  }
  return true;
}

void check_extraction(std::span<const std::uint8_t> archive, const install::VettedEntries& vetted,
                      const Reading& reading) {
  const auto executable =
      std::find_if(vetted.begin(), vetted.end(),
                   [](const install::VettedEntry& item) { return !item.is_folder(); });
  if (executable == vetted.end()) {
    return;
  }
  const fs::path archive_path = work_folder() / "package.zip";
  const fs::path destination = work_folder() / "out";
  {
    std::ofstream out(archive_path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(archive.data()),
              static_cast<std::streamsize>(archive.size()));
    FUZZ_CHECK(out.good());
  }
  fs::remove_all(destination);
  fs::create_directory(destination);
  const install::Product product(
      install::Product::Unchecked{}, "demo", "Demo", "", "https://kestrun.example/demo",
      "https://kestrun.example/demo.json",
      std::string(vetted.path(static_cast<std::size_t>(executable - vetted.begin()))),
      std::nullopt);
  std::string outcome(ACCEPTED);
  install::Inventory inventory;
  try {
    inventory = install::_extract(archive_path, destination, product);
  } catch (const LauncherError& error) {
    outcome = error.what();
  }
  fs::remove_all(destination);
  if (outcome == CORRUPT && reading.outcome != CORRUPT && !fits_file_system(vetted)) {
    return;
  }
  if (reading.either_refusal && one_of(outcome, {EXPANDED, CORRUPT}) &&
      one_of(reading.outcome, {EXPANDED, CORRUPT})) {
    return;
  }
  FUZZ_CHECK_EQ(outcome, reading.outcome);
  if (outcome == ACCEPTED) {
    FUZZ_CHECK(inventory == reading.inventory);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> archive(data, size);
  std::optional<ZipReader> reader;
  try {
    reader.emplace(std::span<const char>(reinterpret_cast<const char*>(data), size), MAX_FILES);
  } catch (const ZipError&) {
    return 0;  // the extraction's "Pacote ZIP inválido ou corrompido."
  }

  // The directory was checked when the archive was opened: listing it again cannot fail.
  std::vector<ZipEntry> entries;
  if (reader->entry_count() <= MAX_FILES) {
    ZipReader::Cursor cursor = reader->entries();
    ZipEntry entry;
    while (cursor.next(entry)) {
      entries.push_back(entry);
    }
    FUZZ_CHECK(entries.size() == reader->entry_count());
  }

  install::VettedEntries vetted;
  std::string outcome(ACCEPTED);
  try {
    vetted = install::_zip_entries(*reader);
  } catch (const LauncherError& error) {
    outcome = error.what();
  }
  FUZZ_CHECK_EQ(outcome, reference_vetting(entries, reader->entry_count()));
  if (outcome != ACCEPTED) {
    FUZZ_CHECK(one_of(outcome, {COUNT, TRUNCATED, REPEATED, SPECIAL, COLLIDE, LIMITS, SPACE,
                                PATH_INVALID, PATH_NOT_WINDOWS}));
    return 0;
  }

  FUZZ_CHECK(vetted.size() == entries.size());
  std::uint64_t declared = 0;
  for (std::size_t i = 0; i < vetted.size(); ++i) {
    FUZZ_CHECK(vetted.name(i) == entries[i].name);
    FUZZ_CHECK(vetted[i].is_folder() == entries[i].name.ends_with('/'));
    check_path(vetted.path(i));
    declared += vetted[i].entry.uncompressed_size;
  }

  const Reading reading = read_entries(*reader, archive, vetted, entries);
  if (reading.complete && declared <= EXTRACT_LIMIT) {
    check_extraction(archive, vetted, reading);
  }
  return 0;
}
