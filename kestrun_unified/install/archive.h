// Vetting and extraction of a package archive. The vetting (`_zip_entries`) decides from the
// central directory alone, before a byte is written, whether every entry can be unpacked safely
// on Windows; the extraction (`_extract`) unpacks a vetted archive into an empty folder while
// recording the SHA-256 of every file it writes (the inventory).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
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

// One entry that passed the vetting: the reader's record and its kind, with the normalised
// relative path. `_relative` returns a package path unchanged but for a folder's one final
// "/", so the path is a view of the record's own name rather than a second copy of it (25,000
// paths of up to 240 code points are worth not holding twice).
struct VettedEntry {
  ZipEntry entry;
  bool is_folder = false;

  // "/"-separated, exactly as `_relative` returns it; valid while `entry.name` is unchanged.
  std::string_view path() const {
    const std::string_view name = entry.name;
    return is_folder ? name.substr(0, name.size() - 1) : name;
  }
};

// Relative path of every unpacked file → SHA-256 of its content, one member per file entry in
// archive order (folders are not listed). Compact for large packages: the digests are held as
// bytes, and a path taken over from the vetted entries is the same text, never a copy (about
// 64 bytes per file beside the paths' text). A member reads as a pair of the path and the
// digest's lower-case hexadecimal text.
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
  // The same, taking `path` over rather than copying it.
  Digest& adopt(std::string path);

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
  std::vector<std::string> paths_;  // per member
  std::vector<Digest> digests_;     // per member
};

// The vetting rules over the central directory of `archive`, in archive order; reads no entry
// data and writes nothing. Returns the vetted entries, or throws LauncherError with the
// sentence of the first rule that fails. A reader failure while streaming the directory is
// thrown as the reader's own error (ZipError or a file-system error).
std::vector<VettedEntry> _zip_entries(ZipReader& archive);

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
