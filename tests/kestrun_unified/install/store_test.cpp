/*
 * Tests ensure_installed and the store's helpers (_validate_install, _inventory, _install_lock,
 * _remove_generated) against a served manifest and archive: fresh installs, validation of an
 * existing folder against its marker, the per-product lock, cancellation, and what remains after
 * each failure. The fixture serves a manifest, and serve or serve_archive returns the Manifest
 * that install_folder() is derived from. Many tests loop over rows and point context_.user_root at
 * a fresh folder for each row, so no row sees another row's folders. FailingReplace and
 * FailingDisk are FileOps subclasses; an InstallContext built with one of them makes chosen
 * replace or remove calls throw, as a failing disk would.
 */
#include "kestrun_unified/install/store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "kestrun_unified/common/json.h"
#include "kestrun_unified/common/text.h"
#include "kestrun_unified/install/archive.h"
#include "kestrun_unified/install/download.h"
#include "kestrun_unified/platform/os.h"
#include "kestrun_unified/platform/sha256.h"
#include "kestrun_unified/settings/safe_json.h"
#include "tests/kestrun_unified/install/package_fixture.h"
#include "tests/support/file_kinds.h"
#include "tests/support/foreign_lock.h"

namespace kestrun_unified::install {
namespace {

namespace fs = std::filesystem;
using testing::default_files;
using testing::PackageFile;
using testing::read_bytes;
using testing::Report;
using testing::TempFolder;
using testing::write_bytes;
using unified_launcher::Cancelled;

// The message carried by every report made while the archive downloads. The fresh-install test
// checks the middle reports against it, and the cancellation test throws the first time it
// appears.
const std::string FRESH_REPORTS_MESSAGE = "Baixando atualização...";

// Parses the whole file as one JSON document and takes it as an object; the counterpart of
// write_object.
json::Object read_object(const fs::path& path) {
  return json::parse(read_bytes(path)).as_object();
}

void write_object(const fs::path& path, const json::Object& object) {
  // Writes the object back as a full JSON document; edit_marker uses this to rewrite an edited
  // marker in place.
  write_bytes(path, json::write_document(json::Value(object), "\n"));
}

// `text` with the line ends that this platform's JSON files have.
std::string native_lines(const std::string& text) {
  // Each '\n' becomes NATIVE_NEWLINE and every other character is kept, so with a "\r\n" newline
  // "{\n}" becomes "{\r\n}".
  std::string out;
  for (const char c : text) {
    out += c == '\n' ? std::string(platform::NATIVE_NEWLINE) : std::string(1, c);
  }
  return out;
}

// `path` in UTF-8 as a JSON string, quotes included.
std::string json_string_of(const fs::path& path) {
  // Taken through u8string so that non-ASCII path characters arrive as UTF-8 bytes; write_compact
  // then adds the quotes and any escapes JSON requires, such as doubled backslashes.
  const std::u8string text = path.u8string();
  return json::write_compact(json::Value(std::string(text.begin(), text.end())));
}

// Fails the atomic replacement of the file named `name` inside a folder named `folder_name`,
// like a failing disk.
class FailingReplace final : public platform::FileOps {
 public:
  // The failure triggers only when both names match. For example, FailingReplace("current",
  // "corvane.json") fails user_root/current/corvane.json but no other file named corvane.json.
  FailingReplace(std::string folder_name, std::string name)
      : folder_name_(std::move(folder_name)), name_(std::move(name)) {}
  void replace(const fs::path& from, const fs::path& to) const override {
    if (to.filename() == name_ && to.parent_path().filename() == folder_name_) {
      // Thrown before any replacement is made, so the target keeps its old content, or stays
      // absent.
      throw fs::filesystem_error("replace", to, std::make_error_code(std::errc::io_error));
    }
    // Every other replacement goes through the base FileOps unchanged.
    platform::FileOps::replace(from, to);
  }

 private:
  std::string folder_name_;
  std::string name_;
};

class StoreTest : public testing::PackageFixture {
 protected:
  // Each test starts with corvane 1.4.0 served; manifest_ describes it, so install_folder() names
  // the folder that this manifest should produce.
  StoreTest() : manifest_(serve(product_, "1.4.0")) {}

  // Uses context_, so a row that changes context_.user_root also redirects product_root,
  // install_folder and current_record.
  fs::path install() { return ensure_installed(context_, product_, recorder()); }

  fs::path product_root() const { return _product_root(user_root(), product_); }
  fs::path install_folder() const { return _install_path(user_root(), product_, manifest_); }
  fs::path current_record() const { return user_root() / "current" / "corvane.json"; }

  // The product root holds only the lock file and these install folders.
  void expect_root_holds(std::set<std::string> folders) const {
    // The set is compared exactly, so any leftover staging folder or stray file fails the check.
    // The lock file must hold exactly one NUL byte.
    folders.insert(".install.lock");
    EXPECT_EQ(names_in(product_root()), folders);
    EXPECT_EQ(read_bytes(product_root() / ".install.lock"), std::string(1, '\0'));
  }

  std::string failure_of_install() {
    // failure_of gives the failure's text, or "<no failure>" when the call returns normally, as
    // the comparison at 848 relies on.
    return failure_of([&] { install(); });
  }

