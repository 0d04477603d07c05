// The strict ZIP reader and its inflaters, over archives written byte by byte.
#include "kestrun_unified/install/zip_reader.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "kestrun_unified/install/inflater.h"
#include "tests/kestrun_unified/install/zip_fixture.h"
#include "tests/kestrun_unified/install/zip_reader_fixture.h"

namespace kestrun_unified::install {
namespace {

namespace fs = std::filesystem;

using testing::deflate_raw;
using testing::deflated;
using testing::FixtureArchive;
using testing::FixtureEntry;
using testing::folder;
using testing::sample_text;
using testing::stored;
using testing::TempFolder;
using testing::ZipReaderTest;

// Every inflater this build has, by name.
std::vector<std::pair<std::string, std::function<std::unique_ptr<Inflater>()>>> inflaters() {
  // zlib is always listed. make_isal_inflater is called once here only as a probe: a non-null
  // result adds "isal", and the factory itself is stored, so each test builds its own instance.
  std::vector<std::pair<std::string, std::function<std::unique_ptr<Inflater>()>>> all = {
      {"zlib", make_zlib_inflater}};
  if (make_isal_inflater()) {
    all.emplace_back("isal", make_isal_inflater);
  }
  return all;
}

// Feeds `stream` in pieces of `in_piece` bytes and drains into pieces of `out_piece` bytes.
// Stops when the stream finishes or the input is used up.
struct Drained {
  // Everything the inflater handed over, joined in order.
  std::string output;
  // Copied from the inflater after the loop. It stays false when the input ran out before the
  // stream's end, as with a truncated stream.
  bool finished = false;
  // Bytes past the stream's end: those the inflater took but did not use, plus pieces never fed.
  // Only meaningful when finished; otherwise 0.
  std::size_t unused = 0;
  std::uint32_t crc = 0;
};
// The inflater is asked for output before any input is set and after every call. Input is fed only
// when a call yields nothing, so the buffered state is drained first. With in_piece 7 and a
// 10-byte stream, pieces of 7 and then 3 bytes are fed.
Drained drain(Inflater& inflater, std::string_view stream, std::size_t in_piece,
              std::size_t out_piece) {
  Drained result;
  std::vector<std::uint8_t> input(stream.begin(), stream.end());
  std::size_t fed = 0;
  std::vector<std::uint8_t> out(out_piece);
  // The same inflater object is reused across piece sizes and rows, so every run must start from
  // reset().
  inflater.reset();
  while (true) {
    const std::size_t got = inflater.inflate(out);
    result.output.append(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(got));
    if (inflater.finished()) {
      break;
    }
    // A call that filled the output buffer may still have more to give. Asking again before
    // feeding keeps each piece in use until the inflater reports that it needs input.
    if (got > 0) {
      continue;
    }
    EXPECT_TRUE(inflater.needs_input());
    // Out of input and not finished: the loop stops instead of spinning, which is how a truncated
    // stream shows up as finished == false.
    if (fed == input.size()) {
      break;
    }
    const std::size_t piece = std::min(in_piece, input.size() - fed);
    inflater.set_input(std::span<const std::uint8_t>(input.data() + fed, piece));
    fed += piece;
  }
  result.finished = inflater.finished();
  // For a stream followed by "xyz", the three bytes are either left over in the piece that held
  // the stream's end or never fed. Either way they add up to 3.
  result.unused = result.finished ? inflater.unused_input() + (input.size() - fed) : 0;
  result.crc = inflater.crc32();
  return result;
}

// Starts `inflater` afresh on the whole of `stream` and drains it into pieces of `piece`
// bytes until it reports damage; returns what it handed over before. Fails the test when the
// stream ends without a ZipError.
std::string until_damage(Inflater& inflater, const std::string& stream, std::size_t piece) {
  // The whole stream is set at once, so only the output piece size varies. Each call's bytes are
  // appended before the next call, so the returned string holds everything produced before the
  // throw. A stream that ends cleanly gives n == 0 and leaves the loop without a ZipError, which
  // EXPECT_THROW reports as a failure.
  std::vector<std::uint8_t> input(stream.begin(), stream.end());
  inflater.reset();
  inflater.set_input(input);
  std::vector<std::uint8_t> out(piece);
  std::string got;
  EXPECT_THROW(
      {
        while (true) {
          const std::size_t n = inflater.inflate(out);
          got.append(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
          if (n == 0) {
            break;
          }
        }
      },
      ZipError);
  return got;
}

// Piece sizes go from one byte each way to 1 MiB. Small input pieces split symbols across calls,
// and small output pieces stop decoding mid-block.
TEST(Inflater, DecodesWholeStreamsInAnyPieceSizeAndReportsWhatLiesBeyond) {
  const std::string content = sample_text(300000);
  const std::string stream = deflate_raw(content);
  for (const auto& [name, make] : inflaters()) {
    const std::unique_ptr<Inflater> inflater = make();
    for (const auto& [in_piece, out_piece] : std::vector<std::pair<std::size_t, std::size_t>>{
             {1, 1}, {7, 4096}, {65536, 17}, {1 << 20, 1 << 20}}) {
      SCOPED_TRACE(name + " in " + std::to_string(in_piece) + " out " + std::to_string(out_piece));
      // One byte in and one byte out per call costs a call per byte. A 5000-byte prefix is enough
      // to cross symbol and piece boundaries many times.
      if (in_piece == 1 && out_piece == 1) {
        // Byte by byte over a short prefix keeps the case quick.
        const std::string small = content.substr(0, 5000);
        const Drained result = drain(*inflater, deflate_raw(small), 1, 1);
        EXPECT_TRUE(result.finished);
        EXPECT_EQ(result.output, small);
        EXPECT_EQ(result.crc, testing::crc_of(small));
        continue;
      }
      const Drained exact = drain(*inflater, stream, in_piece, out_piece);
      EXPECT_TRUE(exact.finished);
      EXPECT_EQ(exact.output, content);
      EXPECT_EQ(exact.unused, 0u);
      EXPECT_EQ(exact.crc, testing::crc_of(content));

      // The same stream with three extra bytes must still finish with the same output. The extra
      // bytes count only as unused input, never as output.
      const Drained trailing = drain(*inflater, stream + "xyz", in_piece, out_piece);
      EXPECT_TRUE(trailing.finished);
      EXPECT_EQ(trailing.output, content);
      EXPECT_EQ(trailing.unused, 3u);
    }
  }
}

TEST(Inflater, TruncatedStreamNeverFinishesAndDamagedStreamThrowsAfterItsGoodBytes) {
  const std::string content = sample_text(100000);
  const std::string stream = deflate_raw(content);
  // A stored block of "good" followed by a block of the reserved type 3.
  const std::string damaged = std::string("\x00\x04\x00\xFB\xFFgood\x07\x00\x00", 12);
  for (const auto& [name, make] : inflaters()) {
    SCOPED_TRACE(name);
    const std::unique_ptr<Inflater> inflater = make();

    // Dropping the last 10 bytes removes the stream's end. The inflater must stop asking for input
    // without finishing, and what it gave must be an exact prefix of the content.
    const Drained truncated = drain(*inflater, stream.substr(0, stream.size() - 10), 4096, 4096);
    EXPECT_FALSE(truncated.finished);
    EXPECT_LT(truncated.output.size(), content.size());
    EXPECT_EQ(truncated.output, content.substr(0, truncated.output.size()));

    // "good" must come out whole before the ZipError. An inflater may not discard output already
    // decoded when it meets the bad block.
    EXPECT_EQ(until_damage(*inflater, damaged, 100), "good");

    // Not deflate at all.
    inflater->reset();
    // These bytes must throw on the first inflate call, with nothing produced before it.
    const std::vector<std::uint8_t> garbage = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    inflater->set_input(garbage);
    std::vector<std::uint8_t> out(100);
    EXPECT_THROW(inflater->inflate(out), ZipError);

    // reset() makes the object usable again after a fault.
    EXPECT_EQ(drain(*inflater, stream, 65536, 65536).output, content);
  }
}

// Each row is decoded with output pieces of 1, 7 and 4096 bytes. Any output must be a prefix of
// the twenty literals. In the third row nothing sound comes before the match, so whatever appears
// still has to read as the start of good.
TEST(Inflater, NothingOfAMatchBeforeTheStreamsStartIsEverProduced) {
  // Twenty literals, then a match 64 bytes back: before the stream's first byte. Whatever an
  // inflater hands over before it reports the damage is part of the twenty literals. (The
  // symbols after the match keep a decoder on its fast path, where ISA-L checks too late.)
  const std::string good = "abcdefghijklmnopqrst";
  const std::string tail(40, 'z');
  struct Row {
    std::string label;
    std::string stream;
  };
  const std::vector<Row> rows = {
      {"match, then more literals",
       testing::FixedHuffmanStream().literals(good).match(3, 64).literals(tail).finish()},
      {"longest match, far back",
       testing::FixedHuffmanStream().literals(good).match(10, 32768).literals(tail).finish()},
      {"match at the very start",
       testing::FixedHuffmanStream().match(3, 1).literals(tail).finish()},
  };
  for (const auto& [name, make] : inflaters()) {
    const std::unique_ptr<Inflater> inflater = make();
    for (const Row& row : rows) {
      for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
        SCOPED_TRACE(name + ", " + row.label + ", pieces of " + std::to_string(piece));
        // until_damage already fails the case if the stream ends without a ZipError. This check
        // only bounds what came out before it.
        const std::string got = until_damage(*inflater, row.stream, piece);
        EXPECT_EQ(got, good.substr(0, got.size()));
      }
    }
  }
}

// The sound column is what a decoder may rightly have produced before the bad symbol. Any output
// shorter than it must be a prefix of it.
TEST(Inflater, NothingOfASymbolNoStreamMayUseIsEverProduced) {
  // The fixed codes spell two length and two distance symbols that have no meaning. Whatever
  // an inflater hands over before it reports the damage is part of what the stream decoded
  // soundly before them.
  const std::string good = "abcdefghijklmnopqrst";
  const std::string tail(40, 'z');
  struct Row {
    std::string label;
    std::string stream;
    std::string sound;
  };
  // In the third row, match(5, 20) sits 20 bytes after the start, so it copies bytes 0 to 4. That
  // gives "abcde", which is why sound is good + "abcde".
  const std::vector<Row> rows = {
      {"distance symbol 30 at the very start",
       testing::FixedHuffmanStream().unused_distance_symbol(30).literals(tail).finish(), ""},
      {"distance symbol 31 after literals",
       testing::FixedHuffmanStream()
           .literals(good)
           .unused_distance_symbol(31)
           .literals(tail)
           .finish(),
       good},
      {"distance symbol 30 after a sound match",
       testing::FixedHuffmanStream()
           .literals(good)
           .match(5, 20)
           .unused_distance_symbol(30)
           .literals(tail)
           .finish(),
       good + "abcde"},
      {"length symbol 286 after literals",
       testing::FixedHuffmanStream()
           .literals(good)
           .unused_length_symbol(286)
           .literals(tail)
           .finish(),
       good},
      {"length symbol 287 at the very start",
       testing::FixedHuffmanStream().unused_length_symbol(287).literals(tail).finish(), ""},
  };
  for (const auto& [name, make] : inflaters()) {
    const std::unique_ptr<Inflater> inflater = make();
    for (const Row& row : rows) {
      for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
        SCOPED_TRACE(name + ", " + row.label + ", pieces of " + std::to_string(piece));
        const std::string got = until_damage(*inflater, row.stream, piece);
        EXPECT_EQ(got, row.sound.substr(0, got.size()));
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------

TEST_F(ZipReaderTest, ListsEveryRecordInOrderWithItsFactsAndDuplicatesStayVisible) {
  FixtureArchive archive;
  archive.entries = {stored("bin/", "", testing::UNIX_FOLDER), deflated("bin/a.dll", "alpha"),
                     stored("bin/a.dll", "second"), stored("x", "y", testing::UNIX_LINK)};
  // Without local_flags set, the flag lands in both headers. The reader reports it as written and
  // still reads the entry below.
  archive.entries[2].flags = 0x0008;
  ZipReader reader(write(archive), 100);
  ASSERT_EQ(reader.entry_count(), 4u);
  const std::vector<ZipEntry> all = entries(reader);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].name, "bin/");
  EXPECT_EQ(all[0].external_attributes, testing::UNIX_FOLDER);
  EXPECT_EQ(all[1].name, "bin/a.dll");
  EXPECT_EQ(all[1].method, ZIP_METHOD_DEFLATED);
  EXPECT_EQ(all[1].uncompressed_size, 5u);
  EXPECT_EQ(all[1].compressed_size, archive.entries[1].data.size());
  EXPECT_EQ(all[1].crc32, testing::crc_of("alpha"));
  EXPECT_EQ(all[2].name, "bin/a.dll");
  EXPECT_EQ(all[2].flags, 0x0008);
  EXPECT_EQ(all[3].external_attributes, testing::UNIX_LINK);
  // Opening record 1 and then record 2 gives each its own content, though they share a name.
  EXPECT_EQ(read_all(reader, all[1]), "alpha");
  EXPECT_EQ(read_all(reader, all[2]), "second");
  // A second cursor starts again from the first record.
  EXPECT_EQ(entries(reader).size(), 4u);
}

// The 60 entries alternate deflated and stored. Entry i holds 20000 + 997 * i bytes: e59 is 78823
// bytes and e0 is 20000. Each sits behind a 1000-byte prefix.
TEST_F(ZipReaderTest, EntriesOpenInDirectoryOrderWhereverTheirDataLie) {
  // The directory lists the entries backwards, and a prefix precedes the first local header:
  // every entry is found through its own offset, far before the last one read.
  FixtureArchive archive;
  archive.prefix = std::string(1000, 'p');
  std::vector<std::string> contents;
  for (int i = 0; i < 60; ++i) {
    contents.push_back(
        sample_text(20000 + 997 * static_cast<std::size_t>(i), static_cast<unsigned>(i)));
    archive.entries.push_back(i % 2 == 0 ? deflated("e" + std::to_string(i), contents.back())
                                         : stored("e" + std::to_string(i), contents.back()));
  }
  archive.central_order.emplace();
  // Fills the central order 59, 58, ... 0, so the directory lists the last data first.
  for (std::size_t i = archive.entries.size(); i-- > 0;) {
    archive.central_order->push_back(i);
  }
  ZipReader reader(write(archive), 100);
  const std::vector<ZipEntry> all = entries(reader);
  ASSERT_EQ(all.size(), 60u);
  for (std::size_t n = 0; n < all.size(); ++n) {
    // Directory position n names entry 59 - n: n == 0 gives e59. Reads use pieces of 3000 + n
    // bytes, so piece sizes differ per entry.
    const std::size_t i = all.size() - 1 - n;
    EXPECT_EQ(all[n].name, "e" + std::to_string(i));
    EXPECT_EQ(read_all(reader, all[n], 3000 + n), contents[i]) << all[n].name;
  }
}

TEST_F(ZipReaderTest, NamesDecodeByFlagBit11) {
  const std::string bytes = "caf\xC3\xA9 \x80";  // UTF-8 "é", then a byte no UTF-8 allows here
  struct Row {
    std::string label;
    std::string name;
    std::uint16_t flags;
    std::string expected;  // empty: the archive is damaged
  };
  // An empty expected value means the ZipReader constructor itself must throw. Names are decoded
  // and checked when the archive opens, not when an entry is read.
  const std::vector<Row> rows = {
      {"cp437", bytes, 0, "caf\u251C\u2310 \u00C7"},
      {"utf-8", "caf\xC3\xA9", 0x0800, "caf\u00E9"},
      {"utf-8 invalid", bytes, 0x0800, ""},
      {"utf-8 overlong", "\xC0\xAF", 0x0800, ""},
      {"utf-8 surrogate", "\xED\xA0\x80", 0x0800, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    FixtureArchive archive;
    archive.entries = {stored(row.name, "x")};
    archive.entries[0].flags = row.flags;
    const fs::path path = write(archive);
    if (row.expected.empty()) {
      // Constructed only to see it throw. No reader is kept.
      EXPECT_THROW(ZipReader(path, 100), ZipError);
      continue;
    }
    ZipReader reader(path, 100);
    const std::vector<ZipEntry> all = entries(reader);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].name, row.expected);
    EXPECT_EQ(read_all(reader, all[0]), "x");
  }
}

TEST_F(ZipReaderTest, EndRecordIsFoundFromTheEndPastCommentsThatImitateIt) {
  FixtureArchive plain;
  plain.entries = {stored("a.txt", "hello")};
  // Signature plus 18 zero bytes makes 22 bytes, the size of an end record with no comment. Placed
  // inside the comment, it sits later in the file than the real record.
  const std::string fake_end = std::string("PK\x05\x06", 4) + std::string(18, '\0');
  struct Row {
    std::string label;
    std::string comment;
  };
  // A 65535-byte comment is the longest the 16-bit length allows, so the real record lies as far
  // from the file's end as it ever can.
  for (const Row& row : std::vector<Row>{{"no comment", ""},
                                         {"comment", "built by the service"},
                                         {"comment holding an end record", "x" + fake_end + "y"},
                                         {"longest comment", std::string(65535, 'c')}}) {
    SCOPED_TRACE(row.label);
    FixtureArchive archive = plain;
    archive.comment = row.comment;
    ZipReader reader(write(archive), 100);
    const std::vector<ZipEntry> all = entries(reader);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(read_all(reader, all[0]), "hello");
  }

  const std::string good = plain.bytes();
  struct Bad {
    std::string label;
    std::string bytes;
  };
  std::string long_comment = good;
  // good has no comment, so its last two bytes are the comment length. Setting the low one to 5
  // claims bytes past the file's end.
  long_comment[long_comment.size() - 2] = 5;  // claims 5 comment bytes that are not there
  std::string beyond_search = good;
  // 65536 bytes exceed the 65535 that a comment may hold. The record then lies beyond where a
  // search from the end may look.
  beyond_search.append(65536, 'c');  // more than the longest comment after the record
  std::string offset_past_end = good;
  // Bytes size-6 to size-3 hold the directory offset, low byte first. Writing 0x7F into its top
  // byte puts the offset at 0x7F000000 or more.
  offset_past_end[offset_past_end.size() - 3] = '\x7F';  // directory offset far beyond
  for (const Bad& bad : std::vector<Bad>{
           {"empty file", ""},
           {"not an archive", std::string(5000, 'z')},
           {"comment length beyond the file", long_comment},
           {"record further than a comment reaches", beyond_search},
           {"directory beyond the end record", offset_past_end},
           {"cut in the directory", good.substr(0, 40) + good.substr(good.size() - 22)}}) {
    SCOPED_TRACE(bad.label);
    EXPECT_THROW(ZipReader(write_raw(bad.bytes), 100), ZipError);
  }
}

TEST_F(ZipReaderTest, Zip64SizesOffsetsAndEndRecordsAreUsed) {
  const std::string content = sample_text(200000);
  FixtureArchive archive;
  archive.zip64_end = true;
  archive.entries = {stored("first.bin", "0123456789"), deflated("second.txt", content)};
  archive.entries[0].zip64 = true;
  archive.entries[1].zip64 = true;
  ZipReader reader(write(archive), 100);
  // With zip64_end the 16-bit counts hold 0xFFFF, so 2 can only come from the Zip64 end record.
  EXPECT_EQ(reader.entry_count(), 2u);
  const std::vector<ZipEntry> all = entries(reader);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].uncompressed_size, content.size());
  EXPECT_EQ(all[1].compressed_size, archive.entries[1].data.size());
  // In the central header the offset is the 32-bit escape, so a non-zero offset shows that it was
  // read from the extra field.
  EXPECT_GT(all[1].local_header_offset, 0u);
  EXPECT_EQ(read_all(reader, all[0]), "0123456789");
  EXPECT_EQ(read_all(reader, all[1]), content);

