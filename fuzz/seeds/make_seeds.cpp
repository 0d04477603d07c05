// Writes the seed corpus of every fuzz target: valid archives, documents, addresses and header
// sets, and the crafted hostile forms that the tests build, one file per input under
// OUTPUT/<target>/. The folder is emptied first, so the seeds are always exactly these.
//
// Usage: kestrun-fuzz-seeds OUTPUT
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "kestrun_unified/common/config.h"
#include "kestrun_unified/settings/base64.h"
#include "tests/kestrun_unified/install/zip_fixture.h"

namespace {

namespace fs = std::filesystem;
using kestrun_unified::install::testing::deflated;
using kestrun_unified::install::testing::FixtureArchive;
using kestrun_unified::install::testing::FixtureEntry;
using kestrun_unified::install::testing::folder;
using kestrun_unified::install::testing::stored;
namespace testing = kestrun_unified::install::testing;

// HOST is held as a std::string so that ORIGIN and the seeds below can be built by concatenation;
// ORIGIN is the https address of that host with no port or path.
const std::string HOST(kestrun_unified::SERVICE_HOST);
const std::string ORIGIN = "https://" + HOST;

// Writes one target's seeds into its own folder, naming each file by a per-object counter, so
// every Corpus built in main numbers its files from seed-001.
class Corpus {
 public:
  // main has already removed the output root, so this folder starts empty and holds only what this
  // object adds.
  Corpus(fs::path root, std::string target) : folder_(std::move(root) / std::move(target)) {
    fs::create_directories(folder_);
  }
  void add(std::string_view bytes) {
    char name[32];
    // %03d pads to three digits, so names sort in the order the seeds were added as long as there
    // are at most 999 of them.
    std::snprintf(name, sizeof name, "seed-%03d", ++count_);
    // Binary mode and an explicit length keep every byte as given, including embedded NULs and
    // bytes that are not valid UTF-8.
    std::ofstream out(folder_ / name, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A failed write throws, and main does not catch it, so a partial corpus ends the run with an
    // error instead of passing silently.
    if (!out) {
      throw std::runtime_error("cannot write " + (folder_ / name).string());
    }
  }

 private:
  fs::path folder_;
  int count_ = 0;
};

// An input for a target that reads it with FuzzedDataProvider: strings from the front (a
// backslash doubled, a lone backslash ending the string), numbers and choices from the back,
// the first one taken being the last byte.
class ProviderInput {
 public:
  // Each backslash is doubled and the string ends with backslash-x, a lone backslash before
  // another character; so "a\b" becomes a, two backslashes, b, backslash, x, which reads back as
  // "a\b".
  ProviderInput& text(std::string_view value) {
    for (const char c : value) {
      front_ += c;
      if (c == '\\') {
        front_ += '\\';
      }
    }
    front_ += "\\x";
    return *this;
  }
  // A choice from a range of at most 256 values, or a bool (1 or 0).
  ProviderInput& byte(std::uint8_t value) {
    back_.push_back(static_cast<char>(value));
    return *this;
  }
  // A value from a range that needs `bytes` bytes, most significant byte taken first.
  ProviderInput& number(std::uint64_t value, int bytes) {
    // Pushes the most significant byte first; for example number(4095, 4) pushes 00 00 0F FF.
    for (int i = bytes - 1; i >= 0; --i) {
      back_.push_back(static_cast<char>(value >> (8 * i) & 0xFF));
    }
    return *this;
  }
  // back_ is reversed so that the first value pushed ends up as the last byte of the input; with
  // number(4095, 4) then byte(1), the tail is 01 FF 0F 00 00, and the final 00, the high byte, is
  // read first.
  std::string bytes() const { return front_ + std::string(back_.rbegin(), back_.rend()); }

