/*
 * Reads ZIP archives from a file or from memory through ZipSource. The constructor locates the end
 * record (and the Zip64 records when present), checks the central directory's bounds and walks
 * every record once, so a damaged directory is refused before any entry is used. entries() then
 * hands out cursors that parse the directory record by record. ZipDataReader finds an entry's
 * local header, checks that it names the same file, and ZipEntryData streams the stored or
 * inflated bytes through the data reader's shared window and inflater, checking the CRC-32 when
 * the entry ends. One data reader therefore serves one open deflated entry at a time.
 */
#include "kestrun_unified/install/zip_reader.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "kestrun_unified/common/text.h"
#include "kestrun_unified/install/inflater.h"
#include "kestrun_unified/platform/files.h"
#include "kestrun_unified/platform/read_at.h"

namespace kestrun_unified::install {

namespace {

constexpr std::uint32_t END_SIGNATURE = 0x06054b50;
constexpr std::uint32_t ZIP64_LOCATOR_SIGNATURE = 0x07064b50;
constexpr std::uint32_t ZIP64_END_SIGNATURE = 0x06064b50;
constexpr std::uint32_t CENTRAL_SIGNATURE = 0x02014b50;
constexpr std::uint32_t LOCAL_SIGNATURE = 0x04034b50;

constexpr std::size_t END_SIZE = 22;
constexpr std::size_t ZIP64_LOCATOR_SIZE = 20;
constexpr std::size_t ZIP64_END_SIZE = 56;
// The fixed part of a Zip64 end record that its own size field does not count.
constexpr std::uint64_t ZIP64_END_LEAD = 12;
constexpr std::size_t CENTRAL_SIZE = 46;
constexpr std::size_t LOCAL_SIZE = 30;
// The end record lies within its own size plus the longest comment from the file's end.
constexpr std::size_t END_SEARCH = END_SIZE + 65535;
// Stored data pieces at least this long are read straight into the caller's buffer.
constexpr std::size_t DIRECT_READ = 65536;
// The buffer for the central directory: larger than any central-directory record (46 + 3 ×
// 65,535 bytes), and large enough that reads cost little.
constexpr std::size_t READ_BUFFER = ZipDataReader::DEFAULT_WINDOW;

constexpr std::uint16_t ZIP64_EXTRA_ID = 0x0001;
constexpr std::uint32_t ESCAPE32 = 0xFFFFFFFF;
constexpr std::uint16_t ESCAPE16 = 0xFFFF;

// ZIP fields are little-endian; bytes are read as unsigned so no sign bit spreads, e.g. bytes 0x34
// 0x12 give 0x1234.
std::uint16_t le16(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
}

std::uint32_t le32(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
         (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
}

// Low half first: two 32-bit reads at p and p + 4.
std::uint64_t le64(const char* p) {
  return static_cast<std::uint64_t>(le32(p)) | (static_cast<std::uint64_t>(le32(p + 4)) << 32);
}

}  // namespace

// Where the archive's bytes come from.
class ZipSource {
 public:
  virtual ~ZipSource() = default;
  virtual std::uint64_t size() const = 0;
  // Reads up to `buffer.size()` bytes at `offset`; fewer only when the archive ends first.
  virtual std::size_t read_at(std::uint64_t offset, std::span<char> buffer) const = 0;
};

namespace {

class FileSource final : public ZipSource {
 public:
  explicit FileSource(const std::filesystem::path& path)
      : file_(platform::open_for_reading(path)) {}
  std::uint64_t size() const override { return file_.size(); }
  std::size_t read_at(std::uint64_t offset, std::span<char> buffer) const override {
    return platform::read_at(file_, offset, buffer);
  }