  Product product_ = product_named("corvane");
  Manifest manifest_;
};

TEST_F(StoreTest, LayoutNames) {
  // An empty download and a 64-character digest of 'a's are enough to derive the layout names.
  const Manifest manifest("2.0.0-rc1", "", std::string(64, 'a'), 1);
  EXPECT_EQ(_product_root(user_root(), product_), user_root() / "apps" / "corvane");
  // The folder name is the version, a hyphen and the first 20 characters of the digest:
  // "2.0.0-rc1-" followed by twenty 'a'.
  EXPECT_EQ(_install_path(user_root(), product_, manifest),
            user_root() / "apps" / "corvane" / ("2.0.0-rc1-" + std::string(20, 'a')));
}

TEST_F(StoreTest, FreshInstallationPublishesMarksAndRecords) {
  const fs::path executable = install();

  EXPECT_EQ(executable, install_folder() / "bin" / "bot.exe");
  EXPECT_EQ(read_bytes(executable), "o bot");
  EXPECT_EQ(read_bytes(install_folder() / "data" / "config.txt"), "opção=1\n");
  expect_root_holds({install_folder().filename().string()});

  // Progress: 0, the download's share, 82, 100.
  ASSERT_GE(reports_.size(), 4u);
  EXPECT_EQ(reports_.front(), (Report{0, "Preparando atualização do servidor..."}));
  // The bound i + 2 < size stops before the last two reports. With six reports it checks indices 1
  // to 3, each carrying the download message and a percent of at most 80.
  for (std::size_t i = 1; i + 2 < reports_.size(); ++i) {
    EXPECT_EQ(reports_[i].message, FRESH_REPORTS_MESSAGE);
    EXPECT_LE(reports_[i].percent, 80);
  }
  // The download's share of the progress ends at exactly 80, just before the 82 of checking and
  // preparing the files.
  EXPECT_EQ(reports_[reports_.size() - 3].percent, 80);
  EXPECT_EQ(reports_[reports_.size() - 2], (Report{82, "Conferindo e preparando os arquivos..."}));
  EXPECT_EQ(reports_.back(), (Report{100, "Atualização instalada. Pronto para abrir."}));

  // The marker: members in order, the inventory in archive order.
  std::string files_text;
  // Builds the expected "files" member, one line per file joined by ",\n", in default_files order.
  // The marker therefore keeps the archive's order and does not sort its entries.
  for (const PackageFile& file : default_files()) {
    files_text += (files_text.empty() ? "" : ",\n") + std::string("    \"") + file.path + "\": \"" +
                  platform::sha256_hex(file.content) + "\"";
  }
  // The marker is compared byte for byte: two-space indentation, this member order,
  // client_executable as null for a product without a client, and a final newline.
  EXPECT_EQ(
      read_bytes(install_folder() / ".kestrun-install.json"),
      native_lines("{\n  \"schema\": 1,\n  \"product\": \"corvane\",\n  \"version\": \"1.4.0\",\n"
                   "  \"sha256\": \"" +
                   manifest_.sha256() + "\",\n  \"size\": " + std::to_string(manifest_.size()) +
                   ",\n  \"executable\": \"bin/bot.exe\",\n  \"client_executable\": null,\n"
                   "  \"files\": {\n" +
                   files_text + "\n  }\n}\n"));

  // The current record names the install folder as a UTF-8 JSON string, so a path with non-ASCII
  // or escaped characters must match exactly.
  EXPECT_EQ(
      read_bytes(current_record()),
      native_lines("{\n  \"schema\": 1,\n  \"product\": \"corvane\",\n  \"version\": \"1.4.0\",\n"
                   "  \"sha256\": \"" +
                   manifest_.sha256() +
                   "\",\n  \"directory\": " + json_string_of(install_folder()) + "\n}\n"));
  // The archive was fetched exactly once.
  EXPECT_EQ(archive_requests(), 1u);
}

TEST_F(StoreTest, AnIntactInstallationIsOnlyValidated) {
  install();
  // Removing the record and clearing the reports and the request log means the second call's
  // effects alone are measured.
  fs::remove(current_record());
  reports_.clear();
  service_.clear_record();

  EXPECT_EQ(install(), install_folder() / "bin" / "bot.exe");

  // An intact folder yields one report at 100 and no download. The manifest is still fetched, and
  // the current record is written again.
  EXPECT_EQ(reports_, (std::vector<Report>{{100, "Arquivos verificados. Pronto para abrir."}}));
  EXPECT_EQ(archive_requests(), 0u);
  EXPECT_EQ(service_.requests().size(), 1u);  // the manifest alone
  EXPECT_TRUE(fs::exists(current_record()));
  expect_root_holds({install_folder().filename().string()});
}

TEST_F(StoreTest, AClientExecutableMustBeInThePackage) {
  // A product whose client executable is bin/cliente.exe; the install goes through and its marker
  // names that path.
  const Product with_client = product_named("duskmoor", "bin/cliente.exe");
  serve(with_client, "3.0.0");
  const fs::path executable = ensure_installed(context_, with_client, {});
  // The executable sits at bin/bot.exe, so two parent_path steps lead to the install folder, where
  // the marker lies.
  const json::Object marker = read_object(executable.parent_path().parent_path() / MARKER);
  EXPECT_EQ(*marker.find("client_executable"), json::Value("bin/cliente.exe"));
}

// A change made to an installed folder, and what the next call says about it.
struct Tamper {
  // Shown through SCOPED_TRACE and in the skip message.
  const char* name;
  // Applied to the freshly installed folder before the second call validates it.
  std::function<void(const fs::path& folder)> change;
  std::string expected;  // "" when the folder still validates
  // Why this platform cannot make the change; the row is then skipped.
  std::optional<std::string> unavailable = std::nullopt;
};

// Parses the marker, lets `edit` change the object, and writes it back with write_object; the
// member order of the object is kept, though not the original bytes.
void edit_marker(const fs::path& folder, const std::function<void(json::Object&)>& edit) {
  json::Object marker = read_object(folder / MARKER);
  edit(marker);
  write_object(folder / MARKER, marker);
}

TEST_F(StoreTest, ValidationFindsEveryChange) {
  const std::string changed(FILES_CHANGED);
  const std::string mismatch(INSTALL_MISMATCH);
  // Problems with the identity members (schema, product, size, executable, client) give
  // INSTALL_MISMATCH, while problems with the shape or content of "files" give FILES_CHANGED. An
  // empty folder added passes, since the inventory lists files only.
  const std::vector<Tamper> rows = {
      {"untouched", [](const fs::path&) {}, ""},
      {"an empty folder added", [](const fs::path& f) { fs::create_directory(f / "vazia"); }, ""},
      {"a file added", [](const fs::path& f) { write_bytes(f / "data" / "novo.txt", "x"); },
       changed},
      {"an empty file added at the top", [](const fs::path& f) { write_bytes(f / "a", ""); },
       changed},
      {"one byte changed",
       [](const fs::path& f) { write_bytes(f / "data" / "config.txt", "opção=2\n"); }, changed},
      {"a file removed", [](const fs::path& f) { fs::remove(f / "LEIA-ME.txt"); }, changed},
      {"a file renamed in letter case",
       [](const fs::path& f) { fs::rename(f / "data" / "config.txt", f / "data" / "Config.txt"); },
       changed, kestrun_testing::case_renames_unavailable()},
      {"the nested marker-named file changed",
       [](const fs::path& f) { write_bytes(f / "sub" / ".kestrun-install.json", "{}"); }, changed},
      {"the marker deleted", [](const fs::path& f) { fs::remove(f / MARKER); }, mismatch},
      {"the marker's size edited",
       [](const fs::path& f) {
         edit_marker(f, [](json::Object& m) {
           // One more than the recorded size no longer matches the manifest, so the marker's
           // identity is refused.
           m.set("size", json::Value(m.find("size")->as_integer() + 1));
         });
       },
       mismatch},
      {"the marker's product edited",
       [](const fs::path& f) {
         edit_marker(f, [](json::Object& m) { m.set("product", json::Value("duskmoor")); });
       },
       mismatch},
      {"the marker's executable edited",
       [](const fs::path& f) {
         edit_marker(f,
                     [](json::Object& m) { m.set("executable", json::Value("bin/cliente.exe")); });
       },
       mismatch},
      {"the marker's schema as a string",
       [](const fs::path& f) {
         // The string "1" is refused, while the double 1.0 at 729 passes: the schema is compared
         // as a number by value, not as text.
         edit_marker(f, [](json::Object& m) { m.set("schema", json::Value("1")); });
       },
       mismatch},
      {"the marker's schema as 1.0, equal by value",
       [](const fs::path& f) {
         edit_marker(f, [](json::Object& m) { m.set("schema", json::Value(1.0)); });
       },
       ""},
      {"no client member, for a product without client",
       [](const fs::path& f) {
         // An absent client_executable counts the same as null for a product without a client.
         edit_marker(f, [](json::Object& m) { m.erase("client_executable"); });
       },
       ""},
      {"a client named, for a product without client",
       [](const fs::path& f) {
         edit_marker(f, [](json::Object& m) {
           m.set("client_executable", json::Value("bin/cliente.exe"));
         });
       },
       mismatch},
      {"the marker not JSON", [](const fs::path& f) { write_bytes(f / MARKER, "{\"schema\": 1"); },
       mismatch},
      {"the marker larger than its cap",
       [](const fs::path& f) {
         std::string text = read_bytes(f / MARKER);
         // Padding with spaces keeps the JSON valid. One byte over MARKER_READ_LIMIT is refused,
         // while exactly MARKER_READ_LIMIT at 756 passes, so the limit is inclusive.
         text.resize(MARKER_READ_LIMIT + 1, ' ');  // still the same JSON document
         write_bytes(f / MARKER, text);
       },
       mismatch},
      {"the marker exactly at its cap",
       [](const fs::path& f) {
         std::string text = read_bytes(f / MARKER);
         text.resize(MARKER_READ_LIMIT, ' ');
         write_bytes(f / MARKER, text);
       },
       ""},
      {"the marker replaced by a link to a copy",
       [](const fs::path& f) {
         // The copy has the same content, so the refusal comes from the marker being a link and
         // not a regular file.
         fs::copy_file(f / MARKER, f.parent_path() / "copia.json");
         fs::remove(f / MARKER);
         fs::create_symlink(f.parent_path() / "copia.json", f / MARKER);
       },
       mismatch, kestrun_testing::links_unavailable()},
      {"an empty files member, beside a link that a walk would meet",
       [](const fs::path& f) {
         edit_marker(f, [](json::Object& m) { m.set("files", json::Value(json::Object{})); });
         // FILES_CHANGED is expected here, not LINK_IN_INSTALL, so an empty files member is
         // refused before any walk reaches the link.
         fs::create_symlink("/etc/hostname", f / "data" / "link");
       },
       changed, kestrun_testing::links_unavailable()},
      {"files as an array",
       [](const fs::path& f) {
         // A files member of the wrong type is reported as changed files, not as an identity
         // mismatch.
         edit_marker(f, [](json::Object& m) { m.set("files", json::Value(json::Array{})); });
       },
       changed},
      {"more files listed than the package rules admit",
       [](const fs::path& f) {
         edit_marker(f, [](json::Object& m) {
           json::Object files = m.find("files")->as_object();
           // Adds entries while the size is at most MAX_FILES, so the loop stops at MAX_FILES + 1,
           // one past the limit. The link added at 787 shows this count is refused before any
           // walk.
           for (int i = 0; files.size() <= MAX_FILES; ++i) {
             files.set("extra/" + std::to_string(i), json::Value(std::string(64, '0')));
           }
           m.set("files", json::Value(std::move(files)));
         });
         fs::create_symlink("/etc/hostname", f / "data" / "link");
       },
       changed, kestrun_testing::links_unavailable()},
      {"a digest that is no text",
       [](const fs::path& f) {
         edit_marker(f, [](json::Object& m) {
           json::Object files = m.find("files")->as_object();
           // A digest that is a number instead of a string.
           files.set("LEIA-ME.txt", json::Value(7));
           m.set("files", json::Value(std::move(files)));
         });
       },
       changed},
      {"a digest in capitals",
       [](const fs::path& f) {
         edit_marker(f, [](json::Object& m) {
           json::Object files = m.find("files")->as_object();
           // A digest written in uppercase hex is refused as changed files.
           files.set("LEIA-ME.txt", json::Value(text::to_upper(platform::sha256_hex(""))));
           m.set("files", json::Value(std::move(files)));
         });
       },
       changed},
      {"a link to a file inside",
       [](const fs::path& f) { fs::create_symlink("/etc/hostname", f / "data" / "link"); },
       std::string(LINK_IN_INSTALL), kestrun_testing::links_unavailable()},
      {"a link to a folder inside",
       [](const fs::path& f) { fs::create_directory_symlink(f / "data", f / "sub" / "dados"); },
       std::string(LINK_IN_INSTALL), kestrun_testing::links_unavailable()},
      {"a dangling link inside",
       [](const fs::path& f) { fs::create_symlink(f / "nada", f / "bin" / "nada"); },
       std::string(LINK_IN_INSTALL), kestrun_testing::links_unavailable()},
      {"a pipe inside",
       [](const fs::path& f) { kestrun_testing::make_special_file(f / "sub" / "fila"); },
       std::string(SPECIAL_IN_INSTALL), kestrun_testing::special_files_unavailable()},
      {"the bot removed from disk and from files",
       [](const fs::path& f) {
         // The file is taken out of both the disk and the marker, so the inventory and the files
         // member still agree. What is left to fail is the executable's own absence.
         fs::remove(f / "bin" / "bot.exe");
         edit_marker(f, [](json::Object& m) {
           json::Object files;
           for (const auto& [path, digest] : m.find("files")->as_object()) {
             if (path != "bin/bot.exe") {
               files.set(path, digest);
             }
           }
           m.set("files", json::Value(std::move(files)));
         });
       },
       std::string(EXECUTABLE_MISSING)},
  };
  // Every row installs into its own user_root, so the changes of one row never reach another.
  for (const Tamper& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.unavailable) {
      std::printf("row \"%s\" skipped: %s\n", row.name, row.unavailable->c_str());
      continue;
    }
    // The first install in this root downloads; the change then lands on that published folder.
    context_.user_root = local_ / row.name;
    install();
    row.change(install_folder());
    // Without the record, its presence after the second call shows whether validation succeeded.
    fs::remove(current_record());
    // A snapshot of the folder's top-level names, to show that the second call neither repairs nor
    // removes anything.
    const std::set<std::string> before = names_in(install_folder());
    // Resets the request log, so archive_requests at 849 counts only the validating call.
    service_.clear_record();

    // An empty expected string means that the call must succeed.
    EXPECT_EQ(failure_of_install(), row.expected.empty() ? "<no failure>" : row.expected);
    EXPECT_EQ(archive_requests(), 0u);
    // Nothing is repaired, and a failed validation records nothing.
    EXPECT_EQ(names_in(install_folder()), before);
    // The record is written again only when validation succeeds.
    EXPECT_EQ(fs::exists(current_record()), row.expected.empty());
  }
}

// `"key": value` of the marker's member, in the compact form.
std::string member_text(const json::Object& marker, std::string_view key) {
  // For a size of 123 this gives "\"size\": 123": the key and value in compact JSON, joined by ":
  // ".
  return json::write_compact(json::Value(std::string(key))) + ": " +
         json::write_compact(*marker.find(key));
}

// The marker's members other than `files`, in the compact form, comma-separated.
std::string identity_text(const json::Object& marker) {
  std::string text;
  // Walks the members in the marker's own order, skipping files, and joins them with ", ".
  for (const auto& [key, value] : marker) {
    if (key != "files") {
      text += (text.empty() ? "" : ", ") + member_text(marker, key);
    }
  }
  return text;
}

// Rewrites the marker's text as `make` gives it from the marker's object.
void rewrite_marker(const fs::path& folder,
                    const std::function<std::string(const json::Object& marker)>& make) {
  // The marker's object is read first, so `make` can rebuild its text in any order or with
  // duplicate members.
  write_bytes(folder / MARKER, make(read_object(folder / MARKER)));
}

TEST_F(StoreTest, ValidationReadsTheMarkerWhateverTheOrderOfItsMembers) {
  const std::string changed(FILES_CHANGED);
  const std::string mismatch(INSTALL_MISMATCH);
  // Turns a text builder into a Tamper change that rewrites the marker of the folder it is given.
  const auto rewritten = [](std::function<std::string(const json::Object&)> make) {
    return [make](const fs::path& f) { rewrite_marker(f, make); };
  };
  // `files` with one more member, `"key": value`, at its end.
  const auto files_with = [](const json::Object& m, const std::string& extra) {
    // Inserts the extra member before the closing brace: {"a":"x"} with "\"b\": \"y\"" gives
    // {"a":"x", "b": "y"}. The leading comma assumes that files has at least one member.
    std::string files = json::write_compact(*m.find("files"));
    files.insert(files.size() - 1, ", " + extra);
    return "\"files\": " + files;
  };
  // MAX_DEPTH brackets opened and closed. Placed under files inside the root object, this value
  // nests two levels past the reader's limit.
  const std::string deep = std::string(json::MAX_DEPTH, '[') + std::string(json::MAX_DEPTH, ']');
  const std::vector<Tamper> rows = {
      {"files first, the identity after it", rewritten([](const json::Object& m) {
         // Passes: the identity members may follow files.
         return "{" + member_text(m, "files") + ", " + identity_text(m) + "}";
       }),
       ""},
      {"files twice, the last one whole", rewritten([](const json::Object& m) {
         // Passes: of two files members the last one counts, and here that one is whole.
         return "{\"files\": {}, " + identity_text(m) + ", " + member_text(m, "files") + "}";
       }),
       ""},
      {"files twice, the last one empty", rewritten([](const json::Object& m) {
         // The last files member is empty and wins over the whole one before it, so the files
         // count as changed.
         return "{" + member_text(m, "files") + ", " + identity_text(m) + ", \"files\": {}}";
       }),
       changed},
      {"files twice, the last one an array", rewritten([](const json::Object& m) {
         return "{" + member_text(m, "files") + ", \"files\": [], " + identity_text(m) + "}";
       }),
       changed},
      {"files twice, the last one lacking a file", rewritten([](const json::Object& m) {
         json::Object files = m.find("files")->as_object();
         files.erase("LEIA-ME.txt");
         return "{" + member_text(m, "files") + ", " + identity_text(m) +
                ", \"files\": " + json::write_compact(json::Value(std::move(files))) + "}";
       }),
       changed},
      {"a file listed twice, the last digest right", rewritten([&](const json::Object& m) {
         // Inside files a duplicate key also resolves to its last value: a zero digest followed by
         // the right one passes.
         return "{" + identity_text(m) + ", " +
                files_with(m, "\"LEIA-ME.txt\": \"" + std::string(64, '0') + "\", " +
                                  member_text(m.find("files")->as_object(), "LEIA-ME.txt")) +
                "}";
       }),
       ""},
      {"a file listed twice, the last digest wrong", rewritten([&](const json::Object& m) {
         // The zero digest is appended last and wins, so LEIA-ME.txt no longer matches.
         return "{" + identity_text(m) + ", " +
                files_with(m, "\"LEIA-ME.txt\": \"" + std::string(64, '0') + "\"") + "}";
       }),
       changed},
      {"size twice after files, the last wrong", rewritten([](const json::Object& m) {
         // Identity members that come after files are still read: a last size of 1 overrides the
         // right one and is refused.
         return "{" + identity_text(m) + ", " + member_text(m, "files") + ", \"size\": 1}";
       }),
       mismatch},
      {"size twice, a wrong one first and the right one after files",
       rewritten([](const json::Object& m) {
         // The wrong size comes first and the right one after files, so the last value wins and
         // the marker passes.
         return "{\"size\": 1, " + identity_text(m) + ", " + member_text(m, "files") + ", " +
                member_text(m, "size") + "}";
       }),
       ""},
      {"the schema wrong after files", rewritten([](const json::Object& m) {
         // A wrong schema after files is still caught as a mismatch.
         return "{" + identity_text(m) + ", " + member_text(m, "files") + ", \"schema\": 2}";
       }),
       mismatch},
      {"the schema wrong after a files member that names no file",
       rewritten([&](const json::Object& m) {
         // The entry "x" is no digest, yet the result is INSTALL_MISMATCH and not FILES_CHANGED,
         // so the identity is judged before the content of files.
         return "{" + identity_text(m) + ", " + files_with(m, "\"outro.txt\": \"x\"") +
                ", \"schema\": 2}";
       }),
       mismatch},
      {"a syntax error after files", rewritten([](const json::Object& m) {
         // A trailing comma is a syntax error, so the whole document is refused.
         return "{" + identity_text(m) + ", " + member_text(m, "files") + ",}";
       }),
       mismatch},
      {"a NUL byte after the object", rewritten([](const json::Object& m) {
         // A NUL byte after the closing brace makes the document invalid.
         return "{" + identity_text(m) + ", " + member_text(m, "files") + "}" +
                std::string(1, '\0');
       }),
       mismatch},
      {"a member beyond a double after files", rewritten([](const json::Object& m) {
         // A number beyond the range of a double, in an unknown member, does not make the marker
         // fail.
         return "{" + identity_text(m) + ", " + member_text(m, "files") + ", \"extra\": 1e400}";
       }),
       ""},
      {"a member beyond a double and a file more", rewritten([&](const json::Object& m) {
         // Parsing goes past the out-of-range number to files, where the extra zero-digest entry
         // is found.
         return "{\"extra\": -1e999, " + identity_text(m) + ", " +
                files_with(m, "\"outro.txt\": \"" + std::string(64, '0') + "\"") + "}";
       }),
       changed},
      {"a files member nested as deep as the reader allows", rewritten([&](const json::Object& m) {
         // Root object, files object and MAX_DEPTH - 2 arrays make exactly MAX_DEPTH levels. The
         // document parses, and the array is refused as no digest.
         const std::size_t depth = json::MAX_DEPTH - 2;
         return "{" + identity_text(m) + ", " +
                files_with(m,
                           "\"outro.txt\": " + std::string(depth, '[') + std::string(depth, ']')) +
                "}";
       }),
       changed},
      {"a files member nested beyond the reader's depth", rewritten([&](const json::Object& m) {
         // Two levels past the limit, so parsing itself fails and the marker is refused as a
         // whole.
         return "{" + identity_text(m) + ", " + files_with(m, "\"outro.txt\": " + deep) + "}";
       }),
       mismatch},
      {"a lone surrogate escape in a key of files", rewritten([&](const json::Object& m) {
         // A lone low-surrogate escape is not valid text, so the whole marker is refused, not only
         // that entry.
         return "{" + identity_text(m) + ", " + files_with(m, "\"\\uDC00\": \"x\"") + "}";
       }),
       mismatch},
      {"a file that is not on disk, beside a link that the walk meets",
       [&](const fs::path& f) {
         // Unlike the empty files member at 769, this well-formed files member lets the walk
         // begin, and the walk reports the link before the missing outro.txt.
         rewrite_marker(f, [&](const json::Object& m) {
           return "{" + identity_text(m) + ", " + files_with(m, "\"outro.txt\": \"x\"") + "}";
         });
         fs::create_symlink("/etc/hostname", f / "data" / "link");
       },
       std::string(LINK_IN_INSTALL), kestrun_testing::links_unavailable()},
  };
  // Same round as at 835, without the snapshot of names.
  for (const Tamper& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.unavailable) {
      std::printf("row \"%s\" skipped: %s\n", row.name, row.unavailable->c_str());
      continue;
    }
    context_.user_root = local_ / row.name;
    install();
    row.change(install_folder());
    fs::remove(current_record());
    service_.clear_record();

    EXPECT_EQ(failure_of_install(), row.expected.empty() ? "<no failure>" : row.expected);
    EXPECT_EQ(archive_requests(), 0u);
    EXPECT_EQ(fs::exists(current_record()), row.expected.empty());
  }
}