 private:
  std::string front_;
  std::string back_;
};

// Returns a copy with the general-purpose flags replaced; below it sets bit 11 (the UTF-8 name
// flag) and bit 0 (the encryption flag).
FixtureEntry with_flags(FixtureEntry entry, std::uint16_t flags) {
  entry.flags = flags;
  return entry;
}

// Each call to add builds an archive with default settings from the given entries only; the blocks
// below set archive fields directly and call corpus.add themselves.
void zip_seeds(Corpus corpus) {
  const auto add = [&corpus](std::vector<FixtureEntry> entries) {
    FixtureArchive archive;
    archive.entries = std::move(entries);
    corpus.add(archive.bytes());
  };
  const std::string text = "alpha bravo charlie delta echo foxtrot golf hotel india juliett\n";
  // A plain valid archive: a folder, a stored file, a deflated file and an empty file.
  add({folder("bin/"), stored("bin/bot.exe", "MZ bot"), deflated("readme.txt", text + text),
       stored("empty.txt", "")});
  add({deflated("bot.exe", std::string(2000, 'A')),
       deflated("data/x.bin", text, testing::UNIX_REGULAR), folder("data/", testing::UNIX_FOLDER)});
  // One name is marked as UTF-8 by its flag; the other has high bytes and no flag.
  add({with_flags(stored("straße/ação.txt", "utf-8"), 0x0800),
       stored("\x80\x81\xE9.txt", "cp437")});
  {
    // The ZIP64 seed also has a comment that holds the end-of-central-directory signature bytes
    // and a stub before the first header, so the real end record and the start of the archive have
    // to be found past both.
    FixtureEntry entry = deflated("big/zip64.bin", text);
    entry.zip64 = true;
    FixtureArchive archive;
    archive.entries = {entry, stored("b.txt", "b")};
    archive.zip64_end = true;
    archive.comment = "PK\x05\x06 in a comment";
    archive.prefix = "self-extractor stub";
    corpus.add(archive.bytes());
  }
  // Hostile forms, each refused by one rule of the reader or the vetting.
  add({stored(std::string("bot\0.exe", 8), "x")});
  // Paths with a backslash or a parent step; each seed from here on is meant to be refused by one
  // rule.
  add({stored("bin\\bot.exe", "x"), stored("../up.txt", "x")});
  // An absolute path, and a drive-relative path that has a colon.
  add({stored("/etc/passwd", "x"), stored("C:bot.exe", "x")});
  // A reserved device name in a folder, and a component ending in a dot.
  add({stored("bin/aux.txt", "x"), stored("bin./a", "x")});
  add({stored(".Kestrun-INSTALL.json", "{}")});
  // Two names that differ only in case, which fold to the same path.
  add({stored("Bin/a.dll", "1"), stored("bin/a.dll", "2")});
  // The folder is spelled Bin in one entry and bin in the other, so the two paths collide only
  // where case is ignored.
  add({stored("Bin/a.dll", "1"), stored("bin/b.dll", "2")});
  // "a" is both a file and the folder of "a/b".
  add({stored("a", "1"), stored("a/b", "2")});
  // The high 16 bits of the external attributes carry the Unix mode; 0010644 has the FIFO file
  // type with rw-r--r-- permissions.
  add({stored("link", "target", testing::UNIX_LINK), stored("fifo", "", 0010644u << 16)});
  add({with_flags(stored("secret", "x"), 1)});
  {
    FixtureEntry entry = stored("f", "x");
    // Method 12 is neither stored (0) nor deflated (8).
    entry.method = 12;
    add({entry});
  }
  {
    FixtureEntry entry = folder("d/");
    // A folder that declares one byte of content.
    entry.uncompressed_size = 1;
    add({entry});
  }
  {
    // 200000 zero bytes deflate to a tiny stream, which gives a very high expansion ratio; the
    // second seed claims 501 bytes from 1 compressed byte.
    FixtureEntry bomb = deflated("bomb.bin", std::string(200000, '\0'));
    add({bomb});
    bomb.uncompressed_size = 501;
    bomb.compressed_size = 1;
    add({bomb});
  }
  {
    FixtureEntry crc = stored("crc.txt", "content");
    // A stored entry whose recorded CRC does not match its bytes, and an entry whose local header
    // name differs from its central one.
    crc.crc = 0x12345678;
    FixtureEntry local = stored("name.txt", "content");
    local.local_name = "other.txt";
    add({crc, local});
  }
  {
    FixtureEntry longer = deflated("longer.txt", text);
    // The longer entry inflates to 3 bytes more than it declares; the shorter entry declares 9
    // bytes but holds only 5.
    longer.uncompressed_size = text.size() - 3;
    FixtureEntry shorter = stored("shorter.txt", "short");
    shorter.uncompressed_size = 9;
    add({longer});
    add({shorter});
  }
  {
    FixtureEntry cut = deflated("cut.txt", text + text);
    // Half of a deflate stream, then a complete stream followed by four bytes of junk.
    cut.data.resize(cut.data.size() / 2);
    FixtureEntry trailing = deflated("trailing.txt", text);
    trailing.data += "junk";
    add({cut});
    add({trailing});
  }
  {
    FixtureArchive lying;
    lying.entries = {stored("a.txt", "a")};
    // The end record declares 3 entries for a directory that holds 1; the next seed has no entries
    // at all.
    lying.declared_count = 3;
    corpus.add(lying.bytes());
    FixtureArchive empty;
    corpus.add(empty.bytes());
  }
}

void json_seeds(Corpus corpus) {
  for (const char* document : {
           "{}",
           "[]",
           "null",
           "true",
           "0",
           "-0",
           "\"\"",
           R"({"email": "demo@kestrun.example", "server": "corvane", "remember": false})",
           R"({"a": [1, -2, 3.5, 1e10, 1E-7, 12345678901234567890, -9223372036854775808]})",
           R"([NaN, Infinity, -Infinity, 1.7976931348623157e308, 1.8e308, 5e-324, 1e-400])",
           R"(["\u0000\u001f\"\\\/\b\f\n\r\t", "\ud83d\ude00", "ação", "\u00e7", "\u2028"])",
           R"({"k": 1, "k": 2, "K": {"nested": [[[[{}]]]]}})",
           " \t\r\n{ \"spaced\" : [ 1 , 2 ] } \n",
       }) {
    corpus.add(document);
  }
  // 256 nested empty arrays, then 100 nested objects, to test how deep nesting is handled.
  corpus.add(std::string(256, '[') + std::string(256, ']'));
  std::string nested;
  for (int i = 0; i < 100; ++i) {
    nested += "{\"a\":";
  }
  corpus.add(nested + "1" + std::string(100, '}'));
}