 private:
  platform::File file_;
};

// The span is not owned; the bytes must outlive the reader. An offset past the end reads nothing,
// which read_exact reports as an early end.
class MemorySource final : public ZipSource {
 public:
  explicit MemorySource(std::span<const char> bytes) : bytes_(bytes) {}
  std::uint64_t size() const override { return bytes_.size(); }
  std::size_t read_at(std::uint64_t offset, std::span<char> buffer) const override {
    if (offset >= bytes_.size()) {
      return 0;
    }
    const std::size_t count =
        std::min<std::size_t>(buffer.size(), bytes_.size() - static_cast<std::size_t>(offset));
    std::memcpy(buffer.data(), bytes_.data() + offset, count);
    return count;
  }

 private:
  std::span<const char> bytes_;
};

// Reads exactly `buffer.size()` bytes at `offset`; an archive that ends first is damaged.
void read_exact(const ZipSource& source, std::uint64_t offset, std::span<char> buffer) {
  if (source.read_at(offset, buffer) != buffer.size()) {
    throw ZipError("archive ends early");
  }
}

// The same decoding serves central and local names, so open() compares both in one form.
std::string decode_name(std::string_view raw, std::uint16_t flags) {
  if ((flags & ZIP_FLAG_UTF8) != 0) {
    if (!text::is_valid_utf8(raw)) {
      throw ZipError("entry name is not valid UTF-8");
    }
    return std::string(raw);
  }
  return text::from_cp437(raw);
}

}  // namespace

ZipReader::ZipReader(const std::filesystem::path& path, std::uint64_t max_entries)
    : ZipReader(std::make_unique<FileSource>(path), max_entries) {}

ZipReader::ZipReader(std::span<const char> bytes, std::uint64_t max_entries)
    : ZipReader(std::make_unique<MemorySource>(bytes), max_entries) {}

// When the declared count exceeds `max_entries`, the directory is left unread and
// `directory_read_` stays false, so entries() later refuses.
ZipReader::ZipReader(std::unique_ptr<ZipSource> source, std::uint64_t max_entries)
    : source_(std::move(source)) {
  file_size_ = source_->size();
  read_end_records(max_entries);
  if (entry_count_ <= max_entries) {
    check_directory();
  }
}

ZipReader::~ZipReader() = default;

void ZipReader::read_end_records(std::uint64_t max_entries) {
  if (file_size_ < END_SIZE) {
    throw ZipError("not a ZIP archive");
  }
  // At most 22 + 65,535 bytes are read; a smaller archive is read whole.
  const std::size_t tail_size =
      static_cast<std::size_t>(std::min<std::uint64_t>(file_size_, END_SEARCH));
  const std::uint64_t tail_offset = file_size_ - tail_size;
  std::vector<char> tail(tail_size);
  read_exact(*source_, tail_offset, tail);

  // Searched from the end: the first signature whose comment reaches exactly to the file's end.
  // A comment may itself contain the signature's bytes, so a mere match is not enough.
  std::size_t found = tail_size;
  // Candidates are tried from the last possible position (22 bytes before the tail's end) down to
  // 0; a record with no comment must sit exactly 22 bytes before the end, one with a 10-byte
  // comment 32 bytes before it.
  for (std::size_t at = tail_size - END_SIZE + 1; at-- > 0;) {
    if (le32(&tail[at]) == END_SIGNATURE && le16(&tail[at + 20]) == tail_size - at - END_SIZE) {
      found = at;
      break;
    }
  }
  if (found == tail_size) {
    throw ZipError("no end of central directory record");
  }
  const char* end = &tail[found];
  const std::uint64_t end_offset = tail_offset + found;

  std::uint64_t this_disk = le16(end + 4);
  std::uint64_t directory_disk = le16(end + 6);
  std::uint64_t entries_here = le16(end + 8);
  std::uint64_t entries_total = le16(end + 10);
  std::uint64_t directory_size = le32(end + 12);
  std::uint64_t directory_offset = le32(end + 16);
  std::uint64_t directory_end = end_offset;

  // A Zip64 locator, when present, lies directly before the end record.
  if (end_offset >= ZIP64_LOCATOR_SIZE) {
    char locator[ZIP64_LOCATOR_SIZE];
    const std::uint64_t locator_offset = end_offset - ZIP64_LOCATOR_SIZE;
    read_exact(*source_, locator_offset, locator);
    if (le32(locator) == ZIP64_LOCATOR_SIGNATURE) {
      const std::uint32_t record_disk = le32(locator + 4);
      const std::uint64_t record_offset = le64(locator + 8);
      const std::uint32_t total_disks = le32(locator + 16);
      if (record_disk != 0 || total_disks > 1) {
        throw ZipError("multi-disk archive");
      }
      // Written as subtractions so that no offset sum can overflow; the record's fixed 56 bytes
      // must fit before the locator.
      if (record_offset > locator_offset || locator_offset - record_offset < ZIP64_END_SIZE) {
        throw ZipError("Zip64 end record out of bounds");
      }
      char record[ZIP64_END_SIZE];
      read_exact(*source_, record_offset, record);
      const std::uint64_t record_size = le64(record + 4);
      // The size field counts the bytes after its first 12, so it must be at least 44 and must not
      // carry the record past the locator.
      if (le32(record) != ZIP64_END_SIGNATURE || record_size < ZIP64_END_SIZE - ZIP64_END_LEAD ||
          record_size > locator_offset - record_offset - ZIP64_END_LEAD) {
        throw ZipError("damaged Zip64 end record");
      }
      this_disk = le32(record + 16);
      directory_disk = le32(record + 20);
      entries_here = le64(record + 24);
      entries_total = le64(record + 32);
      directory_size = le64(record + 40);
      directory_offset = le64(record + 48);
      // With Zip64 the central directory must end before the Zip64 end record rather than before
      // the classic one.
      directory_end = record_offset;
    }
  }

  if (this_disk != 0 || directory_disk != 0 || entries_here != entries_total) {
    throw ZipError("multi-disk archive");
  }
  entry_count_ = entries_total;
  if (entry_count_ > max_entries) {
    return;  // refused by count; the directory is never read
  }
  // Both tests are in subtracted form, so a huge offset or size cannot wrap around.
  if (directory_offset > directory_end || directory_size > directory_end - directory_offset) {
    throw ZipError("central directory out of bounds");
  }
  // Each record takes at least 46 bytes, so a 460-byte directory admits at most 10 entries.
  if (entry_count_ > directory_size / CENTRAL_SIZE) {
    throw ZipError("central directory too small for its entry count");
  }
  directory_offset_ = directory_offset;
  directory_size_ = directory_size;
}

// Parsing every record here means a malformed name, extra field or record length throws from the
// constructor, not halfway through an installation.
void ZipReader::check_directory() {
  Cursor cursor(*this);
  ZipEntry entry;
  std::uint64_t records = 0;
  while (cursor.next(entry)) {
    if (++records > entry_count_) {
      throw ZipError("more central directory records than declared");
    }
  }
  if (records != entry_count_) {
    throw ZipError("fewer central directory records than declared");
  }
  directory_read_ = true;
}

ZipReader::Cursor ZipReader::entries() const {
  if (!directory_read_) {
    throw ZipError("central directory not read");
  }
  return Cursor(*this);
}

// Starts at the directory's first byte with nothing loaded.
ZipReader::Cursor::Cursor(const ZipReader& reader)
    : reader_(&reader),
      position_(reader.directory_offset_),
      remaining_(reader.directory_size_),
      // A record never exceeds the directory, so a buffer of the directory's size (or of
      // READ_BUFFER, above the largest possible record) always holds a whole record.
      buffer_(
          static_cast<std::size_t>(std::min<std::uint64_t>(reader.directory_size_, READ_BUFFER))) {}

// Records are parsed from `buffer_` between `buffer_start_` and `buffer_end_`, refilled as needed.
bool ZipReader::Cursor::next(ZipEntry& entry) {
  if (remaining_ == 0) {
    return false;
  }
  // `remaining_` counts the directory's bytes not yet parsed, loaded or not.
  const auto ensure = [this](std::uint64_t wanted) {
    if (wanted > remaining_) {
      throw ZipError("central directory record cut short");
    }
    const std::size_t loaded = buffer_end_ - buffer_start_;
    if (loaded >= wanted) {
      return;
    }
    std::memmove(buffer_.data(), buffer_.data() + buffer_start_, loaded);
    buffer_start_ = 0;
    buffer_end_ = loaded;
    const std::size_t more = static_cast<std::size_t>(
        std::min<std::uint64_t>(buffer_.size() - loaded, remaining_ - loaded));
    read_exact(*reader_->source_, position_, std::span<char>(buffer_.data() + loaded, more));
    position_ += more;
    buffer_end_ += more;
  };

  ensure(CENTRAL_SIZE);
  const char* record = buffer_.data() + buffer_start_;
  if (le32(record) != CENTRAL_SIGNATURE) {
    throw ZipError("bad central directory record signature");
  }
  const std::size_t name_length = le16(record + 28);
  const std::size_t extra_length = le16(record + 30);
  const std::size_t comment_length = le16(record + 32);
  const std::size_t record_size = CENTRAL_SIZE + name_length + extra_length + comment_length;
  ensure(record_size);
  // Taken again because ensure() may have moved the bytes.
  record = buffer_.data() + buffer_start_;

  entry.flags = le16(record + 8);
  entry.method = le16(record + 10);
  entry.crc32 = le32(record + 16);
  const std::uint32_t compressed32 = le32(record + 20);
  const std::uint32_t uncompressed32 = le32(record + 24);
  const std::uint16_t disk16 = le16(record + 34);
  entry.external_attributes = le32(record + 38);
  const std::uint32_t offset32 = le32(record + 42);
  entry.name = decode_name(std::string_view(record + CENTRAL_SIZE, name_length), entry.flags);
  entry.compressed_size = compressed32;
  entry.uncompressed_size = uncompressed32;
  // The 32-bit values stand unless the Zip64 field below replaces them.
  entry.local_header_offset = offset32;

  // The Zip64 extended information holds, in this order, exactly the values whose 32-bit (or
  // 16-bit) fields carry the escape value.
  const char* extra = record + CENTRAL_SIZE + name_length;
  std::size_t extra_left = extra_length;
  bool zip64_seen = false;
  // Fewer than 4 bytes left cannot hold a field header and are not examined.
  while (extra_left >= 4) {
    const std::uint16_t id = le16(extra);
    const std::size_t size = le16(extra + 2);
    if (size > extra_left - 4) {
      throw ZipError("extra field cut short");
    }
    if (id == ZIP64_EXTRA_ID) {
      if (zip64_seen) {
        throw ZipError("repeated Zip64 extra field");
      }
      zip64_seen = true;
      const char* field = extra + 4;
      std::size_t field_left = size;
      const auto take64 = [&](std::uint64_t& value) {
        if (field_left < 8) {
          throw ZipError("Zip64 extra field too short");
        }
        value = le64(field);
        field += 8;
        field_left -= 8;
      };
      // Uncompressed size, compressed size, offset, then the 4-byte disk number, which is only
      // required to be present.
      if (uncompressed32 == ESCAPE32) {
        take64(entry.uncompressed_size);
      }
      if (compressed32 == ESCAPE32) {
        take64(entry.compressed_size);
      }
      if (offset32 == ESCAPE32) {
        take64(entry.local_header_offset);
      }
      if (disk16 == ESCAPE16 && field_left < 4) {
        throw ZipError("Zip64 extra field too short");
      }
    }
    extra += 4 + size;
    extra_left -= 4 + size;
  }

  // The buffer keeps any bytes of following records already loaded.
  buffer_start_ += record_size;
  remaining_ -= record_size;
  return true;
}

// The data reader is created on first use and reused, keeping its window and inflater.
ZipEntryData ZipReader::open(const ZipEntry& entry) {
  if (!own_data_) {
    own_data_ = std::make_unique<ZipDataReader>(*this);
  }
  return own_data_->open(entry);
}

// A window of at least one byte keeps window() able to make progress.
ZipDataReader::ZipDataReader(const ZipReader& archive, std::size_t window_bytes)
    : archive_(archive), window_bytes_(std::max<std::size_t>(window_bytes, 1)) {}

ZipDataReader::~ZipDataReader() = default;

const ZipSource& ZipDataReader::source() const {
  return *archive_.source_;
}

// The current window is reused when it holds `minimum` bytes from `offset`; otherwise it is
// reloaded at `offset` with max(window size, minimum) bytes but never past the directory's start.
// The returned span ends at `end` or the window's end, whichever is first.
std::span<const char> ZipDataReader::window(std::uint64_t offset, std::size_t minimum,
                                            std::uint64_t end) {
  const std::uint64_t window_end = window_start_ + window_size_;
  if (offset < window_start_ || offset > window_end || window_end - offset < minimum) {
    const std::uint64_t directory = archive_.directory_offset_;
    const std::uint64_t available = directory - std::min(offset, directory);
    if (available < minimum) {
      throw ZipError("entry data out of bounds");
    }
    const auto size = static_cast<std::size_t>(
        std::min<std::uint64_t>(std::max(window_bytes_, minimum), available));
    // The window only grows; a smaller reload reuses the larger allocation.
    if (size > window_allocated_) {
      // Grown for a long local name or stored piece; only the bytes read are ever touched,
      // so a small archive costs no more than its size.
      window_ = std::make_unique_for_overwrite<char[]>(size);
      window_allocated_ = size;
    }
    read_exact(source(), offset, std::span<char>(window_.get(), size));
    window_start_ = offset;
    window_size_ = size;
  }
  const std::uint64_t stop = std::min(end, window_start_ + window_size_);
  // When `end` lies before `offset`, the span is empty rather than negative.
  return std::span<const char>(window_.get() + (offset - window_start_),
                               static_cast<std::size_t>(std::max(stop, offset) - offset));
}

ZipEntryData ZipDataReader::open(const ZipEntry& entry) {
  return open(entry, entry.name);
}

// Checks run in order: encryption, method, header bounds, signature, name, then data bounds.
ZipEntryData ZipDataReader::open(const ZipEntryFacts& entry, std::string_view name) {
  if ((entry.flags & ZIP_FLAG_ENCRYPTED) != 0) {
    throw ZipError("encrypted entry");
  }
  if (entry.method != ZIP_METHOD_STORED && entry.method != ZIP_METHOD_DEFLATED) {
    throw ZipError("unsupported compression method");
  }
  // Entry data lie before the central directory.
  const std::uint64_t limit = archive_.directory_offset_;
  const std::uint64_t offset = entry.local_header_offset;
  if (offset > limit || limit - offset < LOCAL_SIZE) {
    throw ZipError("local header out of bounds");
  }
  const char* header = window(offset, LOCAL_SIZE, limit).data();
  if (le32(header) != LOCAL_SIGNATURE) {
    throw ZipError("bad local header signature");
  }
  const std::uint16_t flags = le16(header + 6);
  const std::size_t name_length = le16(header + 26);
  const std::size_t extra_length = le16(header + 28);
  // The local name and extra field must also end before the directory.
  if (limit - offset - LOCAL_SIZE < name_length + extra_length) {
    throw ZipError("local header out of bounds");
  }
  const std::span<const char> local_name = window(offset + LOCAL_SIZE, name_length, limit);
  // The local name is decoded with the local header's own flags; naming any other file is refused.
  if (decode_name(std::string_view(local_name.data(), name_length), flags) != name) {
    throw ZipError("local header names another file");
  }
  const std::uint64_t data_offset = offset + LOCAL_SIZE + name_length + extra_length;
  if (entry.compressed_size > limit - data_offset) {
    throw ZipError("entry data out of bounds");
  }
  // One inflater is created per data reader and shared by its entries.
  if (entry.method == ZIP_METHOD_DEFLATED && !inflater_) {
    inflater_ = make_inflater();
  }
  return ZipEntryData(*this, entry, data_offset);
}

// Resetting the shared inflater ends the stream of any deflated entry opened earlier from this
// data reader.
ZipEntryData::ZipEntryData(ZipDataReader& reader, const ZipEntryFacts& entry,
                           std::uint64_t data_offset)
    : reader_(&reader),
      method_(entry.method),
      expected_crc_(entry.crc32),
      position_(data_offset),
      remaining_(entry.compressed_size) {
  if (method_ == ZIP_METHOD_DEFLATED) {
    reader_->inflater_->reset();
  }
}

ZipEntryData::ZipEntryData(ZipEntryData&&) noexcept = default;
ZipEntryData::~ZipEntryData() = default;

// Once ended, reads return 0; a failure found while output was still pending surfaces on this next
// read.
std::size_t ZipEntryData::read(std::span<std::uint8_t> out) {
  if (ended_ || out.empty()) {
    return 0;
  }
  if (failure_pending_) {
    throw ZipError("damaged entry data");
  }
  return method_ == ZIP_METHOD_STORED ? read_stored(out) : read_deflated(out);
}

// The CRC is checked only when a read returns 0, so a caller must read until then for the entry to
// be verified.
std::size_t ZipEntryData::read_stored(std::span<std::uint8_t> out) {
  const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), remaining_));
  if (count == 0) {
    finish();
    return 0;
  }
  // Large pieces go straight into `out`; small ones come from the shared window.
  if (count >= DIRECT_READ) {
    read_exact(reader_->source(), position_,
               std::span<char>(reinterpret_cast<char*>(out.data()), count));
  } else {
    const std::span<const char> bytes = reader_->window(position_, count, position_ + count);
    std::memcpy(out.data(), bytes.data(), count);
  }
  position_ += count;
  remaining_ -= count;
  // The CRC covers exactly the bytes delivered.
  crc_ = crc32_update(crc_, out.first(count));
  return count;
}

