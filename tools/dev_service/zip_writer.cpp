/*
 * Writes a ZIP archive in memory. add_folder and add_file each record an entry, and files are
 * deflated and checksummed right away. finish then lays out each entry's local header and data in
 * the order added, then the central directory pointing back at those headers, then the end record.
 * The timestamp is fixed and no extra fields are written, so the same entries give the same bytes.
 */
#include "tools/dev_service/zip_writer.h"

#include <zlib.h>

#include <stdexcept>

namespace kestrun_tools {

namespace {

constexpr std::uint16_t METHOD_STORED = 0;
constexpr std::uint16_t METHOD_DEFLATED = 8;
// Bit 11 of the general flags: the names are UTF-8.
constexpr std::uint16_t FLAG_UTF8_NAMES = 0x0800;
// Version 2.0, the one that introduced deflate and folders; "made by" Unix, so that the
// upper half of the external attributes is read as a Unix mode.
constexpr std::uint16_t VERSION_NEEDED = 20;
constexpr std::uint16_t VERSION_MADE_BY = (3u << 8) | 20;
// File-type bits, joined with the permission bits in the upper half of the external attributes.
constexpr std::uint32_t UNIX_FILE = 0100000;
constexpr std::uint32_t UNIX_FOLDER = 0040000;
// Also set in the low byte for folders.
constexpr std::uint32_t MSDOS_FOLDER = 0x10;
// 2024-01-01 00:00:00 in MS-DOS form.
constexpr std::uint16_t DOS_TIME = 0;
// Years since 1980 in bits 9 to 15, month in bits 5 to 8, day in bits 0 to 4.
constexpr std::uint16_t DOS_DATE = ((2024 - 1980) << 9) | (1 << 5) | 1;

constexpr std::uint32_t LOCAL_SIGNATURE = 0x04034b50;
constexpr std::uint32_t CENTRAL_SIGNATURE = 0x02014b50;
constexpr std::uint32_t END_SIGNATURE = 0x06054b50;
// The entry counts in the end record are 16-bit fields.
constexpr std::size_t MAX_ENTRIES = 0xFFFF;

// Little-endian, as ZIP stores every field: 0x1234 goes out as 0x34, then 0x12.
void put16(std::string& out, std::uint64_t value) {
  out.push_back(char(value & 0xFF));
  out.push_back(char((value >> 8) & 0xFF));
}

void put32(std::string& out, std::uint64_t value) {
  put16(out, value & 0xFFFF);
  put16(out, (value >> 16) & 0xFFFF);
}

std::string deflate_raw(std::string_view content) {
  z_stream stream{};
  // Negative window bits give raw deflate with no zlib header or checksum, the form a ZIP entry
  // holds; the CRC is computed apart.
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    throw std::runtime_error("zip writer: deflate could not start");
  }
  // Sized by deflateBound so one Z_FINISH call has room for all output, which is why anything but
  // Z_STREAM_END is a failure.
  std::string out(deflateBound(&stream, static_cast<uLong>(content.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
  stream.avail_in = static_cast<uInt>(content.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&stream, Z_FINISH);
  const std::size_t written = stream.total_out;
  // Ended before the check, so the stream's memory is freed on failure too.
  deflateEnd(&stream);
  if (result != Z_STREAM_END) {
    throw std::runtime_error("zip writer: deflate failed");
  }
  out.resize(written);
  return out;
}

}  // namespace

void ZipWriter::add_folder(std::string name, std::uint32_t mode) {
  Entry entry;
  entry.name = std::move(name);
  entry.folder = true;
  // Only the permission bits of mode are kept; the type comes from UNIX_FOLDER.
  entry.mode = UNIX_FOLDER | (mode & 07777);
  entry.method = METHOD_STORED;
  entries_.push_back(std::move(entry));
}

void ZipWriter::add_file(std::string name, std::string_view content, std::uint32_t mode) {
  if (content.size() > MAX_ZIP_BYTES) {
    throw std::runtime_error("zip writer: entry too large");
  }
  Entry entry;
  entry.name = std::move(name);
  entry.mode = UNIX_FILE | (mode & 07777);
  entry.size = content.size();
  // The inner call gives the starting CRC value to continue from.
  entry.crc = static_cast<std::uint32_t>(crc32_z(
      crc32_z(0, nullptr, 0), reinterpret_cast<const Bytef*>(content.data()), content.size()));
  entry.method = METHOD_DEFLATED;
  entry.data = deflate_raw(content);
  entries_.push_back(std::move(entry));
}

std::string ZipWriter::finish() const {
  if (entries_.size() > MAX_ENTRIES) {
    throw std::runtime_error("zip writer: too many entries");
  }
  std::string archive;
  std::vector<std::uint64_t> offsets;
  for (const Entry& entry : entries_) {
    // Each local header's offset, which the same entry's central directory record points back to.
    offsets.push_back(archive.size());
    put32(archive, LOCAL_SIGNATURE);
    put16(archive, VERSION_NEEDED);
    put16(archive, FLAG_UTF8_NAMES);
    put16(archive, entry.method);
    put16(archive, DOS_TIME);
    put16(archive, DOS_DATE);
    put32(archive, entry.crc);
    // Compressed size, then uncompressed size.
    put32(archive, entry.data.size());
    put32(archive, entry.size);
    put16(archive, entry.name.size());
    put16(archive, 0);  // no extra field
    archive += entry.name;
    archive += entry.data;
  }
  const std::uint64_t directory_offset = archive.size();
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const Entry& entry = entries_[i];
    put32(archive, CENTRAL_SIGNATURE);
    put16(archive, VERSION_MADE_BY);
    put16(archive, VERSION_NEEDED);
    put16(archive, FLAG_UTF8_NAMES);
    put16(archive, entry.method);
    put16(archive, DOS_TIME);
    put16(archive, DOS_DATE);
    put32(archive, entry.crc);
    put32(archive, entry.data.size());
    put32(archive, entry.size);
    put16(archive, entry.name.size());
    put16(archive, 0);  // extra field
    put16(archive, 0);  // comment
    put16(archive, 0);  // disk
    put16(archive, 0);  // internal attributes
    // The Unix mode goes in the upper 16 bits: a file with mode 0755 gives 0100755 shifted left by
    // 16.
    put32(archive, (std::uint64_t(entry.mode) << 16) | (entry.folder ? MSDOS_FOLDER : 0));
    put32(archive, offsets[i]);
    archive += entry.name;
  }
  const std::uint64_t directory_size = archive.size() - directory_offset;
  put32(archive, END_SIGNATURE);
  put16(archive, 0);  // this disk
  put16(archive, 0);  // the directory's disk
  put16(archive, entries_.size());
  put16(archive, entries_.size());
  put32(archive, directory_size);
  put32(archive, directory_offset);
  put16(archive, 0);  // comment
  // Checked on the finished archive, after every header and the end record are written.
  if (archive.size() > MAX_ZIP_BYTES) {
    throw std::runtime_error("zip writer: archive too large for a plain ZIP");
  }
  return archive;
}

}  // namespace kestrun_tools