// One product object whose name, page, manifest and executable are all derived from id; extra is
// spliced in raw after a comma.
std::string catalog_row(const std::string& id, bool enabled, const std::string& extra = "") {
  return "{\"id\": \"" + id + "\", \"name\": \" Servidor " + id +
         " \", \"description\": \"Bot do servidor.\", \"page_url\": \"" + ORIGIN + "/servidores/" +
         id + "\", \"manifest_url\": \"" + ORIGIN + "/servidores/" + id +
         "/manifest.json\", \"executable\": \"bin/" + id +
         ".exe\", \"enabled\": " + (enabled ? "true" : "false") +
         (extra.empty() ? "" : ", " + extra) + "}";
}

void catalog_seeds(Corpus corpus) {
  // Wraps rows in a schema-1 catalog; extra adds top-level members after products.
  const auto catalog = [](const std::string& rows, const std::string& extra = "") {
    return "{\"schema\": 1, \"products\": [" + rows + "]" + (extra.empty() ? "" : ", " + extra) +
           "}";
  };
  corpus.add(catalog(catalog_row("corvane", true) + ", " + catalog_row("duskmoor", true)));
  corpus.add(catalog(catalog_row("corvane", false) + ", " +
                     catalog_row("duskmoor", true, "\"client_executable\": \"client/Dusk.exe\"")));
  corpus.add(catalog(catalog_row("a", true, "\"client_executable\": null, \"x\": {\"k\": [1, 2]}"),
                     "\"note\": \"https://" + HOST + "/about\""));
  // Each of these seeds breaks one thing: an unknown member, a repeated id, the id "nul", a
  // product that is never enabled, and a schema given as 1.0.
  corpus.add(catalog(catalog_row("a", true, "\"Command\": \"calc\"")));
  corpus.add(catalog(catalog_row("a", true) + ", " + catalog_row("a", false)));
  corpus.add(catalog(catalog_row("nul", true)));
  corpus.add(catalog(catalog_row("s", false)));
  corpus.add("{\"schema\": 1.0, \"products\": []}");
  std::string fifty;
  for (int i = 0; i < 50; ++i) {
    // Fifty rows, enabled for even i and disabled for odd i.
    fifty += (i > 0 ? ", " : "") + catalog_row("s" + std::to_string(i), i % 2 == 0);
  }
  corpus.add(catalog(fifty));
}

