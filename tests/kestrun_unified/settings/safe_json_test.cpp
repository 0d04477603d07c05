// The safe local JSON helpers on real files: capped reads that never fail, folder creation
// that refuses links anywhere on the way, and the atomic writer under simulated disk failures.
#include "kestrun_unified/settings/safe_json.h"

#include <regex>

#include <gtest/gtest.h>

#include "settings_test_support.h"

namespace kestrun_unified::settings {
namespace {

namespace fs = std::filesystem;
using testing::entries;
using testing::FailingFileOps;
using testing::FailingStep;
using testing::launcher_error_of;
using testing::native_lines;
using testing::read_bytes;
using testing::TempFolder;
using testing::write_bytes;

// Builds a one-member object, used both as input to write and as the value expected back.
json::Object object_with(std::string key, json::Value value) {
  json::Object object;
  object.set(std::move(key), std::move(value));
  return object;
}

// Makes depth arrays nested inside each other, e.g. nested(3) is "[[[]]]".
std::string nested(int depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// Every row must give an empty object and never throw: a byte-order mark, a top level that is not
// an object, malformed text, invalid UTF-8, a lone surrogate, and nesting deeper than the limit.
// The valid file written last shows that the same name does parse once its content is good.
TEST(ReadJson, GivesAnEmptyObjectForEveryUnusableFile) {
  TempFolder temp;
  const std::string valid = R"({"k": 1})";
  const struct {
    const char* name;
    std::string bytes;
  } rows[] = {
      {"byte-order mark", "\xEF\xBB\xBF" + valid},
      {"array", R"([{"k": 1}])"},
      {"string", R"("{\"k\": 1}")"},
      {"number", "7"},
      {"null", "null"},
      {"empty file", ""},
      {"not json", "{k: 1}"},
      {"trailing data", valid + " {}"},
      {"cut short", R"({"k": )"},
      {"latin-1 byte", "{\"k\": \"caf\xE9\"}"},
      {"overlong utf-8", "{\"k\": \"\xC0\xAF\"}"},
      {"lone surrogate escape", R"({"k": "\ud800"})"},
      {"too deep", "{\"k\": " + nested(static_cast<int>(json::MAX_DEPTH) + 10) + "}"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    write_bytes(temp / "file.json", row.bytes);
    EXPECT_TRUE(_read_json(temp / "file.json").empty());
  }
  write_bytes(temp / "file.json", valid);
  EXPECT_EQ(_read_json(temp / "file.json"), object_with("k", 1));
}

// Links and special files are added only where the platform can make them. Even a link to a valid
// file must read as empty.
TEST(ReadJson, GivesAnEmptyObjectForWhatIsNoFile) {
  TempFolder temp;
  write_bytes(temp / "target.json", R"({"k": 1})");
  fs::create_directory(temp / "folder.json");
  std::vector<std::string> names = {"folder.json", "missing.json", "target.json/below"};
  if (!kestrun_testing::links_unavailable()) {
    fs::create_symlink(temp / "target.json", temp / "link.json");
    names.push_back("link.json");
  }
  if (!kestrun_testing::special_files_unavailable()) {
    kestrun_testing::make_special_file(temp / "pipe.json");
    names.push_back("pipe.json");
  }
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(_read_json(temp / name).empty());
  }
  // The target itself parses, so the empty result for link.json comes from the link, not from its
  // content.
  EXPECT_FALSE(_read_json(temp / "target.json").empty());
}

TEST(ReadJson, ReadsAFileOfExactlyTheLimit) {
  TempFolder temp;
  const std::string head = R"({"pad": ")";
  const std::string tail = "\"}";
  for (const std::size_t limit : {JSON_READ_LIMIT, std::size_t{100}}) {
    SCOPED_TRACE(limit);
    // For limit 100: head is 9 bytes and tail 2, so 89 x's make exactly 100. The over file adds
    // one space, which JSON allows, so its refusal can only come from the size cap.
    const std::string exact = head + std::string(limit - head.size() - tail.size(), 'x') + tail;
    ASSERT_EQ(exact.size(), limit);
    write_bytes(temp / "exact.json", exact);
    write_bytes(temp / "over.json", exact + " ");
    EXPECT_EQ(_read_json(temp / "exact.json", limit).size(), 1u);
    EXPECT_TRUE(_read_json(temp / "over.json", limit).empty());
  }
}

// _mkdir creates every missing ancestor and accepts a folder that already exists. A trailing empty
// component, which is a final separator, also works.
TEST(Mkdir, CreatesTheFolderWithItsMissingAncestors) {
  TempFolder temp;
  const fs::path deep = temp / "a" / "b" / "c";
  _mkdir(deep);
  EXPECT_TRUE(fs::is_directory(deep));
  _mkdir(deep);  // existing: no error
  _mkdir(temp / "a" / "b" / "d" / "");
  EXPECT_TRUE(fs::is_directory(temp / "a" / "b" / "d"));
}

// Each path has a link somewhere. _mkdir must raise LINKED_FOLDER while real stays empty and the
// listing of temp is unchanged. The ".." row would name temp/new if ".." were dropped lexically,
// yet the link is still caught.
TEST(Mkdir, RefusesALinkAnywhereBeforeCreatingAnything) {
  SKIP_WITHOUT_LINKS();
  TempFolder temp;
  fs::create_directory(temp / "real");
  fs::create_directory_symlink(temp / "real", temp / "link");
  fs::create_directory_symlink(temp / "nowhere", temp / "dangling");
  const struct {
    const char* name;
    fs::path path;
  } rows[] = {
      {"the folder itself", temp / "link"},
      {"the folder itself, with a final separator", temp / "link" / ""},
      {"a dangling link as the folder", temp / "dangling"},
      {"a parent", temp / "link" / "new"},
      {"a distant ancestor", temp / "link" / "new" / "deeper" / "deepest"},
      {"an ancestor hidden by ..", temp / "link" / ".." / "new"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(launcher_error_of([&] { _mkdir(row.path); }), LINKED_FOLDER);
    EXPECT_TRUE(entries(temp / "real").empty());
    EXPECT_EQ(entries(temp.path()), (std::set<std::string>{"dangling", "link", "real"}));
  }
  // The dangling link was never followed, so its target was not created.
  EXPECT_FALSE(fs::exists(temp / "nowhere"));
}

// A regular file in the parent's place gives the raw filesystem_error rather than a LauncherError.
TEST(Mkdir, PassesCreationFailuresThrough) {
  TempFolder temp;
  write_bytes(temp / "file", "x");
  EXPECT_THROW(_mkdir(temp / "file" / "below"), fs::filesystem_error);
}

class AtomicJson : public ::testing::Test {
 protected:
  TempFolder temp_;
  // The target sits in a folder that does not exist yet, so each write must create "nested" first.
  const fs::path target_ = temp_ / "nested" / "settings.json";
};

TEST_F(AtomicJson, WritesTheWrittenFormInThePlatformsLineEnds) {
  json::Object inner;
  inner.set("list", json::Array{json::Value(1), json::Value("dois"), json::Value(nullptr)});
  inner.set("empty", json::Object());
  json::Object value;
  value.set("zeta", json::Value("ação \"citada\"\\"));
  value.set("alpha", json::Value(std::move(inner)));
  value.set("flag", json::Value(false));
  _atomic_json(target_, json::Value(value));
  // Members keep insertion order (zeta before alpha). The expected text uses two-space indents,
  // escapes the quote and backslash, keeps non-ASCII as UTF-8, writes {} for an empty object and
  // ends with a newline. native_lines turns "\n" into the platform's line ends.
  EXPECT_EQ(read_bytes(target_), native_lines("{\n"
                                              "  \"zeta\": \"ação \\\"citada\\\"\\\\\",\n"
                                              "  \"alpha\": {\n"
                                              "    \"list\": [\n"
                                              "      1,\n"
                                              "      \"dois\",\n"
                                              "      null\n"
                                              "    ],\n"
                                              "    \"empty\": {}\n"
                                              "  },\n"
                                              "  \"flag\": false\n"
                                              "}\n"));
  // Only settings.json remains, so the temporary file did not outlive the write.
  EXPECT_EQ(entries(target_.parent_path()), (std::set<std::string>{"settings.json"}));
  EXPECT_EQ(_read_json(target_), value);
}

TEST_F(AtomicJson, ReplacesTheFileThroughATemporaryFileBesideIt) {
  // Records where the replacement came from, then lets it happen.
  class Recording final : public platform::FileOps {
   public:
    void replace(const fs::path& from, const fs::path& to) const override {
      from_ = from;
      before_ = read_bytes(to);
      FileOps::replace(from, to);
    }
    mutable fs::path from_;
    mutable std::string before_;
  };
  _atomic_json(target_, json::Value(object_with("v", 1)));
  const Recording recording;
  _atomic_json(target_, json::Value(object_with("v", 2)), recording);
  // The temporary file sits in the target's own folder, so replace moves it within one volume.
  EXPECT_EQ(recording.from_.parent_path(), target_.parent_path());
  EXPECT_TRUE(std::regex_match(recording.from_.filename().string(),
                               std::regex(R"(\.json-[a-z0-9_]{8}\.tmp)")))
      << recording.from_;
  EXPECT_EQ(recording.before_, native_lines("{\n  \"v\": 1\n}\n"));
  EXPECT_EQ(read_bytes(target_), native_lines("{\n  \"v\": 2\n}\n"));
  EXPECT_EQ(entries(target_.parent_path()), (std::set<std::string>{"settings.json"}));
}

TEST_F(AtomicJson, ADiskFailureLeavesThePreviousFileAndNoTemporaryFile) {
  _atomic_json(target_, json::Value(object_with("v", 1)));
  const std::string before = read_bytes(target_);
  // Each step of the write fails in turn. The io_error must reach the caller unchanged, and being
  // translated into a LauncherError counts as a failure. After every step the old content stays
  // and no temporary file is left.
  for (const FailingStep step :
       {FailingStep::write, FailingStep::sync, FailingStep::close, FailingStep::replace}) {
    SCOPED_TRACE(testing::name_of(step));
    const FailingFileOps failing(step);
    try {
      _atomic_json(target_, json::Value(object_with("v", 2)), failing);
      ADD_FAILURE() << "the failure did not reach the caller";
    } catch (const unified_launcher::LauncherError& error) {
      ADD_FAILURE() << "translated into " << error.what();
    } catch (const std::system_error& error) {
      EXPECT_EQ(error.code(), std::errc::io_error);
    }
    EXPECT_EQ(read_bytes(target_), before);
    EXPECT_EQ(entries(target_.parent_path()), (std::set<std::string>{"settings.json"}));
  }
}

TEST_F(AtomicJson, RefusesALinkAtTheTargetAndLeavesLinkAndTargetAlone) {
  SKIP_WITHOUT_LINKS();
  write_bytes(temp_ / "elsewhere.json", "precious");
  fs::create_directories(target_.parent_path());
  // Both a link to an existing file and a dangling link must give LINKED_FILE. The link keeps its
  // target, no temporary file is left, the linked file keeps its bytes and the dangling target is
  // never created.
  for (const bool dangling : {false, true}) {
    SCOPED_TRACE(dangling ? "dangling link" : "link to a file");
    const fs::path pointed = temp_ / (dangling ? "nowhere.json" : "elsewhere.json");
    // Removes the previous round's link. In the first round nothing is there yet, and removing it
    // is no error.
    fs::remove(target_);
    fs::create_symlink(pointed, target_);
    EXPECT_EQ(launcher_error_of([&] { _atomic_json(target_, json::Value(json::Object())); }),
              LINKED_FILE);
    EXPECT_TRUE(fs::is_symlink(target_));
    EXPECT_EQ(fs::read_symlink(target_), pointed);
    EXPECT_EQ(entries(target_.parent_path()), (std::set<std::string>{"settings.json"}));
  }
  EXPECT_EQ(read_bytes(temp_ / "elsewhere.json"), "precious");
  EXPECT_FALSE(fs::exists(temp_ / "nowhere.json"));
}

// Here the folder itself is a link. The write is refused with LINKED_FOLDER before anything lands
// in real.
TEST_F(AtomicJson, RefusesALinkedFolderBeforeCreatingAnything) {
  SKIP_WITHOUT_LINKS();
  fs::create_directory(temp_ / "real");
  fs::create_directory_symlink(temp_ / "real", temp_ / "nested");
  EXPECT_EQ(launcher_error_of([&] { _atomic_json(target_, json::Value(json::Object())); }),
            LINKED_FOLDER);
  EXPECT_TRUE(entries(temp_ / "real").empty());
}

// The stale file's name matches the temporary-file pattern, yet the writer neither removes nor
// overwrites it.
TEST_F(AtomicJson, LeavesATemporaryFileOfAnEarlierProcessAlone) {
  const fs::path stale = target_.parent_path() / ".json-abcd_123.tmp";
  write_bytes(stale, "{\"half\": ");
  _atomic_json(target_, json::Value(object_with("v", 1)));
  EXPECT_EQ(read_bytes(stale), "{\"half\": ");
  EXPECT_EQ(entries(target_.parent_path()),
            (std::set<std::string>{".json-abcd_123.tmp", "settings.json"}));
}

}  // namespace
}  // namespace kestrun_unified::settings
