// Test archives written byte by byte. A ZIP library refuses to write most of the hostile forms
// the reader and the vetting must refuse (wrong CRC-32, a local name that differs from the
// central one, sizes that lie, a type that contradicts the name), so the tests describe every
// field of every entry here and the builder writes exactly that.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "tests/support/temp_folder.h"
#include "unified_launcher/core_contract.h"

namespace kestrun_unified::install::testing {

namespace fs = std::filesystem;

// A new empty folder for one test case, removed afterwards.
class TempFolder : public kestrun_testing::TempFolder {
 public:
  TempFolder() : kestrun_testing::TempFolder("kestrun-zip") {}
};

inline std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_bytes(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    throw std::runtime_error("cannot write " + path.string());
  }
}

inline std::uint32_t crc_of(std::string_view bytes) {
  return static_cast<std::uint32_t>(
      ::crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// Raw deflate (no wrapper) of `content`, as a ZIP entry holds it.
inline std::string deflate_raw(std::string_view content, int level = Z_DEFAULT_COMPRESSION) {
  z_stream stream{};
  if (deflateInit2(&stream, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  std::string out(deflateBound(&stream, static_cast<uLong>(content.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
  stream.avail_in = static_cast<uInt>(content.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int status = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (status != Z_STREAM_END) {
    throw std::runtime_error("deflate");
  }
  return out;
}

// A raw deflate stream of one final block with the fixed Huffman codes, written symbol by
// symbol, for streams that no compressor writes (a match that reaches back before the
// stream's first byte, for one).
class FixedHuffmanStream {
 public:
  FixedHuffmanStream() {
    bits(1, 1);  // the final block
    bits(1, 2);  // fixed codes
  }
  FixedHuffmanStream& literals(std::string_view text) {
    for (const char c : text) {
      const auto byte = static_cast<unsigned char>(c);
      byte < 144 ? code(0x30u + byte, 8) : code(0x190u + byte - 144u, 9);
    }
    return *this;
  }
  // A match of 3 to 10 bytes (the length symbols without extra bits), 1 to 32768 bytes back.
  FixedHuffmanStream& match(unsigned length, unsigned distance) {
    static constexpr unsigned BASES[30] = {
        1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
        193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
    if (length < 3 || length > 10 || distance < 1 || distance > 32768) {
      throw std::invalid_argument("match out of range");
    }
    code(length - 3 + 1, 7);  // symbols 257 to 264
    unsigned symbol = 29;
    while (BASES[symbol] > distance) {
      --symbol;
    }
    code(symbol, 5);
    bits(distance - BASES[symbol], symbol < 4 ? 0 : static_cast<int>(symbol / 2 - 1));
    return *this;
  }
  // A symbol that the fixed codes spell but no stream may use: length symbols 286 and 287,
  // distance symbols 30 and 31 (the latter after the length symbol of a 3-byte match).
  FixedHuffmanStream& unused_length_symbol(unsigned symbol) {
    if (symbol != 286 && symbol != 287) {
      throw std::invalid_argument("not an unused length symbol");
    }
    code(0xC0u + symbol - 280u, 8);
    return *this;
  }
  FixedHuffmanStream& unused_distance_symbol(unsigned symbol) {
    if (symbol != 30 && symbol != 31) {
      throw std::invalid_argument("not an unused distance symbol");
    }
    code(1, 7);  // a match of 3 bytes
    code(symbol, 5);
    return *this;
  }
  std::string finish() {
    code(0, 7);  // end of block
    std::string out = bytes_;
    if (count_ > 0) {
      out.push_back(static_cast<char>(pending_));
    }
    return out;
  }

 private:
  // Extra bits and block headers: least significant bit first.
  void bits(unsigned value, int count) {
    for (int i = 0; i < count; ++i) {
      put(value >> i & 1);
    }
  }
  // Huffman codes: most significant bit first.
  void code(unsigned value, int count) {
    for (int i = count - 1; i >= 0; --i) {
      put(value >> i & 1);
    }
  }
  void put(unsigned bit) {
    pending_ |= bit << count_;
    if (++count_ == 8) {
      bytes_.push_back(static_cast<char>(pending_));
      pending_ = 0;
      count_ = 0;
    }
  }
  std::string bytes_;
  unsigned pending_ = 0;
  int count_ = 0;
};

// Unix mode file-type bits, placed in the upper half of the external attributes.
inline constexpr std::uint32_t UNIX_REGULAR = 0100644u << 16;
inline constexpr std::uint32_t UNIX_FOLDER = 0040755u << 16;
inline constexpr std::uint32_t UNIX_LINK = 0120777u << 16;

// One entry exactly as written. Unset optionals take the value that a correct archive has.
struct FixtureEntry {
  std::string name;                       // central directory name bytes
  std::optional<std::string> local_name;  // local header name bytes
  std::uint16_t flags = 0;
  std::optional<std::uint16_t> local_flags;
  std::uint16_t method = 0;
  std::string content;  // what the entry stands for: CRC-32 and uncompressed size by default
  std::string data;     // the bytes after the local header
  std::optional<std::uint32_t> crc;
  std::optional<std::uint64_t> compressed_size;    // central directory; default data.size()
  std::optional<std::uint64_t> uncompressed_size;  // central directory; default content.size()
  std::uint32_t external = 0;
  bool zip64 = false;  // sizes and offset through the Zip64 extended information field
  std::string extra;   // further central extra fields, written after the Zip64 one

  std::uint32_t crc_value() const { return crc.value_or(crc_of(content)); }
  std::uint64_t compressed() const { return compressed_size.value_or(data.size()); }
  std::uint64_t uncompressed() const { return uncompressed_size.value_or(content.size()); }
};

inline FixtureEntry stored(std::string name, std::string content, std::uint32_t external = 0) {
  FixtureEntry entry;
  entry.name = std::move(name);
  entry.data = content;
  entry.content = std::move(content);
  entry.external = external;
  return entry;
}

inline FixtureEntry deflated(std::string name, std::string content, std::uint32_t external = 0) {
  FixtureEntry entry;
  entry.name = std::move(name);
  entry.method = 8;
  entry.data = deflate_raw(content);
  entry.content = std::move(content);
  entry.external = external;
  return entry;
}

inline FixtureEntry folder(std::string name, std::uint32_t external = 0) {
  return stored(std::move(name), std::string(), external);
}

// A whole archive: entries, then the central directory, then the end records.
struct FixtureArchive {
  std::vector<FixtureEntry> entries;
  bool zip64_end = false;                       // Zip64 end record and locator
  std::optional<std::uint64_t> declared_count;  // in the end record(s)
  std::string comment;
  std::string prefix;  // bytes before the first local header
  // The central directory's order as indices into `entries`; unset: the data order.
  std::optional<std::vector<std::size_t>> central_order;

  std::string bytes() const {
    std::string out = prefix;
    std::vector<std::uint64_t> offsets;
    for (const FixtureEntry& entry : entries) {
      offsets.push_back(out.size());
      const std::string& local_name = entry.local_name.value_or(entry.name);
      put32(out, 0x04034b50);
      put16(out, 20);
      put16(out, entry.local_flags.value_or(entry.flags));
      put16(out, entry.method);
      put16(out, 0);     // time
      put16(out, 0x21);  // date: 1980-01-01
      put32(out, entry.crc_value());
      put32(out, clip32(entry.compressed()));
      put32(out, clip32(entry.uncompressed()));
      put16(out, static_cast<std::uint16_t>(local_name.size()));
      put16(out, 0);
      out += local_name;
      out += entry.data;
    }
    const std::uint64_t directory_offset = out.size();
    for (std::size_t n = 0; n < entries.size(); ++n) {
      const std::size_t i = central_order ? central_order->at(n) : n;
      const FixtureEntry& entry = entries[i];
      std::string extra;
      if (entry.zip64) {
        put16(extra, 0x0001);
        put16(extra, 24);
        put64(extra, entry.uncompressed());
        put64(extra, entry.compressed());
        put64(extra, offsets[i]);
      }
      extra += entry.extra;
      put32(out, 0x02014b50);
      put16(out, 0x031E);  // made by: Unix, 3.0
      put16(out, entry.zip64 ? 45 : 20);
      put16(out, entry.flags);
      put16(out, entry.method);
      put16(out, 0);
      put16(out, 0x21);
      put32(out, entry.crc_value());
      put32(out, entry.zip64 ? 0xFFFFFFFF : clip32(entry.compressed()));
      put32(out, entry.zip64 ? 0xFFFFFFFF : clip32(entry.uncompressed()));
      put16(out, static_cast<std::uint16_t>(entry.name.size()));
      put16(out, static_cast<std::uint16_t>(extra.size()));
      put16(out, 0);  // comment
      put16(out, 0);  // disk
      put16(out, 0);  // internal attributes
      put32(out, entry.external);
      put32(out, entry.zip64 ? 0xFFFFFFFF : clip32(offsets[i]));
      out += entry.name;
      out += extra;
    }
    const std::uint64_t directory_size = out.size() - directory_offset;
    const std::uint64_t count = declared_count.value_or(entries.size());
    if (zip64_end) {
      const std::uint64_t record_offset = out.size();
      put32(out, 0x06064b50);
      put64(out, 44);
      put16(out, 0x031E);
      put16(out, 45);
      put32(out, 0);
      put32(out, 0);
      put64(out, count);
      put64(out, count);
      put64(out, directory_size);
      put64(out, directory_offset);
      put32(out, 0x07064b50);
      put32(out, 0);
      put64(out, record_offset);
      put32(out, 1);
    }
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, zip64_end ? 0xFFFF : clip16(count));
    put16(out, zip64_end ? 0xFFFF : clip16(count));
    put32(out, zip64_end ? 0xFFFFFFFF : clip32(directory_size));
    put32(out, zip64_end ? 0xFFFFFFFF : clip32(directory_offset));
    put16(out, static_cast<std::uint16_t>(comment.size()));
    out += comment;
    return out;
  }

  void write(const fs::path& path) const { write_bytes(path, bytes()); }

  static void put16(std::string& out, std::uint16_t value) {
    out.push_back(static_cast<char>(value & 0xFF));
    out.push_back(static_cast<char>(value >> 8));
  }
  static void put32(std::string& out, std::uint32_t value) {
    put16(out, static_cast<std::uint16_t>(value & 0xFFFF));
    put16(out, static_cast<std::uint16_t>(value >> 16));
  }
  static void put64(std::string& out, std::uint64_t value) {
    put32(out, static_cast<std::uint32_t>(value & 0xFFFFFFFF));
    put32(out, static_cast<std::uint32_t>(value >> 32));
  }
  static std::uint32_t clip32(std::uint64_t value) {
    return value > 0xFFFFFFFF ? 0xFFFFFFFF : static_cast<std::uint32_t>(value);
  }
  static std::uint16_t clip16(std::uint64_t value) {
    return value > 0xFFFF ? 0xFFFF : static_cast<std::uint16_t>(value);
  }
};

inline unified_launcher::Product product(std::string executable,
                                         std::optional<std::string> client = std::nullopt) {
  return unified_launcher::Product(
      unified_launcher::Product::Unchecked{}, "demo", "Demo", "", "https://kestrun.example/demo",
      "https://kestrun.example/demo.json", std::move(executable), std::move(client));
}

}  // namespace kestrun_unified::install::testing
