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

// One entry that passed the vetting: what reading it takes from its central-directory record,
// and where its decoded name lies among the vetted names. 48 bytes an entry.
struct VettedEntry {
  ZipEntryFacts entry;
  std::uint32_t name_begin = 0;  // in the names of its VettedEntries
  std::uint32_t name_size = 0;
  bool folder = false;  // the name ends with "/"

  bool is_folder() const { return folder; }
};

// The vetted entries in archive order, with their decoded names: read once from the central
// directory and kept end to end in one buffer, of which name() and path() are views.
class VettedEntries {
 public:
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const VettedEntry& operator[](std::size_t index) const { return entries_[index]; }
  std::vector<VettedEntry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<VettedEntry>::const_iterator end() const { return entries_.end(); }

  // Entry `index`'s decoded name; valid while the list lives and is not moved from.
  std::string_view name(std::size_t index) const {
    return std::string_view(names_).substr(entries_[index].name_begin, entries_[index].name_size);
  }
  // Entry `index`'s package path, exactly as `_relative` returns it: its name unchanged but
  // for a folder's one final "/".
  std::string_view path(std::size_t index) const {
    const std::string_view name = this->name(index);
    return entries_[index].folder ? name.substr(0, name.size() - 1) : name;
  }

 private:
  friend VettedEntries _zip_entries(ZipReader& archive);
  friend class Inventory;
  std::string names_;  // every entry's name, end to end in archive order
  std::vector<VettedEntry> entries_;
};

// Relative path of every unpacked file → SHA-256 of its content, one member per file entry in
// archive order (folders are not listed). Compact for large packages: the paths lie end to end
// in one buffer (an extraction's inventory takes the vetted names over instead of copying
// them), the digests are held as bytes: 40 bytes a file beside the paths' text. A member reads
// as a pair of the path and the digest's lower-case hexadecimal text.
class Inventory {
 public:
  struct Member {
    std::string_view first;  // the path; valid while the inventory lives unchanged
    std::string second;      // the digest's text
    friend bool operator==(const Member&, const Member&) = default;
  };

  class const_iterator {
   public:
    using iterator_category = std::input_iterator_tag;  // a member is made on reading
    using value_type = Member;
    using difference_type = std::ptrdiff_t;
    using reference = Member;
    using pointer = void;
    const_iterator() = default;
    Member operator*() const { return {path(), hex_of(digest())}; }
    // The member's parts without making the digest's text.
    std::string_view path() const { return inventory_->path(index_); }
    const Digest& digest() const { return inventory_->digests_[index_]; }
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
    friend class Inventory;
    const_iterator(const Inventory* inventory, std::size_t index)
        : inventory_(inventory), index_(index) {}
    const Inventory* inventory_ = nullptr;
    std::size_t index_ = 0;
  };
  using iterator = const_iterator;
  using value_type = Member;

  Inventory() = default;
  Inventory(std::initializer_list<std::pair<std::string, std::string>> members);
  // One member per file entry of `vetted`, in order, with `digests` (one per file entry);
  // takes the vetted names over as the paths' text.
  Inventory(VettedEntries vetted, std::vector<Digest> digests);

  // Appends a member; `digest_text` is 64 lower-case hexadecimal digits.
  void emplace_back(std::string_view path, std::string_view digest_text);

  std::size_t size() const { return digests_.size(); }
  bool empty() const { return digests_.empty(); }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }

  friend bool operator==(const Inventory& a, const Inventory& b);

 private:
  // Where a member's path lies in text_.
  struct Place {
    std::uint32_t begin;
    std::uint32_t size;
  };
  std::string_view path(std::size_t index) const {
    return std::string_view(text_).substr(places_[index].begin, places_[index].size);
  }

  std::string text_;
  std::vector<Place> places_;    // per member
  std::vector<Digest> digests_;  // per member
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
// time recorded in the archive is applied. `digests` is the digest engine's seam; a failure of
// the digest computation (platform::DigestError) passes untranslated.
Inventory _extract(const std::filesystem::path& archive_path,
                   const std::filesystem::path& destination, const Product& product,
                   platform::DigestSeam digests = {});

}  // namespace kestrun_unified::install