  // A declared size beyond 4 GiB survives the 64-bit path; only the reading of the data could
  // tell that it lies.
  FixtureArchive huge;
  huge.entries = {stored("big.bin", "tiny")};
  huge.entries[0].zip64 = true;
  huge.entries[0].uncompressed_size = 6'000'000'000;
  ZipReader huge_reader(write(huge), 100);
  EXPECT_EQ(entries(huge_reader).at(0).uncompressed_size, 6'000'000'000u);

  // The 32-bit escape without the values it promises.
  FixtureArchive short_extra;
  short_extra.entries = {stored("a", "b")};
  short_extra.entries[0].zip64 = true;
  std::string bytes = short_extra.bytes();
  // The Zip64 field starts with id 0x0001 and length 24: three 8-byte values.
  const std::size_t at = bytes.find(std::string("\x01\x00\x18\x00", 4));
  ASSERT_NE(at, std::string::npos);
  bytes[at + 2] = 0x10;  // 16 bytes: the offset is missing, yet the field still fits the record
  EXPECT_THROW(ZipReader(write_raw(bytes), 100), ZipError);

  FixtureArchive overlong_extra;
  overlong_extra.entries = {stored("a", "b")};
  // Only two bytes follow the 4-byte header, so the field runs past the end of the extra data.
  overlong_extra.entries[0].extra = std::string("\x99\x99\x20\x00zz", 6);  // claims 32 bytes
  EXPECT_THROW(ZipReader(write(overlong_extra), 100), ZipError);
}

// The limit of 25000 sits below every declared count. With limit 100, a count that disagrees with
// the records makes the constructor throw. Here the constructor succeeds with one real record,
// which shows the directory is not walked before the count is checked against the limit.
TEST_F(ZipReaderTest, CountAboveTheLimitIsReportedWithoutReadingTheDirectory) {
  struct Row {
    std::string label;
    bool zip64;
    std::uint64_t declared;
  };
  for (const Row& row : std::vector<Row>{{"16-bit count", false, 65535},
                                         {"millions", true, 3'000'000},
                                         {"absurd", true, std::uint64_t{1} << 62}}) {
    SCOPED_TRACE(row.label);
    FixtureArchive archive;
    archive.zip64_end = row.zip64;
    archive.declared_count = row.declared;
    archive.entries = {stored("a", "b")};
    ZipReader reader(write(archive), 25000);
    // The declared count is reported as written, even 2^62, so a caller can tell how far over the
    // limit it is.
    EXPECT_EQ(reader.entry_count(), row.declared);
    EXPECT_THROW(reader.entries(), ZipError);
  }
}

// Three records against a declared 2 or 4 both throw at construction: fewer and more records are
// each refused.
TEST_F(ZipReaderTest, RecordsMustMatchTheDeclaredCountAndFillTheDirectory) {
  FixtureArchive fewer;
  fewer.entries = {stored("a", "1"), stored("b", "2"), stored("c", "3")};
  fewer.declared_count = 2;
  EXPECT_THROW(ZipReader(write(fewer), 100), ZipError);

  FixtureArchive more = fewer;
  more.declared_count = 4;
  EXPECT_THROW(ZipReader(write(more), 100), ZipError);

  // No entries: the archive is only an end record with a count of 0, which opens and lists
  // nothing.
  FixtureArchive none;
  ZipReader empty(write(none), 100);
  EXPECT_EQ(empty.entry_count(), 0u);
  EXPECT_TRUE(entries(empty).empty());
}

TEST_F(ZipReaderTest, EntryDataGoesThroughTheLocalHeader) {
  const std::string content = sample_text(20000);
  struct Row {
    std::string label;
    std::function<void(FixtureEntry&)> change;
  };
  // Listing succeeds for every row. Only open() compares the local header with the central one and
  // must throw.
  const std::vector<Row> rows = {
      {"local name differs", [](FixtureEntry& e) { e.local_name = "other.txt"; }},
      {"local name differs in case", [](FixtureEntry& e) { e.local_name = "FILE.txt"; }},
      {"same bytes, other encoding",
       [](FixtureEntry& e) {
         // The name bytes agree, but the local header lacks bit 11, so the two headers decode the
         // same bytes differently.
         e.name = "fil\xC3\xA9.txt";
         e.flags = 0x0800;
         e.local_flags = 0;
       }},
      {"compressed size beyond the directory",
       [](FixtureEntry& e) { e.compressed_size = e.data.size() + 1000; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    FixtureArchive archive;
    archive.entries = {deflated("file.txt", content)};
    row.change(archive.entries[0]);
    ZipReader reader(write(archive), 100);
    const ZipEntry entry = entries(reader).at(0);
    EXPECT_THROW(reader.open(entry), ZipError);
  }

  FixtureArchive good;
  good.entries = {deflated("file.txt", content)};
  ZipReader reader(write(good), 100);
  ZipEntry entry = entries(reader).at(0);
  ZipEntry moved = entry;
  // One byte off, the offset no longer lands on a local header signature.
  moved.local_header_offset += 1;
  EXPECT_THROW(reader.open(moved), ZipError);
  ZipEntry past = entry;
  // The archive holds at most about 20000 bytes of data, so 1,000,000 lies past its end.
  past.local_header_offset = 1'000'000;
  EXPECT_THROW(reader.open(past), ZipError);
  ZipEntry other_method = entry;
  // 12 is neither stored (0) nor deflated (8), the methods these tests write.
  other_method.method = 12;
  EXPECT_THROW(reader.open(other_method), ZipError);
  // The unchanged entry still reads in full, so the throws above came from the altered fields
  // alone.
  EXPECT_EQ(read_all(reader, entry), content);
}

TEST_F(ZipReaderTest, DataFaultsAreDamageNeverShortData) {
  // 150000 bytes are enough that the halved stream and the flipped bytes fall well inside the
  // data.
  const std::string content = sample_text(150000);
  const std::string stream = deflate_raw(content);
  struct Row {
    std::string label;
    FixtureEntry entry;
  };
  std::vector<Row> rows;
  {
    FixtureEntry e = deflated("d", content);
    e.crc = testing::crc_of(content) ^ 1;
    rows.push_back({"deflated CRC-32 mismatch", e});
  }
  {
    FixtureEntry e = stored("s", content);
    e.crc = testing::crc_of(content) + 1;
    rows.push_back({"stored CRC-32 mismatch", e});
  }
  {
    FixtureEntry e = deflated("d", content);
    e.data = stream.substr(0, stream.size() / 2);
    rows.push_back({"deflate stream cut short", e});
  }
  {
    FixtureEntry e = deflated("d", content);
    // A stream that finishes before its declared compressed data ends is refused, not trimmed.
    e.data = stream + "junk";
    rows.push_back({"bytes after the stream's end", e});
  }
  {
    FixtureEntry e = deflated("d", content);
    e.data[e.data.size() / 3] ^= 0x55;
    e.data[e.data.size() / 3 + 1] ^= 0xAA;
    e.data[e.data.size() / 3 + 2] ^= 0x55;
    rows.push_back({"damaged deflate data", e});
  }
  {
    // deflate_raw gives at least one byte even for empty content. Zero bytes are therefore no
    // deflate stream at all, whatever the declared sizes say.
    FixtureEntry e = deflated("d", "");
    e.data.clear();
    rows.push_back({"deflated without any data", e});
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    FixtureArchive archive;
    archive.entries = {row.entry};
    ZipReader reader(write(archive), 100);
    const ZipEntry entry = entries(reader).at(0);
    // 1 MiB holds all 150000 bytes in one read, while 1000 forces many reads. Either way the fault
    // must throw, never end as a short read.
    for (const std::size_t piece : {std::size_t{1} << 20, std::size_t{1000}}) {
      EXPECT_THROW(read_all(reader, entry, piece), ZipError);
    }
  }
}

TEST_F(ZipReaderTest, EntryYieldsWhatItsStreamHoldsWhateverTheDeclaredSize) {
  // Counting against the declared size is the extraction's business: the reader hands over
  // every byte of a sound stream with a matching CRC-32.
  const std::string content = sample_text(5000);
  FixtureArchive archive;
  archive.entries = {deflated("longer", content), deflated("shorter", content),
                     stored("empty", "")};
  // 100 is below and 9000 above the 5000 bytes the stream holds. Both entries still yield all
  // 5000, since only the CRC-32 and the stream's own end decide.
  archive.entries[0].uncompressed_size = 100;
  archive.entries[1].uncompressed_size = 9000;
  ZipReader reader(write(archive), 100);
  const std::vector<ZipEntry> all = entries(reader);
  EXPECT_EQ(read_all(reader, all[0]), content);
  EXPECT_EQ(read_all(reader, all[1], 7), content);
  EXPECT_EQ(read_all(reader, all[2]), "");
}

TEST_F(ZipReaderTest, ArchiveInMemoryReadsAsItsFileDoes) {
  // Each entry's name and data ("damaged" when reading them fails), or "refused" when the
  // archive does not open.
  const auto reading = [](const std::function<std::unique_ptr<ZipReader>()>& open) {
    std::vector<std::string> out;
    std::unique_ptr<ZipReader> reader;
    try {
      reader = open();
    } catch (const ZipError&) {
      return std::vector<std::string>{"refused"};
    }
    for (const ZipEntry& entry : entries(*reader)) {
      try {
        out.push_back(entry.name + ": " + read_all(*reader, entry, 777));
      } catch (const ZipError&) {
        out.push_back(entry.name + ": damaged");
      }
    }
    return out;
  };
  const std::string content = sample_text(70000);
  FixtureArchive sound;
  sound.prefix = "stub";
  sound.comment = "comment";
  sound.zip64_end = true;
  sound.entries = {folder("d/"), deflated("d/t.txt", content), stored("s.bin", "abc")};
  sound.entries[1].zip64 = true;
  FixtureArchive bad_crc;
  bad_crc.entries = {stored("a", "one"), deflated("b", content)};
  bad_crc.entries[1].crc = 7;
  const std::string bytes = sound.bytes();
  struct Row {
    std::string label;
    std::string bytes;
  };
  for (const Row& row : std::vector<Row>{
           {"sound", bytes},
           {"CRC-32 mismatch", bad_crc.bytes()},
           {"cut before the end record", bytes.substr(0, bytes.size() - 1)},
           {"entry data cut out", bytes.substr(0, 40) + bytes.substr(bytes.size() / 2)},
           {"empty", ""},
       }) {
    SCOPED_TRACE(row.label);
    const fs::path path = write_raw(row.bytes);
    const std::vector<std::string> from_file =
        reading([&] { return std::make_unique<ZipReader>(path, 100); });
    const std::vector<std::string> from_memory =
        reading([&] { return std::make_unique<ZipReader>(std::span<const char>(row.bytes), 100); });
    EXPECT_EQ(from_memory, from_file);
    // Only the sound row has a known outcome. For the others, equality with the file is the whole
    // check.
    if (row.label == "sound") {
      EXPECT_EQ(from_memory,
                (std::vector<std::string>{"d/: ", "d/t.txt: " + content, "s.bin: abc"}));
    }
  }
}

}  // namespace
}  // namespace kestrun_unified::install