TEST_F(StoreTest, SomethingElseInPlaceOfTheInstallFolder) {
  // A valid installation elsewhere, to point links at.
  TempFolder other;
  // A second context on its own root installs a real, valid installation for the links to point
  // at.
  InstallContext elsewhere{client_, other.path()};
  // Two parent_path steps from bin/bot.exe give that installation's folder.
  const fs::path real = ensure_installed(elsewhere, product_, {}).parent_path().parent_path();
  // Resets the request log so that archive_requests counts only the rows' calls.
  service_.clear_record();

  struct Row {
    const char* name;
    std::function<void(const fs::path&)> place;
    std::optional<std::string> unavailable = std::nullopt;
  };
  const std::vector<Row> rows = {
      {"a link to a valid installation",
       [&](const fs::path& at) { fs::create_directory_symlink(real, at); },
       kestrun_testing::links_unavailable()},
      {"a dangling link",
       [](const fs::path& at) { fs::create_directory_symlink("/nada/aqui", at); },
       kestrun_testing::links_unavailable()},
      {"a file", [](const fs::path& at) { write_bytes(at, "x"); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.unavailable) {
      std::printf("row \"%s\" skipped: %s\n", row.name, row.unavailable->c_str());
      continue;
    }
    context_.user_root = local_ / row.name;
    // Only the product root is created, so whatever a row puts at the install folder's name is the
    // only thing there.
    fs::create_directories(product_root());
    row.place(install_folder());
    // symlink_status reads the type without following a link.
    const auto type_before = fs::symlink_status(install_folder()).type();

    // Even a link to a valid installation is refused; only a real folder under that name is
    // accepted.
    EXPECT_EQ(failure_of_install(), std::string(INVALID_INSTALL));
    // Never followed, replaced or removed.
    EXPECT_EQ(fs::symlink_status(install_folder()).type(), type_before);
    EXPECT_EQ(archive_requests(), 0u);
  }
  // The linked installation is still valid, so nothing was removed through the link.
  EXPECT_NO_THROW(_validate_install(other.path(), product_, real, manifest_));
}

TEST_F(StoreTest, AFolderWithoutAMarkerLeftByAnOlderBuildStillFails) {
  // An older build created the install folder first and filled it afterwards; a process
  // killed on the way left the folder without its marker. Such a folder is never repaired,
  // replaced or removed: every call for that manifest fails validation.
  struct Row {
    const char* name;
    std::vector<PackageFile> files;  // what the killed process had moved in
  };
  // The first two files only, standing for a move cut short.
  std::vector<PackageFile> some = default_files();
  some.resize(2);
  const std::vector<Row> rows = {
      {"killed right after creating it", {}},
      {"killed while moving the payload in", some},
      {"killed before writing the marker", default_files()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    context_.user_root = local_ / row.name;
    fs::create_directories(install_folder());
    for (const PackageFile& file : row.files) {
      // The UTF-8 package path is turned into a filesystem path through u8string, so non-ASCII
      // names keep their characters.
      const fs::path path =
          install_folder() / fs::path(std::u8string(file.path.begin(), file.path.end()));
      fs::create_directories(path.parent_path());
      write_bytes(path, file.content);
    }
    const std::set<std::string> before = names_in(install_folder());
    service_.clear_record();

    // Every call fails the same way; a failed call leaves the folder unchanged and does not
    // download, so the next call cannot repair it either.
    for (int call = 1; call <= 2; ++call) {
      SCOPED_TRACE(call);
      EXPECT_EQ(failure_of_install(), std::string(INSTALL_MISMATCH));
    }
    EXPECT_EQ(archive_requests(), 0u);
    EXPECT_EQ(names_in(install_folder()), before);
    EXPECT_FALSE(fs::exists(install_folder() / MARKER));
    EXPECT_FALSE(fs::exists(current_record()));
    // The marker-less folder stays beside the lock file, and no staging folder is left behind.
    expect_root_holds({install_folder().filename().string()});
  }
}

TEST_F(StoreTest, ValidationWantsTheFolderOfThisManifest) {
  install();
  // The same valid content under another name is not the installation of this manifest.
  const fs::path copy = product_root() / "1.4.0-copia";
  // A full copy of a valid installation under a name that this manifest does not produce.
  fs::copy(install_folder(), copy, fs::copy_options::recursive);
  EXPECT_EQ(failure_of([&] { _validate_install(user_root(), product_, copy, manifest_); }),
            std::string(INVALID_INSTALL));
  // The same version, download and size with another digest derive a different folder name, so the
  // existing folder is not this manifest's folder.
  const Manifest other_digest(manifest_.version(), manifest_.download(), std::string(64, 'f'),
                              manifest_.size());
  EXPECT_EQ(
      failure_of([&] { _validate_install(user_root(), product_, install_folder(), other_digest); }),
      std::string(INVALID_INSTALL));
  // The real folder with its own manifest still validates and gives the bot's path.
  EXPECT_EQ(_validate_install(user_root(), product_, install_folder(), manifest_),
            install_folder() / "bin" / "bot.exe");
}

TEST_F(StoreTest, InventoryListsRegularFilesBelowTheTopLevelMarker) {
  TempFolder folder;
  fs::create_directories(folder / "a" / "b");
  fs::create_directories(folder / "vazia");
  write_bytes(folder / "a" / "b" / "c.txt", "c");
  write_bytes(folder / "a" / MARKER, "aninhado");
  write_bytes(folder / MARKER, "o marcador");
  write_bytes(folder / "Ção.txt", "");
  // Paths are relative and joined with '/'. The top-level marker is left out, while a marker-named
  // file lower down is listed. The empty folder does not appear, and the non-ASCII name is kept as
  // UTF-8.
  EXPECT_EQ(_inventory(folder.path()),
            (InstalledFiles{{"a/b/c.txt", platform::sha256_hex("c")},
                            {"a/.kestrun-install.json", platform::sha256_hex("aninhado")},
                            {"Ção.txt", platform::sha256_hex("")}}));
}

TEST_F(StoreTest, TheLockRefusesASecondHolderAtOnce) {
  fs::create_directories(product_root());
  const fs::path lock_file = product_root() / ".install.lock";

  // Another process takes the lock.
  kestrun_testing::ForeignLock other_process(lock_file);
  // The rest of the test assumes another process really holds the lock.
  ASSERT_TRUE(other_process.held());

  // Refused at once, before any download.
  EXPECT_EQ(failure_of_install(), std::string(INSTALL_BUSY));
  EXPECT_EQ(archive_requests(), 0u);
  // Taking the lock directly is refused the same way; the lock is only constructed and would be
  // released at once.
  EXPECT_EQ(failure_of([&] { const InstallLock second = _install_lock(product_root()); }),
            std::string(INSTALL_BUSY));

  // Another product proceeds meanwhile.
  const Product other = product_named("duskmoor");
  // The lock belongs to one product root, so another product can install while corvane's lock is
  // held.
  serve(other, "1.0.0");
  EXPECT_NO_THROW(ensure_installed(context_, other, {}));

  // Once the lock is released, the next call installs normally.
  other_process.release();

  EXPECT_NO_THROW(install());
  expect_root_holds({install_folder().filename().string()});
}

TEST_F(StoreTest, TheLockRefusesASecondAttemptInThisProcess) {
  {
    // Held within this process, the lock still refuses a second taker: it does not re-enter.
    const InstallLock held = _install_lock(product_root());
    // The refusal happens while held is still in scope; the lock goes free at the closing brace.
    EXPECT_EQ(failure_of_install(), std::string(INSTALL_BUSY));
  }
  // The failed attempt left the lock file alone; the lock is free again.
  EXPECT_EQ(read_bytes(product_root() / ".install.lock"), std::string(1, '\0'));
  // The lock is free again, so the call installs.
  EXPECT_NO_THROW(install());
}

TEST_F(StoreTest, LinksOnTheWayToTheLockAreRefused) {
  // Needs symbolic links; skipped where the platform cannot make them.
  if (const auto reason = kestrun_testing::links_unavailable()) {
    GTEST_SKIP() << *reason;
  }
  // The lock file itself a link.
  fs::create_directories(product_root());
  write_bytes(local_ / "alvo", "");
  // The lock file's name points to another file.
  fs::create_symlink(local_ / "alvo", product_root() / ".install.lock");
  EXPECT_EQ(failure_of_install(), std::string(LOCK_FILE_IS_LINK));
  // The link's target was neither written to nor emptied.
  EXPECT_EQ(read_bytes(local_ / "alvo"), "");

  // A link among the product root's ancestors.
  context_.user_root = local_ / "ligado" / "KestrunSuite";
  // local_/ligado is a link to local_/real, so the user root lies under a linked ancestor.
  fs::create_directories(local_ / "real");
  fs::create_directory_symlink(local_ / "real", local_ / "ligado");
  // The refusal message names links or junctions in the launcher folder.
  EXPECT_EQ(failure_of_install(), "A pasta do launcher não pode usar links ou junctions.");
  // Nothing was created through the link.
  EXPECT_TRUE(fs::is_empty(local_ / "real"));
}

TEST_F(StoreTest, ACancelledDownloadLeavesNothingBehind) {
  const ProgressCallback cancel = [](std::span<const unified_launcher::ProgressValue> values) {
    // values[1] is the report's message, and values[0] its percent, as at 1186; this throws at the
    // first download report.
    if (std::get<std::string>(values[1]) == FRESH_REPORTS_MESSAGE) {
      throw Cancelled();
    }
  };
  EXPECT_THROW(ensure_installed(context_, product_, cancel), Cancelled);
  // A cancelled download leaves only the lock file: the staging folder is gone as well.
  expect_root_holds({});
  EXPECT_FALSE(fs::exists(current_record()));
}

TEST_F(StoreTest, ACancellationAtTheFinalReportKeepsTheInstallation) {
  const ProgressCallback cancel_at_end =
      [](std::span<const unified_launcher::ProgressValue> values) {
        // A cancellation at the 100 percent report comes after publication and the record, so both
        // stay.
        if (std::get<std::int64_t>(values[0]) == 100) {
          throw Cancelled();
        }
      };
  EXPECT_THROW(ensure_installed(context_, product_, cancel_at_end), Cancelled);
  expect_root_holds({install_folder().filename().string()});
  EXPECT_TRUE(fs::exists(current_record()));

  service_.clear_record();
  install();
  // The next call finds an intact installation and only validates it.
  EXPECT_EQ(reports_, (std::vector<Report>{{100, "Arquivos verificados. Pronto para abrir."}}));
  EXPECT_EQ(archive_requests(), 0u);
}

TEST_F(StoreTest, FailuresBeforePublishingRemoveTheStagingFolder) {
  struct Row {
    const char* name;
    std::string archive;  // what the service serves
    std::string expected;
  };
  const std::string good = testing::package_bytes(default_files());
  std::string damaged = good;
  // XOR with 0x55 flips one byte inside the first entry's data; the archive then no longer matches
  // the digest of good.
  damaged[40] = static_cast<char>(damaged[40] ^ 0x55);  // inside the first entry's data
  const std::vector<Row> rows = {
      {"not a ZIP archive", std::string(200, 'z'), "Pacote ZIP inválido ou corrompido."},
      {"no bot inside", testing::package_bytes({{"bin/outro.exe", "x"}}),
       "Pacote incompleto: bot ou cliente do servidor não encontrado."},
      {"a path Windows cannot hold",
       testing::package_bytes({{"bin/bot.exe", "x"}, {"con.txt", ""}}),
       "O pacote contém um caminho incompatível com Windows."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The manifest is made from this very archive, so the digest matches and the failure comes
    // from the archive's content.
    manifest_ = serve_archive(product_, "1.4.0", row.archive);
    EXPECT_EQ(failure_of_install(), row.expected);
    // Every failure before publication removes the staging folder, and no install folder appears.
    expect_root_holds({});
  }

  SCOPED_TRACE("the archive differs from its manifest");
  manifest_ = serve_archive(product_, "1.4.0", good);
  // The manifest describes good, but damaged is served, so the download is refused.
  service_.answer("GET", "/pacotes/corvane-1.4.0.zip", testing::body_response(damaged));
  EXPECT_EQ(failure_of_install(), std::string(DOWNLOAD_REFUSED));
  expect_root_holds({});
}

TEST_F(StoreTest, FailuresToMarkOrRecordLeaveNoInstallFolder) {
  struct Row {
    const char* name;
    FailingReplace ops;
  };
  const std::vector<Row> rows = {
      // After publishing: the new folder is removed again.
      {"the current record cannot be written", FailingReplace("current", "corvane.json")},
      // Before publishing: the marker goes into the staging payload first.
      {"the marker cannot be written",
       FailingReplace(std::string(PAYLOAD_FOLDER), std::string(MARKER))},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    service_.clear_record();
    // Same client and root as the fixture; only the file operations differ.
    const InstallContext failing{client_, user_root(), row.ops};
    // The injected filesystem_error reaches the caller as it is.
    EXPECT_THROW(ensure_installed(failing, product_, {}), fs::filesystem_error);
    expect_root_holds({});
    EXPECT_FALSE(fs::exists(current_record()));

    // The next call installs again.
    install();
    // The request log was cleared at 1245, so the count is the failed call plus this one.
    EXPECT_EQ(archive_requests(), 2u);
    expect_root_holds({install_folder().filename().string()});
    // Removing the folder and the record lets the next row start fresh in the same root.
    platform::remove_tree(install_folder());
    fs::remove(current_record());
  }
}

TEST_F(StoreTest, SomethingThatAppearsMeanwhileIsLeftAlone) {
  // Another party puts something under the install folder's name while the archive is being
  // fetched (the archive's body waits until it is there): publication never replaces it,
  // whatever it is.
  struct Row {
    const char* name;
    std::function<void(const fs::path&)> place;
    std::optional<std::string> unavailable = std::nullopt;
  };
  const std::vector<Row> rows = {
      {"a folder with a file",
       [](const fs::path& at) {
         fs::create_directories(at);
         write_bytes(at / "deles.txt", "não é nosso");
       }},
      {"an empty folder", [](const fs::path& at) { fs::create_directories(at); }},
      {"a file", [](const fs::path& at) { write_bytes(at, "não é nosso"); }},
      {"a dangling link", [](const fs::path& at) { fs::create_symlink("/nada/aqui", at); },
       kestrun_testing::links_unavailable()},
  };
  const std::string archive = testing::package_bytes(default_files());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.unavailable) {
      std::printf("row \"%s\" skipped: %s\n", row.name, row.unavailable->c_str());
      continue;
    }
    context_.user_root = local_ / row.name;
    const fs::path folder = install_folder();
    // A gate of its own per row, so a release in one row cannot let another row's body through.
    const std::string gate = std::string("placed: ") + row.name;
    kestrun_kit::Response held;
    held.headers = {{"Content-Length", std::to_string(archive.size())}};
    // The body waits at the gate and then writes the whole archive; the Content-Length is
    // announced first.
    held.body_script =
        kestrun_kit::Script{kestrun_kit::steps::wait_for(gate), kestrun_kit::steps::write(archive)};
    service_.answer("GET", "/pacotes/corvane-1.4.0.zip", held);
    service_.clear_record();

    std::exception_ptr outcome;
    // install blocks on the held body, so it runs on its own thread while this thread places the
    // intruder.
    std::thread installing([&] {
      try {
        install();
      } catch (...) {
        outcome = std::current_exception();
      }
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Waits until the archive has been requested, with a 60-second limit, so the placement happens
    // while the download is in progress.
    while (archive_requests() == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    row.place(folder);
    // Released only after placing, so publication finds the name taken.
    service_.release(gate);
    installing.join();

    // The single download shows that no retry took place.
    EXPECT_EQ(archive_requests(), 1u);
    try {
      if (outcome) {
        std::rethrow_exception(outcome);
      }
      ADD_FAILURE() << "no failure";
    } catch (const fs::filesystem_error& error) {
      // Publication fails with file_exists rather than replacing what is there.
      EXPECT_EQ(error.code(), std::errc::file_exists);
    }
    // The staging folder is gone, and only the other party's entry holds the name.
    expect_root_holds({folder.filename().string()});
    // Branches on the kind, read without following a link, and checks that each kind is untouched.
    if (fs::is_directory(fs::symlink_status(folder))) {
      EXPECT_EQ(names_in(folder), std::string_view(row.name) == "an empty folder"
                                      ? std::set<std::string>{}
                                      : std::set<std::string>{"deles.txt"});
    } else if (fs::is_symlink(fs::symlink_status(folder))) {
      EXPECT_EQ(fs::read_symlink(folder), "/nada/aqui");
    } else {
      EXPECT_EQ(read_bytes(folder), "não é nosso");
    }
    EXPECT_FALSE(fs::exists(current_record()));
  }
}

// A failing disk for chosen steps: the removal of a folder whose name begins with
// `removal_prefix` fails as a busy device, and, when named, the atomic replacement of the
// file `replace_name` in a folder named `replace_folder` fails with an I/O error.
class FailingDisk final : public platform::FileOps {
 public:
  // With replace_name left empty, only removals fail.
  FailingDisk(std::string removal_prefix, std::string replace_folder = "",
              std::string replace_name = "")
      : removal_prefix_(std::move(removal_prefix)),
        replace_folder_(std::move(replace_folder)),
        replace_name_(std::move(replace_name)) {}
  void replace(const fs::path& from, const fs::path& to) const override {
    // The empty check keeps the default arguments from matching a file with an empty name.
    if (!replace_name_.empty() && to.filename() == replace_name_ &&
        to.parent_path().filename() == replace_folder_) {
      throw fs::filesystem_error("replace", to, std::make_error_code(std::errc::io_error));
    }
    platform::FileOps::replace(from, to);
  }
  std::uintmax_t remove(const fs::path& path, platform::RetryBudget budget) const override {
    // The prefix is matched against the last name only: STAGING_PREFIX hits the staging folder,
    // and "1.4.0-" hits the install folder of 1.4.0.
    if (path.filename().string().starts_with(removal_prefix_)) {
      throw fs::filesystem_error("remove", path,
                                 std::make_error_code(std::errc::device_or_resource_busy));
    }
    // Other removals go through the base FileOps with the caller's retry budget.
    return platform::FileOps::remove(path, budget);
  }

 private:
  std::string removal_prefix_;
  std::string replace_folder_;
  std::string replace_name_;
};

TEST_F(StoreTest, AFailingRemovalReplacesWhatWasInFlight) {
  const std::string good = testing::package_bytes(default_files());
  std::string damaged = good;
  damaged[40] = static_cast<char>(damaged[40] ^ 0x55);
  struct Row {
    const char* name;
    FailingDisk ops;
    // damaged does not match the manifest's digest, so its download is refused.
    std::string archive;    // what the service serves under the manifest's digest
    // Decides which path the busy error must name.
    bool fails_on_staging;  // else on the install folder
    // When true, both a complete install folder and the current record must remain.
    bool installed;         // a complete install folder stays, and the current record
  };
  const std::vector<Row> rows = {
      {"the staging folder, after a success", FailingDisk(std::string(STAGING_PREFIX)), good, true,
       true},
      {"the staging folder, after a refused download", FailingDisk(std::string(STAGING_PREFIX)),
       damaged, true, false},
      {"the install folder, after the current record failed: the staging folder stays",
       FailingDisk("1.4.0-", "current", "corvane.json"), good, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    context_.user_root = local_ / row.name;
    service_.answer("GET", "/pacotes/corvane-1.4.0.zip", testing::body_response(row.archive));
    const InstallContext failing{client_, user_root(), row.ops};

    // Whatever the row, ensure_installed must throw, never return.
    try {
      ensure_installed(failing, product_, {});
      ADD_FAILURE() << "no failure";
    } catch (const fs::filesystem_error& error) {
      // The removal's own failure, in place of the result or the error in flight.
      EXPECT_EQ(error.code(), std::errc::device_or_resource_busy);
      // The path of the failed removal shows which of the two folders it was.
      EXPECT_EQ(error.path1().filename().string().starts_with(STAGING_PREFIX),
                row.fails_on_staging);
    }

    std::size_t staging = 0;
    // Each row leaves exactly one staging folder: the one whose removal failed, or the one that
    // was not reached when the install folder's removal failed.
    for (const std::string& name : names_in(product_root())) {
      staging += name.starts_with(STAGING_PREFIX) ? 1 : 0;
    }
    EXPECT_EQ(staging, 1u);
    // The install folder remains when the install succeeded, or when its own removal was the one
    // that failed.
    EXPECT_EQ(fs::exists(install_folder()), row.installed || !row.fails_on_staging);
    EXPECT_EQ(fs::exists(current_record()), row.installed);
    if (fs::exists(install_folder())) {
      // Whatever stays under the install folder's name is complete.
      EXPECT_NO_THROW(_validate_install(user_root(), product_, install_folder(), manifest_));
    }

    // The next call proceeds, beside the staging folder left behind.
    service_.answer("GET", "/pacotes/corvane-1.4.0.zip", testing::body_response(good));
    // The next call succeeds beside the leftover staging folder, with the full FileOps of
    // context_.
    EXPECT_EQ(install(), install_folder() / "bin" / "bot.exe");
    EXPECT_TRUE(fs::exists(current_record()));
  }
}

// A failing digest engine: its error is neither a runtime error nor a LauncherError, so the
// window shows its generic sentence, except in the download, which has a sentence for it.
TEST_F(StoreTest, AFailingDigestEngineShowsNoTextOfItsOwn) {
#if KESTRUN_DEV_SEAMS
  const auto expect_digest_error = [&] {
    try {
      install();
      ADD_FAILURE() << "no failure";
    } catch (const platform::DigestError& error) {
      // The engine's text is the injected one, and the cast shows the error is no runtime_error.
      EXPECT_EQ(error.what(), platform::INJECTED_DIGEST_FAILURE);
      EXPECT_EQ(dynamic_cast<const std::runtime_error*>(&error), nullptr);
    }
  };

  std::atomic<bool> failing{false};
  // The seam reads this flag on each use, so the test can switch failures on and off between
  // steps, or from at_step.
  context_.digests = platform::DigestSeam(failing);

  SCOPED_TRACE("in the download");
  failing = true;
  // During the download the digest error becomes DOWNLOAD_FAILED, and nothing is left behind.
  EXPECT_EQ(failure_of_install(), std::string(DOWNLOAD_FAILED));
  failing = false;
  expect_root_holds({});

  SCOPED_TRACE("validating what was just published");
  // Turns on failures only at the validate step, after publication.
  context_.at_step = [&](InstallStep step) {
    if (step == InstallStep::validate) {
      failing = true;
    }
  };
  expect_digest_error();
  failing = false;
  context_.at_step = nullptr;
  // When validating the just-published folder fails, the folder is removed and no record is
  // written.
  expect_root_holds({});  // the new folder removed again
  EXPECT_FALSE(fs::exists(current_record()));

  SCOPED_TRACE("validating an existing installation");
  install();
  // Fails while validating an existing installation: the DigestError passes through, and the
  // folder stays.
  failing = true;
  expect_digest_error();
  failing = false;
  expect_root_holds({install_folder().filename().string()});
  // With the engine working again, the same folder validates.
  EXPECT_EQ(_validate_install(user_root(), product_, install_folder(), manifest_),
            install_folder() / "bin" / "bot.exe");
#else
  GTEST_SKIP() << "the digest seam exists in development builds only";
#endif
}

TEST_F(StoreTest, ANewVersionIsInstalledBesideTheOldOne) {
  install();
  const fs::path old_folder = install_folder();
  const Manifest old_manifest = manifest_;
  std::vector<PackageFile> files = default_files();
  // A changed bot gives a different archive, digest and folder name.
  files[0].content = "o bot, versão nova";
  manifest_ = serve(product_, "1.5.0", files);

  const fs::path executable = install();

  EXPECT_EQ(executable, install_folder() / "bin" / "bot.exe");
  EXPECT_EQ(read_bytes(executable), "o bot, versão nova");
  // The old folder stays beside the new one, and the record points to the new folder.
  expect_root_holds({old_folder.filename().string(), install_folder().filename().string()});
  const json::Object record = read_object(current_record());
  EXPECT_EQ(*record.find("directory"), json::Value(install_folder().string()));
  EXPECT_EQ(*record.find("version"), json::Value("1.5.0"));
  // The old installation is untouched and still valid for its own manifest.
  EXPECT_EQ(_validate_install(user_root(), product_, old_folder, old_manifest),
            old_folder / "bin" / "bot.exe");
  EXPECT_EQ(read_bytes(old_folder / "bin" / "bot.exe"), "o bot");
}

TEST_F(StoreTest, ALeftoverStagingFolderDoesNotDisturb) {
  // A leftover with a staging-like name and a partial package.zip is neither removed nor reused by
  // the next install.
  fs::create_directories(product_root() / ".incoming-abcdefgh" / "payload");
  write_bytes(product_root() / ".incoming-abcdefgh" / "package.zip", "meio");
  install();
  expect_root_holds({install_folder().filename().string(), ".incoming-abcdefgh"});
}

TEST_F(StoreTest, RemovalStaysInsideTheProductRoot) {
  if (const auto reason = kestrun_testing::links_unavailable()) {
    GTEST_SKIP() << *reason;
  }
  const fs::path root = product_root();
  fs::create_directories(root / "dentro" / "mais");
  fs::create_directories(local_ / "fora");
  write_bytes(local_ / "fora" / "precioso.txt", "x");
  fs::create_directory_symlink(local_ / "fora", root / "ligada");
  fs::create_directory_symlink(local_ / "fora", root / "dentro" / "ligada");
  // The failure text for any path that is not a direct child of the product root.
  const std::string outside(OUTSIDE_PRODUCT_ROOT);

  struct Row {
    const char* name;
    fs::path path;
  };
  // Rows: deeper paths, links, paths through links, "." and ".." and outside paths are all
  // refused, without following anything.
  for (const Row& row : std::vector<Row>{
           {"two levels down", root / "dentro" / "mais"},
           {"a link in the root", root / "ligada"},
           {"through a link in the root", root / "ligada" / "precioso.txt"},
           {"the root's parent through ..", root / ".."},
           {"the root itself through .", root / "."},
           {"outside altogether", local_ / "fora"},
       }) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(failure_of([&] { _remove_generated(row.path, root); }), outside);
  }
  // The refused calls removed nothing.
  EXPECT_TRUE(fs::exists(root / "dentro" / "mais"));
  EXPECT_TRUE(fs::is_symlink(root / "ligada"));

  // A folder directly in the root goes with everything below it; links inside are removed as
  // links, and their targets stay.
  EXPECT_NO_THROW(_remove_generated(root / "dentro", root));
  // The whole subtree went, but the link inside was removed as a link: its target's file at 1532
  // is still there.
  EXPECT_FALSE(fs::exists(root / "dentro"));
  EXPECT_EQ(read_bytes(local_ / "fora" / "precioso.txt"), "x");
  // A direct child that does not exist is no error.
  EXPECT_NO_THROW(_remove_generated(root / "nunca-existiu", root));
}

// The largest markers the package rules admit: 25,000 files with paths of 240 code points of
// four-byte characters make a marker of about 25 MB, above the 8 MiB of an older cap. Such a
// package installs and validates.
TEST_F(StoreTest, AMarkerNearTheLimitsReadsBack) {
  // Skipped where the platform cannot hold such crowded folders.
  if (const auto reason = kestrun_testing::crowded_folders_unavailable()) {
    GTEST_SKIP() << *reason;
  }
  // Folder parts of 58 code points, the last part 52 four-byte characters and "-NNNNN.dat":
  // 3 × 58 + 3 + 62 = 239 code points, every part under 255 bytes.
  std::string wide;
  for (int i = 0; i < 52; ++i) {
    // One four-byte UTF-8 character per iteration, 52 in all: 208 bytes.
    wide += "\xF0\x9D\x84\x9E";  // U+1D11E
  }
  // Six more four-byte characters make 58 code points and 232 bytes, under the 255-byte limit of
  // one part.
  const std::string part = wide + "\xF0\x9D\x84\x9E\xF0\x9D\x84\x9E\xF0\x9D\x84\x9E" +
                           "\xF0\x9D\x84\x9E\xF0\x9D\x84\x9E\xF0\x9D\x84\x9E";  // 58
  const std::string folders = part + "/" + part + "/" + part + "/";
  std::vector<PackageFile> files = {{"bin/bot.exe", "o bot"}};
  // Holds "-NNNNN" and its terminator, 7 bytes.
  char number[8];
  // i runs from 1 to 24995, so 24995 empty data files are added beside the bot, each path being
  // 239 code points.
  for (int i = 1; i < 25000 - 4; ++i) {
    std::snprintf(number, sizeof number, "-%05d", i);
    files.push_back({folders + wide + number + ".dat", ""});
  }
  manifest_ = serve_archive(product_, "9.9.9", testing::package_bytes(files, true));

  const fs::path executable = install();

  const std::uintmax_t marker_size = fs::file_size(install_folder() / MARKER);
  // Above 8388608 bytes (8 MiB), yet still within MARKER_READ_LIMIT.
  EXPECT_GT(marker_size, 8388608u);
  EXPECT_LE(marker_size, MARKER_READ_LIMIT);
  EXPECT_EQ(_validate_install(user_root(), product_, install_folder(), manifest_), executable);
  reports_.clear();
  // The second call reads the large marker back and only validates: one report at 100 and no
  // download.
  install();
  EXPECT_EQ(reports_, (std::vector<Report>{{100, "Arquivos verificados. Pronto para abrir."}}));
}

}  // namespace
}  // namespace kestrun_unified::install