// Feeds compressed input until the inflater yields output or the stream ends.
std::size_t ZipEntryData::read_deflated(std::span<std::uint8_t> out) {
  Inflater& inflater = *reader_->inflater_;
  while (true) {
    const std::size_t produced = inflater.inflate(out);
    if (inflater.finished()) {
      // The compressed size must end where the stream ends.
      if (inflater.unused_input() > 0 || remaining_ > 0) {
        // Bytes already inflated are delivered first; the error is raised by the following read.
        if (produced > 0) {
          failure_pending_ = true;
          return produced;
        }
        throw ZipError("data after the end of the deflate stream");
      }
      if (produced > 0) {
        return produced;
      }
      // The CRC is checked on the read that yields nothing after the stream ends.
      finish();
      return 0;
    }
    if (produced > 0) {
      return produced;
    }
    // No input left but the stream unfinished: the compressed data is truncated.
    if (remaining_ == 0) {
      throw ZipError("deflate data end early");
    }
    refill();
  }
}

// Takes whatever the window holds from `position_`, at least one byte and at most `remaining_`,
// and moves `position_` past all of it.
void ZipEntryData::refill() {
  // The inflater keeps pointing into the window; it is refilled only once that input is used.
  const std::span<const char> bytes = reader_->window(position_, 1, position_ + remaining_);
  position_ += bytes.size();
  remaining_ -= bytes.size();
  reader_->inflater_->set_input(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

void ZipEntryData::finish() {
  // Deflated entries take the CRC the inflater computed over its output.
  const std::uint32_t crc = method_ == ZIP_METHOD_STORED ? crc_ : reader_->inflater_->crc32();
  if (crc != expected_crc_) {
    throw ZipError("CRC-32 mismatch");
  }
  ended_ = true;
}

}  // namespace kestrun_unified::install