void manifest_seeds(Corpus corpus) {
  const std::string sha = "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08";
  const std::string download = "\"download\": \"" + ORIGIN + "/pacotes/corvane-1.2.0.zip\"";
  corpus.add("{\"version\": \"1.2.0\", \"sha256\": \"" + sha + "\", \"size\": 4096, " + download +
             "}");
  // These use size_bytes instead of size, both keys with different number forms, and a null size
  // with ".zip" only in the query.
  corpus.add("{\"version\": \"2024.05-beta_1\", \"sha256\": \"" + sha +
             "\", \"size_bytes\": 536870912, " + download + ", \"notes\": {\"pt\": [\"a\", 1]}}");
  corpus.add("{\"version\": \"1\", \"sha256\": \"" + sha +
             "\", \"size\": 100, \"size_bytes\": 100.0, " + download + "}");
  corpus.add("{\"version\": \"1\", \"sha256\": \"" + sha +
             "\", \"size\": null, \"size_bytes\": 5, \"download\": \"" + ORIGIN +
             "/p.zip?x=.zip\", \"ENV\": 1}");
}

void url_seeds(Corpus corpus) {
  // Variants of the origin: port spellings, user info, other schemes, bracketed hosts,
  // backslashes, spaces, percent-encoded dots, scheme-relative and single-slash forms, and a very
  // long path.
  for (const std::string& url : std::vector<std::string>{
           ORIGIN + "/kestrun-servers.json",
           ORIGIN + "/servidores/corvane/manifest.json?v=2",
           ORIGIN + ":443/pacotes/a.ZIP",
           std::string("HTTPS://KESTRUN.EXAMPLE/x#"),
           ORIGIN + ":0443/x",
           ORIGIN + ":/x",
           ORIGIN,
           "https://user@" + HOST + "/x",
           "https://:@" + HOST + "/x",
           "http://" + HOST + "/x",
           ORIGIN + ".:443/x",
           ORIGIN + ":8443/x",
           ORIGIN + "/x#frag",
           "https://[::1]/x",
           "https://[" + HOST + "/x",
           ORIGIN + "/a\\b",
           ORIGIN + "/a b",
           "https://other.example/" + HOST,
           "https://" + HOST + "@other.example/",
           ORIGIN + "/%2e%2e/x.json",
           "//" + HOST + "/x",
           "https:/" + HOST + "/x",
           ORIGIN + "/x.json/",
           ORIGIN + "/" + std::string(2030, 'a'),
       }) {
    corpus.add(url);
  }
}

void base64_seeds(Corpus corpus) {
  // Valid encodings of 0 to 3 bytes cover each padding case; the last one has NUL and high bytes.
  for (const std::string& bytes : {std::string(), std::string("f"), std::string("fo"),
                                   std::string("foo"), std::string("\x00\xFF\x10\x80", 4)}) {
    corpus.add(kestrun_unified::settings::base64_encode(bytes));
  }
  // Malformed inputs: short or wrong padding, a newline, an inner space, two padded blocks joined,
  // padding only, and URL-safe letters.
  for (const char* text : {"Zg=", "Zh==", "Zg==\n", "Z g==", "Zg==Zg==", "====", "Zm9v-_8="}) {
    corpus.add(text);
  }
}

