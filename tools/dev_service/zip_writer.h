// A small ZIP writer for the development service's packages: folder entries and deflated
// file entries with Unix modes in the external attributes, names flagged as UTF-8, one
// fixed time stamp, no Zip64 (every size and offset must fit in 32 bits). Archives are
// byte for byte the same for the same entries, so a package's digest changes only when
// its content does.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrun_tools {

// The most bytes an archive of this writer may hold (the 32-bit fields of a plain ZIP).
inline constexpr std::uint64_t MAX_ZIP_BYTES = 0xFFFFFFFFull;

class ZipWriter {
 public:
  // A folder entry; `name` ends with "/".
  void add_folder(std::string name, std::uint32_t mode = 0755);
  // A file entry, deflated.
  void add_file(std::string name, std::string_view content, std::uint32_t mode = 0644);

  // The complete archive: the local entries, the central directory and its end record.
  // Throws std::runtime_error when deflating fails or the archive outgrows MAX_ZIP_BYTES.
  std::string finish() const;

 private:
  struct Entry {
    std::string name;
    bool folder = false;
    std::uint32_t mode = 0;
    std::uint32_t crc = 0;
    std::uint16_t method = 0;
    std::uint64_t size = 0;
    std::string data;  // as stored in the archive
  };
  std::vector<Entry> entries_;
};

}  // namespace kestrun_tools
