// The launcher's own strict ZIP reader. Vetting needs every fact of every central-directory
// record separately and in order, so nothing here looks entries up by name (several entries
// with one name stay several entries), every offset and count is bounded by the file before it
// is used, and every fault is reported as ZipError rather than as shortened data.
//
// Supported: one-disk archives with or without Zip64 (end record, locator and the extended
// information extra field), names in UTF-8 (general-purpose flag bit 11, decoded strictly) or
// code page 437, and the stored and deflated methods with their CRC-32.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrun_unified::install {

// Largest block of package data read, inflated, written or hashed at once.
inline constexpr std::size_t BLOCK_SIZE = 1048576;

inline constexpr std::uint16_t ZIP_FLAG_ENCRYPTED = 0x0001;
inline constexpr std::uint16_t ZIP_FLAG_UTF8 = 0x0800;
inline constexpr std::uint16_t ZIP_METHOD_STORED = 0;
inline constexpr std::uint16_t ZIP_METHOD_DEFLATED = 8;

// The archive is not a ZIP archive, is damaged, or needs a feature the reader lacks. The text
// is for developers; callers replace it with their own sentence. Deliberately not a
// runtime_error, so that it is never mistaken for a user-facing error.
class ZipError : public std::exception {
 public:
  explicit ZipError(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// What reading an entry's data takes from its central-directory record, beside its name.
// Sizes and the local header offset already take the Zip64 extended information where the
// 32-bit fields hold their escape value.
struct ZipEntryFacts {
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint64_t local_header_offset = 0;
};

// One central-directory record.
struct ZipEntry : ZipEntryFacts {
  std::string name;  // decoded to UTF-8
  std::uint32_t external_attributes = 0;
};

class Inflater;
class ZipDataReader;
class ZipEntryData;
class ZipSource;

// An open archive. Construction reads the end records and then checks every record of the
// central directory (structure, Zip64 fields, name decoding, and that the records fill the
// directory exactly), holding none of them: memory does not grow with the directory. An
// archive that declares more than `max_entries` entries is not read further; entry_count()
// then reports the declared number and entries() may not be called.
//
// Throws ZipError for a damaged archive, and std::filesystem::filesystem_error or
// std::system_error when the file cannot be opened or read. One thread at a time, apart from
// the ZipDataReaders made from it: each of those reads entries' data on a thread of its own.
class ZipReader {
 public:
  // Reads the archive file at `path`.
  ZipReader(const std::filesystem::path& path, std::uint64_t max_entries);
  // Reads an archive already in memory, which must stay in place and unchanged while the
  // reader and its entries' data exist. Throws ZipError only.
  ZipReader(std::span<const char> bytes, std::uint64_t max_entries);
  ~ZipReader();
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;

  // The number of entries in the central directory.
  std::uint64_t entry_count() const { return entry_count_; }

  // Streams the central directory's records in order; each call of next() fills `entry` with
  // the next record and returns false after the last one. The records were checked when the
  // archive was opened; a cursor fails only when the file changed or cannot be read.
  class Cursor {
   public:
    bool next(ZipEntry& entry);

   private:
    friend class ZipReader;
    explicit Cursor(const ZipReader& reader);
    const ZipReader* reader_;
    std::uint64_t position_;
    std::uint64_t remaining_;
    std::vector<char> buffer_;
    std::size_t buffer_start_ = 0;
    std::size_t buffer_end_ = 0;
  };
  Cursor entries() const;

  // Opens an entry's data as ZipDataReader::open does, with the reader's own ZipDataReader.
  // Only one entry's data may be open at a time this way.
  ZipEntryData open(const ZipEntry& entry);

 private:
  friend class ZipDataReader;
  ZipReader(std::unique_ptr<ZipSource> source, std::uint64_t max_entries);
  void read_end_records(std::uint64_t max_entries);
  void check_directory();

  std::unique_ptr<ZipSource> source_;
  std::uint64_t file_size_ = 0;
  std::uint64_t entry_count_ = 0;
  std::uint64_t directory_offset_ = 0;
  std::uint64_t directory_size_ = 0;
  bool directory_read_ = false;
  std::unique_ptr<ZipDataReader> own_data_;
};

// Reads entries' data from an open archive, with a read buffer and an inflater of its own:
// several of them read one archive at once, each on one thread. The archive must outlive it.
class ZipDataReader {
 public:
  // The size of the read buffer by default: larger than any central-directory record, and
  // large enough that reads cost little next to inflating.
  static constexpr std::size_t DEFAULT_WINDOW = 262144;

  // `window_bytes` is the size of one read of local headers and compressed data; a longer
  // local name or stored piece (at most 65,535 bytes) is read whole, into a buffer grown for
  // it.
  explicit ZipDataReader(const ZipReader& archive, std::size_t window_bytes = DEFAULT_WINDOW);
  ~ZipDataReader();
  ZipDataReader(const ZipDataReader&) = delete;
  ZipDataReader& operator=(const ZipDataReader&) = delete;

  // Opens an entry's data through its local header, whose name must equal the central
  // directory's; the data are exactly the central directory's compressed size of bytes after
  // that header. Only one entry's data may be open at a time per data reader.
  ZipEntryData open(const ZipEntry& entry);
  // The same for a record's facts and its decoded name.
  ZipEntryData open(const ZipEntryFacts& entry, std::string_view name);

 private:
  friend class ZipEntryData;
  // Bytes of the entries' region from `offset`: at least `minimum` of them, at most up to
  // `end`. Local headers and data of consecutive entries come from one read of the window's
  // size, so an archive of many small files costs few reads.
  std::span<const char> window(std::uint64_t offset, std::size_t minimum, std::uint64_t end);
  const ZipSource& source() const;

  const ZipReader& archive_;
  const std::size_t window_bytes_;
  std::unique_ptr<Inflater> inflater_;
  std::unique_ptr<char[]> window_;  // allocated on the first read
  std::size_t window_allocated_ = 0;
  std::uint64_t window_start_ = 0;
  std::size_t window_size_ = 0;
};

// The data of one entry, stored or inflated, in pieces. read() returns 0 once the data have
// been read to their end and their CRC-32 matched the central directory's. Damaged or early
// ending data, bytes after the end of a deflate stream within the compressed size, and a CRC-32
// mismatch throw ZipError; bytes produced before a fault are returned first (those of the
// stream's sound part that the inflater hands over: see Inflater::inflate), never one from
// beyond it.
class ZipEntryData {
 public:
  ZipEntryData(ZipEntryData&&) noexcept;
  ZipEntryData& operator=(ZipEntryData&&) = delete;
  ZipEntryData(const ZipEntryData&) = delete;
  ~ZipEntryData();

  // Fills up to `out.size()` bytes (out must not be empty) and returns how many.
  std::size_t read(std::span<std::uint8_t> out);

 private:
  friend class ZipDataReader;
  ZipEntryData(ZipDataReader& reader, const ZipEntryFacts& entry, std::uint64_t data_offset);
  std::size_t read_stored(std::span<std::uint8_t> out);
  std::size_t read_deflated(std::span<std::uint8_t> out);
  void refill();
  void finish();

  ZipDataReader* reader_;
  std::uint16_t method_;
  std::uint32_t expected_crc_;
  std::uint64_t position_;
  std::uint64_t remaining_;
  std::uint32_t crc_ = 0;
  bool ended_ = false;
  bool failure_pending_ = false;
};

}  // namespace kestrun_unified::install