void content_length_seeds(Corpus corpus) {
  // published size (4 bytes), header count, then per header: name choice, digits or not, value.
  corpus.add(ProviderInput().number(4095, 4).byte(1).byte(0).byte(1).text("").bytes());
  corpus.add(ProviderInput()
                 .number(99, 4)
                 .byte(2)
                 .byte(1)
                 .byte(0)
                 .text("100")
                 .byte(2)
                 .byte(0)
                 .text("100")
                 .bytes());
  // The value "+1" has a sign.
  corpus.add(ProviderInput().number(0, 4).byte(1).byte(2).byte(0).text("+1").bytes());
  // Leading zeros around 512 against a published size of 511.
  corpus.add(ProviderInput()
                 .number(511, 4)
                 .byte(1)
                 .byte(0)
                 .byte(0)
                 .text("0000000000000000000000512")
                 .bytes());
  // Zero headers.
  corpus.add(ProviderInput().number(0, 4).byte(0).bytes());
}

void redirect_seeds(Corpus corpus) {
  // base choice, header count, per header: name choice and value; then the chain: method,
  // start address, and per redirect: a listed status or not, the status, a fresh Location.
  for (const char* location :
       {"/b/c.json", "../d.json?x=1", "//other.example/x", "https://kestrun.example/ok.json",
        "http://kestrun.example/", " next.json ", "?q", "#frag", "https:/..//kestrun.example/x"}) {
    ProviderInput input;
    input.byte(1).byte(1).byte(0).text(location);
    input.byte(0).byte(1);
    // Twelve hops with five statuses in turn; hop % 6 makes later paths repeat earlier ones.
    for (int hop = 0; hop < 12; ++hop) {
      input.byte(1).byte(static_cast<std::uint8_t>(hop % 5));
      if (hop > 0) {
        input.byte(0);  // a fresh Location rather than an earlier one
      }
      input.text("/hop" + std::to_string(hop % 6));
    }
    corpus.add(input.bytes());
  }
  // A longer base address, with a dot-segment path in the chain.
  corpus.add(ProviderInput()
                 .byte(5)
                 .text(ORIGIN + "/base/")
                 .byte(2)
                 .byte(4)
                 .text("x")
                 .byte(0)
                 .text("a/../b")
                 .bytes());
}

// Proxy lists with mixed separators, per-scheme assignments, scheme prefixes, PROXY/DIRECT
// directives, empty items and bracketed IPv6 hosts.
void proxy_list_seeds(Corpus corpus) {
  for (const char* list :
       {"proxy.corp:8080", "a:1;b:2 c:3\t d:4", "http=h:80;https=s:443;ftp=f:21;socks=k:1080",
        "http://a:1/;HTTP://b:2", "socks://k:1080;https://t:443", "PROXY a:1; PROXY b:2; DIRECT",
        "PROXY a:1;DIRECT", "SOCKS k:1080; HTTPS t:443; PROXY a:1", "DIRECT", ";; a:1 ;;",
        "PROXY ; proxy", "https=http://x", "[::1]:3128;PROXY [fe80::1]:8080"}) {
    corpus.add(list);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Exit status 2 when the output folder is missing or more arguments are given.
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT\n", argv[0]);
    return 2;
  }
  const fs::path root = argv[1];
  // Everything under OUTPUT is deleted first, so folders and seeds from earlier runs never remain.
  fs::remove_all(root);
  zip_seeds(Corpus(root, "zip"));
  json_seeds(Corpus(root, "json"));
  catalog_seeds(Corpus(root, "catalog"));
  manifest_seeds(Corpus(root, "manifest"));
  url_seeds(Corpus(root, "url"));
  base64_seeds(Corpus(root, "base64"));
  content_length_seeds(Corpus(root, "content_length"));
  redirect_seeds(Corpus(root, "redirect"));
  proxy_list_seeds(Corpus(root, "proxy_list"));
  return 0;
}
