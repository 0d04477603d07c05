// Vetting (`_zip_entries`) and extraction (`_extract`) of package archives crafted byte by byte.
#include "kestrun_unified/install/archive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "kestrun_unified/platform/os.h"
#include "kestrun_unified/platform/sha256.h"
#include "tests/kestrun_unified/install/zip_fixture.h"

namespace kestrun_unified::install {
namespace {

namespace fs = std::filesystem;

using testing::deflated;
using testing::FixtureArchive;
using testing::FixtureEntry;
using testing::folder;
using testing::product;
using testing::stored;
using testing::TempFolder;

// The user-facing sentences the archive code raises as LauncherError. The tests compare what()
// with them character for character, so any change to the library's wording must be made here too.
constexpr char COUNT[] = "Quantidade de arquivos do pacote inválida.";
constexpr char TRUNCATED[] = "Pacote contém um nome de arquivo truncado.";
constexpr char INVALID_PATH[] = "O pacote contém um caminho inválido.";
constexpr char NOT_WINDOWS[] = "O pacote contém um caminho incompatível com Windows.";
constexpr char REPEATED[] = "Pacote contém arquivos repetidos ou reservados.";
constexpr char SPECIAL[] = "Pacote contém links, arquivos especiais ou compressão não suportada.";
constexpr char COLLIDE[] = "Pacote contém caminhos que colidem no Windows.";
constexpr char LIMITS[] = "O pacote excede os limites de descompactação.";
constexpr char SPACE[] = "O pacote excede o espaço máximo de instalação.";
constexpr char MISSING[] = "Pacote incompleto: bot ou cliente do servidor não encontrado.";
constexpr char EXPANDED[] = "Arquivo expandido excedeu o tamanho informado.";
constexpr char INCOMPLETE[] = "Arquivo incompleto no pacote.";
constexpr char CORRUPT[] = "Pacote ZIP inválido ou corrompido.";
// The hex digest that sha256_file must give for a zero-length file, whether stored or deflated.
constexpr char EMPTY_SHA256[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Deterministic filler for a given seed. It is mostly "lorem ipsum ", but on about one draw in
// five it adds a single byte from a second draw, which can take any of the 256 values. The result
// is cut to exactly size bytes, so it deflates only partly and contains non-text bytes.
std::string sample_text(std::size_t size, unsigned seed = 11) {
  std::mt19937 random(seed);
  std::string out;
  while (out.size() < size) {
    out += (random() % 5 == 0) ? std::string(1, static_cast<char>(random())) : "lorem ipsum ";
  }
  out.resize(size);
  return out;
}

// A file entry with explicit sizes and no data behind it: the vetting never reads data.
FixtureEntry declared(std::string name, std::uint64_t uncompressed, std::uint64_t compressed) {
  // Built as stored with empty content, then given method 8 and the explicit sizes. The sizes can
  // say whatever a row needs while no data backs them, so such an entry suits vetting only, never
  // extraction.
  FixtureEntry entry = stored(std::move(name), "");
  entry.method = 8;
  entry.uncompressed_size = uncompressed;
  entry.compressed_size = compressed;
  return entry;
}

// Takes the entry by value, applies the change to that copy and returns it, so a table row can
// adjust one field inline.
FixtureEntry with(FixtureEntry entry, const std::function<void(FixtureEntry&)>& change) {
  change(entry);
  return entry;
}

// Gives each archive and each destination a fresh numbered path inside one temporary folder.
// count_ is shared by both kinds, so no name repeats within a test.
class ArchiveTest : public ::testing::Test {
 protected:
  fs::path write(const FixtureArchive& archive) {
    const fs::path path = folder_ / ("p" + std::to_string(++count_) + ".zip");
    archive.write(path);
    return path;
  }

  // The vetting's sentence, or "" when the archive passes.
  std::string vet(const FixtureArchive& archive) {
    // The reader is opened with the MAX_FILES limit, the same one CountLimitIsTestedFirst probes.
    // _zip_entries throws LauncherError at the first rule broken, and only that sentence is
    // returned.
    ZipReader reader(write(archive), MAX_FILES);
    try {
      _zip_entries(reader);
      return "";
    } catch (const LauncherError& error) {
      return error.what();
    }
  }

  // A fresh empty destination.
  fs::path destination() {
    const fs::path path = folder_ / ("d" + std::to_string(++count_));
    fs::create_directory(path);
    return path;
  }

  // The extraction's sentence, or "" when it succeeds (its inventory then in `inventory`).
  std::string extract(const FixtureArchive& archive, const fs::path& target,
                      const Product& bot = product("bot.exe"), Inventory* inventory = nullptr) {
    // The inventory is moved out only when the caller asks for it; otherwise only success is
    // reported.
    try {
      Inventory result = _extract(write(archive), target, bot);
      if (inventory != nullptr) {
        *inventory = std::move(result);
      }
      return "";
    } catch (const LauncherError& error) {
      return error.what();
    }
  }

  // Lists every item below root as a relative path with '/' separators, adding a trailing '/' for
  // folders. The list is sorted, so results do not depend on the order the directory iterator
  // yields.
  static std::vector<std::string> listing(const fs::path& root) {
    std::vector<std::string> names;
    for (const auto& item : fs::recursive_directory_iterator(root)) {
      names.push_back(fs::relative(item.path(), root).generic_string() +
                      (item.is_directory() ? "/" : ""));
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  TempFolder folder_;
  int count_ = 0;
};

struct VetRow {
  std::string label;
  std::vector<FixtureEntry> entries;
  std::string expected;  // "" for a pass
};

// Builds a fresh archive from each row's entries and checks the sentence that the given vetting
// function returns; SCOPED_TRACE names the failing row.
void run_vetting_table(ArchiveTest& test, const std::vector<VetRow>& rows,
                       const std::function<std::string(const FixtureArchive&)>& vet) {
  for (const VetRow& row : rows) {
    SCOPED_TRACE(row.label);
    FixtureArchive archive;
    archive.entries = row.entries;
    EXPECT_EQ(vet(archive), row.expected);
  }
  (void)test;
}

TEST_F(ArchiveTest, EachRuleRefusesWithItsSentence) {
  // The sentence for a backslash depends on the platform: TRUNCATED on Windows and INVALID_PATH
  // elsewhere.
  const std::string backslash_outcome = platform::IS_WINDOWS ? TRUNCATED : INVALID_PATH;
  // Passing rows matter as much as refusals. The marker is reserved only at the root, and entries
  // with no type bits are accepted. A folder entry followed by its own file is fine. Each size row
  // marks a boundary: 500 bytes from 0 compressed passes and 501 fails, 3500 from 7 passes and
  // 3501 fails, and MAX_FILE_BYTES passes while one more fails. A huge compressed size, or a
  // compressed size on a folder, is never refused by itself.
  const std::vector<VetRow> rows = {
      {"no entries", {}, COUNT},
      {"plain package",
       {folder("bin/"), stored("bin/bot.exe", "MZ"), stored("readme.txt", "hi")},
       ""},
      // 1. Name integrity.
      {"NUL in a name", {stored(std::string("bot\0.exe", 8), "x")}, TRUNCATED},
      {"backslash in a name", {stored("bin\\bot.exe", "x")}, backslash_outcome},
      // 3. Path.
      {"absolute", {stored("/etc/passwd", "x")}, INVALID_PATH},
      {"drive", {stored("C:bot.exe", "x")}, INVALID_PATH},
      {"control character", {stored("a\tb", "x")}, INVALID_PATH},
      {"parent folder", {stored("../bot.exe", "x")}, NOT_WINDOWS},
      {"device name", {stored("bin/aux.txt", "x")}, NOT_WINDOWS},
      {"file name with a final slash twice", {folder("bin//")}, NOT_WINDOWS},
      {"trailing dot", {stored("bin./a", "x")}, NOT_WINDOWS},
      // 4. Reserved and repeated names.
      {"marker", {stored(".kestrun-install.json", "{}")}, REPEATED},
      {"marker in other case", {stored(".Kestrun-INSTALL.json", "{}")}, REPEATED},
      {"marker as a folder", {folder(".kestrun-install.json/")}, REPEATED},
      {"marker one folder deeper", {stored("sub/.kestrun-install.json", "{}")}, ""},
      {"repeat by case", {stored("Bin/a.dll", "1"), stored("bin/a.dll", "2")}, REPEATED},
      {"exact repeat", {stored("a.dll", "1"), stored("a.dll", "1")}, REPEATED},
      {"file and folder of one name", {stored("a", "1"), folder("a/")}, REPEATED},
      {"repeat by full case folding",
       {with(stored("straße.txt", "1"), [](FixtureEntry& e) { e.flags = 0x0800; }),
        stored("STRASSE.txt", "2")},
       REPEATED},
      // 5. Type, encryption and method.
      {"symbolic link", {stored("bot.exe", "target", testing::UNIX_LINK)}, SPECIAL},
      {"named pipe", {stored("fifo", "", 0010644u << 16)}, SPECIAL},
      {"folder typed as a file", {folder("d/", testing::UNIX_REGULAR)}, SPECIAL},
      {"file typed as a folder", {stored("f", "", testing::UNIX_FOLDER)}, SPECIAL},
      {"untyped file and folder", {folder("d/", 0), stored("d/f", "x", 0)}, ""},
      {"encrypted", {with(stored("f", "x"), [](FixtureEntry& e) { e.flags = 1; })}, SPECIAL},
      {"method 12", {with(stored("f", "x"), [](FixtureEntry& e) { e.method = 12; })}, SPECIAL},
      {"method 14", {with(stored("f", "x"), [](FixtureEntry& e) { e.method = 14; })}, SPECIAL},
      // 6. Windows collisions.
      {"folder spelled twice", {stored("Bin/a.dll", "1"), stored("bin/b.dll", "2")}, COLLIDE},
      {"file then file below it", {stored("a", "1"), stored("a/b", "2")}, COLLIDE},
      {"file below then the file", {stored("a/b", "1"), stored("a", "2")}, COLLIDE},
      {"folder entry then its file", {folder("a/"), stored("a/b", "2")}, ""},
      {"folder entry spelled otherwise", {folder("A/"), stored("a/b", "2")}, COLLIDE},
      {"deep prefix spelled otherwise",
       {stored("x/Y/z/1", "1"), stored("x/Y/z/2", "2"), stored("x/y/z/3", "3")},
       COLLIDE},
      // 7. Sizes.
      {"folder with content",
       {with(folder("d/"), [](FixtureEntry& e) { e.uncompressed_size = 1; })},
       LIMITS},
      {"500 bytes from nothing", {declared("f", 500, 0)}, ""},
      {"501 bytes from nothing", {declared("f", 501, 0)}, LIMITS},
      {"exactly 500 times", {declared("f", 500 * 7, 7)}, ""},
      {"one byte over 500 times", {declared("f", 500 * 7 + 1, 7)}, LIMITS},
      {"largest file", {declared("f", MAX_FILE_BYTES, MAX_FILE_BYTES / 400)}, ""},
      {"file over the largest", {declared("f", MAX_FILE_BYTES + 1, MAX_FILE_BYTES / 400)}, LIMITS},
      {"huge compressed size", {declared("f", 10, std::uint64_t{1} << 63)}, ""},
      {"folder with a compressed size",
       {with(folder("d/"), [](FixtureEntry& e) { e.compressed_size = 99; })},
       ""},
  };
  run_vetting_table(*this, rows, [this](const FixtureArchive& a) { return vet(a); });
}

// Vetting keeps every entry, folders included, in archive order. path() drops a folder's final
// slash ("Data/" becomes "Data"), name() keeps the raw name, and the entry's declared sizes remain
// reachable.
TEST_F(ArchiveTest, VettingReturnsEveryEntryInArchiveOrderWithItsPathAndKind) {
  FixtureArchive archive;
  archive.entries = {stored("zeta.txt", "z"), folder("Data/"), stored("Data/Deep/file.bin", "f"),
                     folder("Data/Deep/"), stored("bot.exe", "MZ")};
  ZipReader reader(write(archive), MAX_FILES);
  const VettedEntries vetted = _zip_entries(reader);
  std::vector<std::pair<std::string, bool>> seen;
  for (std::size_t i = 0; i < vetted.size(); ++i) {
    seen.emplace_back(vetted.path(i), vetted[i].is_folder());
  }
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{{"zeta.txt", false},
                                                             {"Data", true},
                                                             {"Data/Deep/file.bin", false},
                                                             {"Data/Deep", true},
                                                             {"bot.exe", false}}));
  EXPECT_EQ(vetted.name(1), "Data/");
  EXPECT_EQ(vetted[2].entry.uncompressed_size, 1u);
}

// The rules run entry by entry in archive order, and within one entry in their numbered order. The
// first faulty entry therefore decides even when a later entry breaks an earlier-numbered rule:
// the link x is refused before the parent path ../y is reached.
TEST_F(ArchiveTest, RulesApplyInTheirOrder) {
  const std::vector<VetRow> rows = {
      {"truncated before invalid", {stored(std::string("/a\0", 3), "x")}, TRUNCATED},
      {"invalid path before repeat",
       {stored("a", "1"), stored("a\\", "2")},
       platform::IS_WINDOWS ? TRUNCATED : INVALID_PATH},
      {"repeat before link", {stored("a", "1"), stored("A", "2", testing::UNIX_LINK)}, REPEATED},
      {"marker before method",
       {with(stored(".kestrun-install.json", "x"), [](FixtureEntry& e) { e.method = 99; })},
       REPEATED},
      {"link before collision",
       {stored("a/b", "1"), stored("A", "2", testing::UNIX_LINK)},
       SPECIAL},
      {"collision before sizes", {stored("a/b", "1"), declared("A/c", 10'000, 1)}, COLLIDE},
      {"sizes before total", {declared("a", MAX_FILE_BYTES + 1, MAX_FILE_BYTES)}, LIMITS},
      {"first faulty entry decides",
       {stored("ok", "1"), stored("x", "", testing::UNIX_LINK), stored("../y", "2")},
       SPECIAL},
  };
  run_vetting_table(*this, rows, [this](const FixtureArchive& a) { return vet(a); });
}

// compressed is MAX_FILE_BYTES / MAX_RATIO + 1, so each full-size part stays within the ratio.
// Four parts of MAX_FILE_BYTES pass and one more byte is refused with SPACE, which puts the total
// cap at exactly four times MAX_FILE_BYTES.
TEST_F(ArchiveTest, TotalExpandedSizeIsBounded) {
  const std::uint64_t compressed = MAX_FILE_BYTES / MAX_RATIO + 1;
  FixtureArchive exact;
  for (int i = 0; i < 4; ++i) {
    exact.entries.push_back(declared("part" + std::to_string(i), MAX_FILE_BYTES, compressed));
  }
  EXPECT_EQ(vet(exact), "");
  FixtureArchive over = exact;
  over.entries.push_back(declared("one-more", 1, 1));
  EXPECT_EQ(vet(over), SPACE);
  // The total is checked after each entry's own limits.
  FixtureArchive both = exact;
  // 1000 bytes from 1 breaks the entry's own limits as well as the total, and the entry's
  // sentence, LIMITS, is the one reported.
  both.entries.push_back(declared("both", 1000, 1));
  EXPECT_EQ(vet(both), LIMITS);
}

// Exactly MAX_FILES empty files pass, and one more is refused with COUNT.
TEST_F(ArchiveTest, CountLimitIsTestedFirst) {
  FixtureArchive most;
  for (std::uint64_t i = 0; i < MAX_FILES; ++i) {
    most.entries.push_back(stored("f" + std::to_string(i), ""));
  }
  EXPECT_EQ(vet(most), "");
  FixtureArchive one_more = most;
  one_more.entries.push_back(stored("f-last", ""));
  EXPECT_EQ(vet(one_more), COUNT);

  // Millions of entries declared: refused on the count before any record would be looked at,
  // even though the records are damaged and would be refused by every rule.
  FixtureArchive millions;
  // A ZIP64 end record declares five million entries while the archive holds a single one, a link
  // with a parent path. The declared count alone decides, for vetting and extraction alike.
  millions.zip64_end = true;
  millions.declared_count = 5'000'000;
  millions.entries = {stored("../x", "", testing::UNIX_LINK)};
  EXPECT_EQ(vet(millions), COUNT);
  EXPECT_EQ(extract(millions, destination()), COUNT);
}

// Every refusal here happens before anything is written. The cases are a bad last entry, a
// required executable found only in other case, only as a folder or not at all, and a
// UTF-8-flagged name that does not decode. Each must leave the destination empty.
TEST_F(ArchiveTest, RefusedArchiveLeavesDestinationUntouched) {
  struct Row {
    std::string label;
    std::vector<FixtureEntry> entries;
    Product bot;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"last entry refused",
       {folder("bin/"), stored("bin/bot.exe", "MZ"), stored("x", "", testing::UNIX_LINK)},
       product("bin/bot.exe"),
       SPECIAL},
      {"executable differs in case", {stored("bot.exe", "MZ")}, product("Bot.exe"), MISSING},
      {"executable only as a folder",
       {folder("bot.exe/"), stored("bot.exe/x", "1")},
       product("bot.exe"),
       MISSING},
      {"client missing",
       {stored("bot.exe", "MZ"), stored("game.exe", "MZ")},
       product("bot.exe", "client.exe"),
       MISSING},
      {"bot missing beside its client",
       {stored("client.exe", "MZ")},
       product("bot.exe", "client.exe"),
       MISSING},
      {"name undecodable",
       {with(stored("bot\xFF.exe", "MZ"), [](FixtureEntry& e) { e.flags = 0x0800; })},
       product("bot.exe"),
       CORRUPT},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    FixtureArchive archive;
    archive.entries = row.entries;
    const fs::path target = destination();
    EXPECT_EQ(extract(archive, target, row.bot), row.expected);
    EXPECT_TRUE(fs::is_empty(target));
  }
}

// Required executables must match an archive file path exactly, case included, with both one and
// two required paths tried. Bin/Bot.exe is found, but bin/Bot.exe and Client.exe are not.
TEST_F(ArchiveTest, RequiredExecutablesAreFileEntriesMatchedExactly) {
  FixtureArchive archive;
  archive.entries = {folder("Bin/"), stored("Bin/Bot.exe", "MZ bot"),
                     stored("client.exe", "MZ client")};
  EXPECT_EQ(extract(archive, destination(), product("Bin/Bot.exe")), "");
  EXPECT_EQ(extract(archive, destination(), product("Bin/Bot.exe", "client.exe")), "");
  EXPECT_EQ(extract(archive, destination(), product("bin/Bot.exe")), MISSING);
  EXPECT_EQ(extract(archive, destination(), product("Bin/Bot.exe", "Client.exe")), MISSING);
}

// The inventory holds only files, in archive order, each with its hex SHA-256. Folders are made on
// disk but not listed, whether the archive names them or a deeper path only implies them. The
// entries include multi-block sizes, empty stored and deflated files, and a marker that is allowed
// below the root.
TEST_F(ArchiveTest, InventoryListsFilesInArchiveOrderWithTheirDigests) {
  const std::string big = sample_text(3 * BLOCK_SIZE + 12345);
  FixtureArchive archive;
  archive.entries = {stored("zeta.txt", "last letter"),
                     folder("data/"),
                     deflated("data/big.bin", big),
                     stored("data/empty.txt", ""),
                     deflated("data/empty-deflated.txt", ""),
                     stored("bot.exe", "MZ"),
                     stored("alpha/deep/er/file.txt", "implicit folders"),
                     stored("sub/.kestrun-install.json", "{}"),
                     stored("big-stored.bin", big)};
  // Marks the last entry for ZIP64 fields in the fixture, so that form is unpacked too.
  archive.entries.back().zip64 = true;
  const fs::path target = destination();
  Inventory inventory;
  ASSERT_EQ(extract(archive, target, product("bot.exe"), &inventory), "");

  const Inventory expected = {
      {"zeta.txt", platform::sha256_hex("last letter")},
      {"data/big.bin", platform::sha256_hex(big)},
      {"data/empty.txt", EMPTY_SHA256},
      {"data/empty-deflated.txt", EMPTY_SHA256},
      {"bot.exe", platform::sha256_hex("MZ")},
      {"alpha/deep/er/file.txt", platform::sha256_hex("implicit folders")},
      {"sub/.kestrun-install.json", platform::sha256_hex("{}")},
      {"big-stored.bin", platform::sha256_hex(big)},
  };
  EXPECT_EQ(inventory, expected);
  // Digests are checked against the files on disk, not only against the inventory.
  for (const auto& [path, digest] : inventory) {
    EXPECT_EQ(platform::sha256_file(target / path), digest) << path;
  }
  EXPECT_EQ(fs::file_size(target / "data/empty.txt"), 0u);
  // alpha/deep/er/ appears although the archive never names it, because a folder is made for every
  // prefix of a file's path.
  EXPECT_EQ(listing(target),
            (std::vector<std::string>{
                "alpha/", "alpha/deep/", "alpha/deep/er/", "alpha/deep/er/file.txt",
                "big-stored.bin", "bot.exe", "data/", "data/big.bin", "data/empty-deflated.txt",
                "data/empty.txt", "sub/", "sub/.kestrun-install.json", "zeta.txt"}));
}

// 3000 entries are spread over 37 × 5 folder pairs, every third stored and the rest deflated. Each
// holds up to 8999 bytes seeded by its index, and the bot comes last. The inventory must match in
// both order and content.
TEST_F(ArchiveTest, ManySmallFilesAcrossFoldersKeepOrderAndContent) {
  FixtureArchive archive;
  Inventory expected;
  std::mt19937 random(5);
  for (int i = 0; i < 3000; ++i) {
    const std::string path = "f" + std::to_string(i % 37) + "/g" + std::to_string(i % 5) + "/file" +
                             std::to_string(i) + ".dat";
    const std::string content = sample_text(random() % 9000, static_cast<unsigned>(i));
    archive.entries.push_back(i % 3 == 0 ? stored(path, content) : deflated(path, content));
    expected.emplace_back(path, platform::sha256_hex(content));
  }
  archive.entries.push_back(stored("bot.exe", "MZ"));
  expected.emplace_back("bot.exe", platform::sha256_hex("MZ"));
  const fs::path target = destination();
  Inventory inventory;
  ASSERT_EQ(extract(archive, target, product("bot.exe"), &inventory), "");
  EXPECT_EQ(inventory, expected);
  // Copied into a vector only so that member 1234 can be reached by index for a spot check on
  // disk.
  const std::vector<Inventory::Member> members(expected.begin(), expected.end());
  EXPECT_EQ(platform::sha256_file(target / members[1234].first), members[1234].second);
}

// Sizes about the reads of local headers and data: pieces shorter than a read, as long as it,
// longer than it but read through it all the same, and long enough to bypass it.
TEST_F(ArchiveTest, EntriesOfEverySizeUnpackWhole) {
  FixtureArchive archive;
  Inventory expected;
  archive.entries.push_back(stored("bot.exe", "MZ"));
  expected.emplace_back("bot.exe", platform::sha256_hex("MZ"));
  // The sizes straddle 16 KiB and 64 KiB by one byte each way, plus larger ones up to just over
  // two blocks. Each size is written both stored and deflated, with the method and size in the
  // path.
  const std::size_t sizes[] = {
      0, 1, 16383, 16384, 16385, 40000, 65535, 65536, 65537, 300000, 2 * BLOCK_SIZE + 1};
  for (const std::size_t size : sizes) {
    for (const bool deflate : {false, true}) {
      const std::string path = (deflate ? "d/" : "s/") + std::to_string(size) + ".bin";
      const std::string content = sample_text(size, static_cast<unsigned>(size));
      archive.entries.push_back(deflate ? deflated(path, content) : stored(path, content));
      expected.emplace_back(path, platform::sha256_hex(content));
    }
  }
  const fs::path target = destination();
  Inventory inventory;
  ASSERT_EQ(extract(archive, target, product("bot.exe"), &inventory), "");
  EXPECT_EQ(inventory, expected);
  for (const auto& [path, digest] : expected) {
    EXPECT_EQ(platform::sha256_file(target / std::string(path)), digest) << path;
  }
}

// Archives long enough to be unpacked by several threads at once: whichever thread meets a
// fault first, the outcome and what stays in the destination are those of unpacking one entry
// after another.
TEST_F(ArchiveTest, ManyEntriesFailAsInArchiveOrder) {
  constexpr std::size_t ENTRIES = 640;
  // Entry 0 is the bot; entries 1 to 639 are small files and now and then a folder entry of
  // their own, so that later entries make folders that no earlier one needs.
  const auto path_of = [](std::size_t i) {
    // Spreads entries over folders m0 to m15 by i / 40 and over p0 to p2 by i % 3.
    return "m" + std::to_string(i / 40) + "/p" + std::to_string(i % 3) + "/f" + std::to_string(i) +
           ".dat";
  };
  const auto make = [&](std::size_t i) {
    if (i == 0) {
      return stored("bot.exe", "MZ");
    }
    // Indexes 40, 80 and so on become folder entries for the m folder whose files follow them;
    // index 0 is the bot instead.
    if (i % 40 == 0) {
      return folder("m" + std::to_string(i / 40) + "/");
    }
    // Deflated files of 300 to 799 bytes, each with content seeded by its index.
    return deflated(path_of(i), sample_text(300 + i % 500, static_cast<unsigned>(i)));
  };
  // A wrong CRC-32 is known only after the data has been written, so the failing file stays on
  // disk.
  const auto damaged_data = [](FixtureEntry& e) { e.crc = 1; };
  // A local header naming another file is refused before the file is created.
  const auto other_local_name = [](FixtureEntry& e) { e.local_name = "other.dat"; };
  // Declaring one byte fewer than the content makes the entry too long when its last byte arrives,
  // and its partial file stays.
  const auto too_long = [](FixtureEntry& e) { e.uncompressed_size = e.content.size() - 1; };
  struct Fault {
    std::size_t index;
    std::function<void(FixtureEntry&)> change;
  };
  struct Row {
    std::string label;
    std::vector<Fault> faults;
    std::string expected;
    bool failed_file_stays;  // the failing entry had created its file
  };
  const std::vector<Row> rows = {
      {"damaged data in the middle", {{301, damaged_data}}, CORRUPT, true},
      {"a local header naming another file", {{301, other_local_name}}, CORRUPT, false},
      {"an early slow fault before a later quick one",
       {{5, too_long}, {45, other_local_name}},
       EXPANDED,
       true},
      {"two faults in one stretch", {{77, damaged_data}, {78, too_long}}, CORRUPT, true},
      {"the last entry", {{ENTRIES - 1, too_long}}, EXPANDED, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    FixtureArchive archive;
    for (std::size_t i = 0; i < ENTRIES; ++i) {
      archive.entries.push_back(make(i));
    }
    // The early slow fault: a large entry whose excess shows only at its end.
    for (const Fault& fault : row.faults) {
      // Entry 5 becomes a six-block deflated file, so its excess appears late, while entry 45's
      // local-name fault would show at once. EXPANDED shows that entry 5 still wins.
      if (fault.index == 5) {
        archive.entries[5] = deflated(path_of(5), sample_text(6 * BLOCK_SIZE, 5));
      }
      fault.change(archive.entries[fault.index]);
    }
    // Each row lists its earliest fault first, and that index fixes what must be on disk. That
    // means every folder prefix and file of the entries before it, plus the failing file when it
    // gets created.
    const std::size_t failed = row.faults.front().index;

    std::vector<std::string> expected;
    // Pushes each prefix up to and including a '/', then the path itself for a file. A folder name
    // already ends in '/', so its own prefix covers it.
    const auto add = [&expected](std::string path, bool is_folder) {
      std::size_t slash = 0;
      while ((slash = path.find('/', slash)) != std::string::npos) {
        expected.push_back(path.substr(0, ++slash));
      }
      if (!is_folder) {
        expected.push_back(path);
      }
    };
    for (std::size_t i = 0; i < failed; ++i) {
      add(archive.entries[i].name, archive.entries[i].name.ends_with('/'));
    }
    if (row.failed_file_stays) {
      add(archive.entries[failed].name, false);
    }
    std::sort(expected.begin(), expected.end());
    // Entries share folders, so the sorted list is deduplicated to match listing's one line per
    // item.
    expected.erase(std::unique(expected.begin(), expected.end()), expected.end());

    const fs::path target = destination();
    EXPECT_EQ(extract(archive, target), row.expected);
    EXPECT_EQ(listing(target), expected);
    // The entry just before the failing one must be complete, not merely present.
    EXPECT_EQ(testing::read_bytes(target / path_of(failed - 1)),
              archive.entries[failed - 1].content);
  }
}

// Flag bit 11 (0x0800) decides the decoding. Without it the same bytes are read as CP437 and name
// a different file than when read as UTF-8 with it. Both files land side by side, each with its
// own content.
TEST_F(ArchiveTest, NamesDecodeByFlagBit11WhenUnpacked) {
  const std::string bytes = "caf\xC3\xA9.txt";
  FixtureArchive archive;
  archive.entries = {stored(bytes, "cp437"),
                     with(stored(bytes, "utf-8"), [](FixtureEntry& e) { e.flags = 0x0800; }),
                     stored("bot.exe", "MZ")};
  Inventory inventory;
  const fs::path target = destination();
  ASSERT_EQ(extract(archive, target, product("bot.exe"), &inventory), "");
  ASSERT_EQ(inventory.size(), 3u);
  // The inventory is walked with its iterator, whose path() gives the decoded name.
  auto member = inventory.begin();
  EXPECT_EQ(member.path(), "caf\u251C\u2310.txt");
  ++member;
  EXPECT_EQ(member.path(), "caf\u00E9.txt");
  EXPECT_EQ(testing::read_bytes(target / fs::path(u8"caf\u00E9.txt")), "utf-8");
  EXPECT_EQ(testing::read_bytes(target / fs::path(u8"caf\u251C\u2310.txt")), "cp437");

  // With bit 11 set, a lone E9 byte is not UTF-8. The name is refused as CORRUPT and nothing is
  // written, not even the bot.exe that comes before it.
  FixtureArchive invalid;
  invalid.entries = {stored("bot.exe", "MZ"),
                     with(stored("caf\xE9.txt", "x"), [](FixtureEntry& e) { e.flags = 0x0800; })};
  const fs::path untouched = destination();
  EXPECT_EQ(extract(invalid, untouched), CORRUPT);
  EXPECT_TRUE(fs::is_empty(untouched));
}

// The declared size binds while data are copied. Output beyond it is EXPANDED even when the CRC-32
// matches the declared prefix, and output short of it is INCOMPLETE. Short output with a wrong
// CRC-32 is CORRUPT. In every row the bot stays, data.bin exists no larger than declared, and the
// entry after it is never reached.
TEST_F(ArchiveTest, DeclaredSizeIsEnforcedWhileCopying) {
  const std::string content = sample_text(3000);
  struct Row {
    std::string label;
    FixtureEntry entry;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"deflated yields more",
       with(deflated("data.bin", content), [](FixtureEntry& e) { e.uncompressed_size = 1000; }),
       EXPANDED},
      {"deflated yields more, CRC-32 of the declared part",
       with(deflated("data.bin", content),
            [&](FixtureEntry& e) {
              e.uncompressed_size = 1000;
              // The CRC-32 of the first 1000 bytes, so only the size check can catch the excess.
              e.crc = testing::crc_of(content.substr(0, 1000));
            }),
       EXPANDED},
      {"stored yields more",
       with(stored("data.bin", content), [](FixtureEntry& e) { e.uncompressed_size = 2999; }),
       EXPANDED},
      {"multi-block entry yields more",
       with(deflated("data.bin", sample_text(2 * BLOCK_SIZE + 7)),
            [](FixtureEntry& e) { e.uncompressed_size = BLOCK_SIZE + 1; }),
       EXPANDED},
      {"deflated yields less",
       with(deflated("data.bin", content), [](FixtureEntry& e) { e.uncompressed_size = 3001; }),
       INCOMPLETE},
      {"stored yields less",
       with(stored("data.bin", content), [](FixtureEntry& e) { e.uncompressed_size = 5000; }),
       INCOMPLETE},
      {"yields less with a wrong CRC-32",
       with(deflated("data.bin", content),
            [](FixtureEntry& e) {
              e.uncompressed_size = 3001;
              e.crc = 12345;
            }),
       CORRUPT},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    FixtureArchive archive;
    archive.entries = {stored("bot.exe", "MZ"), row.entry, stored("after.txt", "never")};
    const fs::path target = destination();
    EXPECT_EQ(extract(archive, target), row.expected);
    EXPECT_EQ(testing::read_bytes(target / "bot.exe"), "MZ");
    ASSERT_TRUE(fs::exists(target / "data.bin"));
    // The row entry's declared size, which the partial file must not exceed.
    const std::uint64_t declared_size = row.entry.uncompressed();
    EXPECT_LE(fs::file_size(target / "data.bin"), declared_size);
    EXPECT_FALSE(fs::exists(target / "after.txt"));
  }
}

// Each kind of damage in the third entry gives CORRUPT, while the bot written before it stays
// whole.
TEST_F(ArchiveTest, DamagedEntriesFailAsCorruptAndKeepEarlierFiles) {
  const std::string content = sample_text(200000);
  struct Row {
    std::string label;
    FixtureEntry entry;
  };
  const std::vector<Row> rows = {
      {"CRC-32 mismatch", with(deflated("data.bin", content), [](FixtureEntry& e) { e.crc = 1; })},
      {"stored CRC-32 mismatch",
       with(stored("data.bin", content), [](FixtureEntry& e) { e.crc = 1; })},
      {"damaged deflate data", with(deflated("data.bin", content),
                                    [](FixtureEntry& e) {
                                      e.data[0] =
                                          static_cast<char>(0xFF);  // a block of the reserved type
                                    })},
      {"deflate data cut short", with(deflated("data.bin", content),
                                      [](FixtureEntry& e) { e.data.resize(e.data.size() - 20); })},
      {"local name differs",
       with(deflated("data.bin", content), [](FixtureEntry& e) { e.local_name = "Data.bin"; })},
      // Twenty sound bytes, then a match before the stream's start: one byte over the sound
      // data is declared, so only bytes that are not in the stream could make it too long.
      {"match before the stream's start", with(deflated("data.bin", ""),
                                               [](FixtureEntry& e) {
                                                 e.data = testing::FixedHuffmanStream()
                                                              .literals("abcdefghijklmnopqrst")
                                                              .match(3, 64)
                                                              .literals(std::string(40, 'z'))
                                                              .finish();
                                                 // 21 is the 20 literals plus one. A match, once
                                                 // accepted, adds at least three bytes, pushing past
                                                 // 21 and giving EXPANDED, so CORRUPT shows the match
                                                 // is refused first.
                                                 e.uncompressed_size = 21;
                                               })},
      // The same with a distance symbol that no stream may use in place of the match.
      {"unused distance symbol", with(deflated("data.bin", ""),
                                      [](FixtureEntry& e) {
                                        e.data = testing::FixedHuffmanStream()
                                                     .literals("abcdefghijklmnopqrst")
                                                     .unused_distance_symbol(31)
                                                     .literals(std::string(40, 'z'))
                                                     .finish();
                                        // The same 21-byte bound: had symbol 31 been accepted as a
                                        // distance, the output would pass 21 and give EXPANDED
                                        // instead of CORRUPT.
                                        e.uncompressed_size = 21;
                                      })},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    FixtureArchive archive;
    archive.entries = {folder("early/"), stored("early/bot.exe", "MZ"), row.entry};
    const fs::path target = destination();
    EXPECT_EQ(extract(archive, target, product("early/bot.exe")), CORRUPT);
    EXPECT_EQ(testing::read_bytes(target / "early/bot.exe"), "MZ");
  }
}

// A failure to create a folder or a file is reported as CORRUPT, and it comes ahead of a later
// entry's fault in archive order.
TEST_F(ArchiveTest, FileSystemFailuresAreCorruptAndComeInArchiveOrder) {
  const std::string content = sample_text(5000);
  FixtureArchive archive;
  archive.entries = {
      stored("bot.exe", "MZ"), stored("taken/inner.txt", "blocked"),
      with(deflated("late.bin", content), [](FixtureEntry& e) { e.uncompressed_size = 10; })};

  // A file where the archive needs a folder: the folder cannot be made. The later entry's
  // size fault comes after it in archive order and must not win.
  const fs::path blocked = destination();
  testing::write_bytes(blocked / "taken", "in the way");
  EXPECT_EQ(extract(archive, blocked), CORRUPT);
  // late.bin comes after the blocked entry and must never be created.
  EXPECT_FALSE(fs::exists(blocked / "late.bin"));

  // Exclusive creation: an existing file is never overwritten.
  const fs::path existing = destination();
  // Creation is exclusive, so an existing bot.exe gives CORRUPT and keeps its old content.
  testing::write_bytes(existing / "bot.exe", "old");
  EXPECT_EQ(extract(archive, existing), CORRUPT);
  EXPECT_EQ(testing::read_bytes(existing / "bot.exe"), "old");

  // Without the obstacle the size fault is what remains.
  EXPECT_EQ(extract(archive, destination()), EXPANDED);

  // Not an archive at all, or no file.
  const fs::path junk = folder_ / "junk.zip";
  testing::write_bytes(junk, "PK but not really");
  // The inner try checks the sentence and rethrows, so EXPECT_THROW also confirms the type. A file
  // that is not a ZIP and a path with no file behind it both give CORRUPT.
  EXPECT_THROW(
      {
        try {
          _extract(junk, destination(), product("bot.exe"));
        } catch (const LauncherError& error) {
          EXPECT_STREQ(error.what(), CORRUPT);
          throw;
        }
      },
      LauncherError);
  EXPECT_THROW(
      {
        try {
          _extract(folder_ / "absent.zip", destination(), product("bot.exe"));
        } catch (const LauncherError& error) {
          EXPECT_STREQ(error.what(), CORRUPT);
          throw;
        }
      },
      LauncherError);
}

// A failing digest engine while unpacking, in a small file (the worker hashes it) and in a large
// one (a helper writes and hashes it beside the inflating): its error is neither a
// LauncherError nor translated into the archive's sentence, so the window shows its generic
// sentence.
TEST_F(ArchiveTest, AFailingDigestEngineWhileUnpackingPassesUntranslated) {
#if KESTRUN_DEV_SEAMS
  // Only development builds have the seam. The two rows cover a small stored bot and a deflated
  // bot of two blocks.
  const struct {
    const char* name;
    FixtureEntry entry;
  } rows[] = {
      {"a small file", stored("bot.exe", "MZ")},
      {"a large file", deflated("bot.exe", sample_text(2 * BLOCK_SIZE))},
  };
  // The flag stays true, so every digest taken through the seam fails.
  const std::atomic<bool> failing{true};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FixtureArchive archive;
    archive.entries = {row.entry};
    try {
      // Reaching the next line means nothing was thrown. The catch takes only DigestError, so a
      // LauncherError would escape it and fail the test.
      _extract(write(archive), destination(), product("bot.exe"), platform::DigestSeam(failing));
      ADD_FAILURE() << "no failure";
    } catch (const platform::DigestError& error) {
      EXPECT_EQ(error.what(), platform::INJECTED_DIGEST_FAILURE);
    }
  }
#else
  // Builds without the seam report the test as skipped rather than passed.
  GTEST_SKIP() << "the digest seam exists in development builds only";
#endif
}

}  // namespace
}  // namespace kestrun_unified::install
