// Vetting and extraction of a package archive. The vetting (`_zip_entries`) decides from the
// central directory alone, before a byte is written, whether every entry can be unpacked safely
// on Windows; the extraction (`_extract`) unpacks a vetted archive into an empty folder while
// recording the SHA-256 of every file it writes (the inventory).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrun_unified/install/digest.h"
#include "kestrun_unified/install/zip_reader.h"
#include "unified_launcher/core_contract.h"

namespace kestrun_unified::install {

using unified_launcher::LauncherError;
using unified_launcher::Product;

// Most entries an archive may have (folders and files together).
inline constexpr std::uint64_t MAX_FILES = 25000;
// Largest uncompressed size of one entry (512 MiB).
inline constexpr std::uint64_t MAX_FILE_BYTES = 536870912;
// Largest uncompressed size per byte of compressed size (a compressed size of 0 counts as 1).
inline constexpr std::uint64_t MAX_RATIO = 500;
// Largest sum of the uncompressed sizes of all entries (2 GiB).
inline constexpr std::uint64_t MAX_EXPANDED_BYTES = 2147483648;
// Reserved at the top level of a package for the install marker.
inline constexpr std::string_view MARKER = ".kestrun-install.json";

// One entry that passed the vetting. Its name is not held: the names of 25,000 entries are
// megabytes, and the archive has them. Whoever needs them reads the records again
// (VettedEntries::records), which checks each against what was vetted: its place, its facts
// and a hash of its name. 56 bytes an entry.
struct VettedEntry {
  ZipEntryFacts entry;
  std::uint64_t record_offset = 0;  // where its central-directory record begins
  std::size_t name_hash = 0;        // of the decoded name
  bool folder = false;              // the name ends with "/"

  bool is_folder() const { return folder; }
  // The package path of a record's decoded name, exactly as `_relative` returns it: the name
  // unchanged but for a folder's one final "/".
  static std::string_view path_of(std::string_view name) {
    return name.ends_with('/') ? name.substr(0, name.size() - 1) : name;
  }
};

// The vetted entries in archive order.
class VettedEntries {
 public:
  VettedEntries() = default;
  // `directory_end`: where the vetted archive's central directory ends.
  VettedEntries(std::vector<VettedEntry> entries, std::uint64_t directory_end)
      : entries_(std::move(entries)), directory_end_(directory_end) {}

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const VettedEntry& operator[](std::size_t index) const { return entries_[index]; }
  std::vector<VettedEntry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<VettedEntry>::const_iterator end() const { return entries_.end(); }

  // The records of entries [first, last) read again from `archive`, the archive they were
  // vetted from, in order.
  class Records {
   public:
    // Fills `record` with the next entry's record and returns false after the last. Throws
    // ZipError when the archive cannot be read or the record read is not the one vetted
    // (the archive changed).
    bool next(ZipEntry& record);

   private:
    friend class VettedEntries;
    Records(const VettedEntries& entries, ZipReader::Cursor cursor, std::size_t first,
            std::size_t last)
        : entries_(&entries), cursor_(std::move(cursor)), next_(first), last_(last) {}
    const VettedEntries* entries_;
    ZipReader::Cursor cursor_;
    std::size_t next_;
    std::size_t last_;
  };
  Records records(const ZipReader& archive, std::size_t first, std::size_t last) const;

 private:
  std::vector<VettedEntry> entries_;
  std::uint64_t directory_end_ = 0;
};

// An open archive with its vetted entries, shared by the extraction and its inventory.
struct VettedArchive {
  explicit VettedArchive(const std::filesystem::path& path);
  ZipReader reader;
  VettedEntries entries;
};

// Relative path of every unpacked file → SHA-256 of its content, one member per file entry in
// archive order (folders are not listed). Compact for large packages: the digests are held as
// bytes, and the paths of an extraction are not held at all but read again from its archive
// as the members are walked (32 bytes a file). A member reads as a pair of the path and the
// digest's lower-case hexadecimal text.
class Inventory {
 public:
  struct Member {
    std::string_view first;  // the path; valid until the iterator that gave it moves on
    std::string second;      // the digest's text
    friend bool operator==(const Member&, const Member&) = default;
  };

