// Vetting and extraction of a package archive. The vetting (`_zip_entries`) decides from the
// central directory alone, before a byte is written, whether every entry can be unpacked safely
// on Windows; the extraction (`_extract`) unpacks a vetted archive into an empty folder while
// recording the SHA-256 of every file it writes (the inventory).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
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

// Text kept end to end in blocks that never move, so that a view of what was kept stays valid
// as long as the store: the names of 25,000 entries cost their bytes and no allocation each.
class NameStore {
 public:
  NameStore() = default;
  NameStore(const NameStore&) = delete;
  NameStore& operator=(const NameStore&) = delete;

  // A copy of `text` in the store.
  std::string_view keep(std::string_view text);

 private:
  static constexpr std::size_t BLOCK = 65536;
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::size_t free_ = 0;  // bytes left at the end of the last block of BLOCK bytes
  char* next_ = nullptr;
};

// One entry that passed the vetting: what reading it takes from the reader's record, with the
// name kept in the vetted list's store. Its kind is that of its name (a folder's ends with
// "/"), and `_relative` returns a package path unchanged but for a folder's one final "/", so
// both are read off the name rather than held beside it: 48 bytes an entry.
struct VettedEntry {
  ZipEntryView entry;  // entry.name as decoded from the central directory

  bool is_folder() const { return entry.name.ends_with('/'); }
  // "/"-separated, exactly as `_relative` returns it.
  std::string_view path() const {
    return is_folder() ? entry.name.substr(0, entry.name.size() - 1) : entry.name;
  }
};

// The vetted entries in archive order, with the store that holds their names.
class VettedEntries {
 public:
  VettedEntries() : names_(std::make_shared<NameStore>()) {}

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const VettedEntry& operator[](std::size_t index) const { return entries_[index]; }
  std::vector<VettedEntry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<VettedEntry>::const_iterator end() const { return entries_.end(); }

  const std::vector<VettedEntry>& entries() const { return entries_; }
  std::vector<VettedEntry>& entries() { return entries_; }
  NameStore& names() { return *names_; }
  // The store, shared with whoever keeps views of the names beyond the list's life.
  const std::shared_ptr<NameStore>& shared_names() const { return names_; }

 private:
  std::shared_ptr<NameStore> names_;
  std::vector<VettedEntry> entries_;
};

// Relative path of every unpacked file → SHA-256 of its content, one member per file entry in
// archive order (folders are not listed). Compact for large packages: the digests are held as
// bytes, and the paths of an extraction are views of the vetted names, never a copy (48 bytes
// per file beside the paths' text). A member reads as a pair of the path and the digest's
// lower-case hexadecimal text.
class Inventory {
 public:
  struct Member {
    std::string_view first;  // the path; valid while the inventory is unchanged
    std::string second;      // the digest's text
    friend bool operator==(const Member&, const Member&) = default;
  };

  class const_iterator {
   public:
    using value_type = Member;
    using difference_type = std::ptrdiff_t;
    const_iterator() = default;
    const_iterator(const Inventory* inventory, std::size_t index)
        : inventory_(inventory), index_(index) {}
    Member operator*() const { return (*inventory_)[index_]; }
    const_iterator& operator++() {
      ++index_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++index_;
      return before;
    }
    friend bool operator==(const const_iterator&, const const_iterator&) = default;

   private:
    const Inventory* inventory_ = nullptr;
    std::size_t index_ = 0;
  };
  using iterator = const_iterator;
  using value_type = Member;

  Inventory() = default;
  Inventory(std::initializer_list<std::pair<std::string, std::string>> members);

  // Room for `count` members: neither the paths nor the digests move while that room lasts.
  void reserve(std::size_t count);
  // Appends a member; `digest_text` is 64 lower-case hexadecimal digits.
  void emplace_back(std::string_view path, std::string_view digest_text);
  // Appends a member with a digest still to be filled in (all zero until then); returns it.
  Digest& append(std::string_view path);
  // The same for a path whose text lies in `names`, which the inventory keeps alive.
  Digest& append_kept(std::string_view path, const std::shared_ptr<NameStore>& names);

  std::size_t size() const { return digests_.size(); }
  bool empty() const { return digests_.empty(); }
  std::string_view path(std::size_t index) const;
  const Digest& digest(std::size_t index) const { return digests_[index]; }
  Digest& digest(std::size_t index) { return digests_[index]; }
  Member operator[](std::size_t index) const { return {path(index), hex_of(digests_[index])}; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }

  friend bool operator==(const Inventory& a, const Inventory& b);

 private:
  std::vector<std::string_view> paths_;  // per member, in own_ or kept_
  std::vector<Digest> digests_;          // per member
  // Where the paths lie: the inventory's own store for appended copies (shared by copies of
  // the inventory: a store only grows), and the vetted names of an extraction.
  std::shared_ptr<NameStore> own_;
  std::shared_ptr<NameStore> kept_;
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
