// What the ZIP reader's tests share: sample content and a fixture that writes archives into a
// temporary folder and reads them back.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "kestrun_unified/install/zip_reader.h"
#include "tests/kestrun_unified/install/zip_fixture.h"

namespace kestrun_unified::install::testing {

// Text that compresses about as well as a bot's files do, reproducible from its seed.
inline std::string sample_text(std::size_t size, unsigned seed = 7) {
  std::mt19937 random(seed);
  static const char* const words[] = {"alpha ",   "bravo ", "charlie ", "delta ", "echo\n",
                                      "foxtrot ", "golf ",  "hotel ",   "india ", "juliett\n"};
  std::string out;
  while (out.size() < size) {
    if (random() % 8 == 0) {
      out.push_back(static_cast<char>(random()));
    } else {
      out += words[random() % 10];
    }
  }
  out.resize(size);
  return out;
}

class ZipReaderTest : public ::testing::Test {
 protected:
  fs::path write(const FixtureArchive& archive) {
    const fs::path path = folder_ / ("a" + std::to_string(++count_) + ".zip");
    archive.write(path);
    return path;
  }
  fs::path write_raw(std::string_view bytes) {
    const fs::path path = folder_ / ("r" + std::to_string(++count_) + ".zip");
    testing::write_bytes(path, bytes);
    return path;
  }
  static std::vector<ZipEntry> entries(ZipReader& reader) {
    std::vector<ZipEntry> all;
    ZipReader::Cursor cursor = reader.entries();
    ZipEntry entry;
    while (cursor.next(entry)) {
      all.push_back(entry);
    }
    return all;
  }
  // Reads an entry's data in pieces of `piece` bytes until it ends.
  static std::string read_all(ZipReader& reader, const ZipEntry& entry, std::size_t piece = 4096) {
    ZipEntryData data = reader.open(entry);
    std::vector<std::uint8_t> buffer(piece);
    std::string out;
    while (const std::size_t got = data.read(buffer)) {
      out.append(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got));
    }
    return out;
  }

  TempFolder folder_;
  int count_ = 0;
};

}  // namespace kestrun_unified::install::testing