  // Walks the members in order. An extraction's inventory reads its paths from the archive:
  // moving on throws LauncherError("Pacote ZIP inválido ou corrompido.") when the archive can
  // no longer be read as it was vetted.
  class const_iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = Member;
    using difference_type = std::ptrdiff_t;
    using reference = Member;
    using pointer = void;
    const_iterator() = default;
    Member operator*() const { return {path_, hex_of(digest())}; }
    // The member's parts without making the digest's text.
    std::string_view path() const { return path_; }
    const Digest& digest() const { return inventory_->digests_[index_]; }
    // Copies share what they read, so moving one on moves the path of every copy: an input
    // iterator.
    const_iterator& operator++();
    void operator++(int) { ++*this; }
    // Iterators compare by position.
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.index_ == b.index_;
    }

   private:
    friend class Inventory;
    struct Reading;
    // The first member (index 0) or the end (index size()).
    const_iterator(const Inventory* inventory, std::size_t index);
    void settle();
    const Inventory* inventory_ = nullptr;
    std::size_t index_ = 0;
    std::string_view path_;
    std::shared_ptr<Reading> reading_;  // for paths read from an archive
  };
  using iterator = const_iterator;
  using value_type = Member;

  Inventory() = default;
  Inventory(std::initializer_list<std::pair<std::string, std::string>> members);
  // One member per file entry of `archive`, with a digest still to be filled in (all zero
  // until then) by digest().
  explicit Inventory(std::shared_ptr<const VettedArchive> archive);

  // Appends a member; `digest_text` is 64 lower-case hexadecimal digits.
  void emplace_back(std::string_view path, std::string_view digest_text);
  // Appends a member with a digest still to be filled in (all zero until then); returns it.
  Digest& append(std::string_view path);

  std::size_t size() const { return digests_.size(); }
  bool empty() const { return digests_.empty(); }
  const Digest& digest(std::size_t index) const { return digests_[index]; }
  Digest& digest(std::size_t index) { return digests_[index]; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }

  friend bool operator==(const Inventory& a, const Inventory& b);

 private:
  // Appended member `index`'s path.
  std::string_view own_path(std::size_t index) const;

  std::vector<Digest> digests_;  // per member
  // The paths: those appended end to end, or those of an extraction's archive.
  std::string paths_;
  std::vector<std::uint32_t> ends_;  // per appended member, where its path ends in paths_
  std::shared_ptr<const VettedArchive> archive_;
};

// The vetting rules over the central directory of `archive`, in archive order; reads no entry
// data and writes nothing. Returns the vetted entries, or throws LauncherError with the
// sentence of the first rule that fails. A reader failure while streaming the directory is
// thrown as the reader's own error (ZipError or a file-system error).
VettedEntries _zip_entries(ZipReader& archive);

// Opens the archive at `archive_path`, vets it, checks that the product's `executable` and
// `client_executable` (when it has one) are file entries, and unpacks every entry into
// `destination` (an existing, empty folder). Returns the inventory. Throws LauncherError: the
// vetting's sentences and the required-executable and byte-count sentences unchanged, and
// "Pacote ZIP inválido ou corrompido." for every failure of the ZIP reader or of the file
// system. Nothing is created in `destination` before the whole central directory has been
// vetted and the executables found; after a later failure `destination` holds what was written
// so far (the caller removes it).
//
// The entries are unpacked on as many threads as the machine has cores (up to eight), which
// the call starts and joins, each reading, inflating, writing and hashing whole entries; the
// failure reported is that of the earliest failing entry in archive order, as if the entries
// were unpacked one after another. Memory stays within a few hundred KiB a thread. On POSIX the
// product's executables are created with the owner's execute permission; no permission bit or
// time recorded in the archive is applied.
Inventory _extract(const std::filesystem::path& archive_path,
                   const std::filesystem::path& destination, const Product& product);

}  // namespace kestrun_unified::install
