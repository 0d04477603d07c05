// The pure parts of the bot launch: the Windows path comparison, the data folders and the
// child environment.
#include "kestrun_unified/launch/launch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kestrun_unified/common/config.h"

namespace kestrun_unified::launch {
namespace {

namespace fs = std::filesystem;

// Every field but the identifier is fixed, so the rows below differ only by the product id they
// pass in.
Product product_with_id(const std::string& id) {
  return Product(Product::Unchecked{}, id, "Servidor", "", "https://example/page",
                 "https://example/manifest.json", "bot/bot.exe", std::nullopt);
}

// One comparison row. `current_folder` is the folder that relative and drive- or root-relative
// forms are read against. `same` is the expected answer in both argument orders.
struct PathCase {
  const char* name;
  const char* given;
  const char* validated;
  const char* current_folder;
  bool same;
};

// Case, separator style and `.` components are ignored, but `..` is compared as written. So
// `apps\..\apps\bot.exe` differs from `apps\bot.exe`, while `a\..\B` equals `A/../b` because both
// sides keep the same `..`.
TEST(SameWindowsPath, ComparesAsWindowsDoesWithoutResolvingDotDot) {
  // Relative inputs only match when the current folder is absolute. With an empty folder or
  // `home/ana`, even identical texts compare unequal.
  const PathCase cases[] = {
      {"identical", R"(C:\Users\ana\apps\bot.exe)", R"(C:\Users\ana\apps\bot.exe)", R"(C:\)", true},
      {"letter case", R"(c:\USERS\Ana\Apps\BOT.exe)", R"(C:\Users\ana\apps\bot.exe)", R"(C:\)",
       true},
      {"non-ASCII letter case", "C:\\Usuários\\JOÃO\\Ação\\bot.exe",
       "c:\\usuários\\joão\\ação\\BOT.EXE", R"(C:\)", true},
      {"forward separators", "C:/Users/ana/apps/bot.exe", R"(C:\Users\ana\apps\bot.exe)", R"(C:\)",
       true},
      {"mixed separators", R"(C:\Users/ana\apps/bot.exe)", R"(C:\Users\ana\apps\bot.exe)", R"(C:\)",
       true},
      {"doubled separators", R"(C:\\Users\\\ana//apps\/bot.exe)", R"(C:\Users\ana\apps\bot.exe)",
       R"(C:\)", true},
      {"trailing separator", R"(C:\Users\ana\apps\bot.exe\)", R"(C:\Users\ana\apps\bot.exe)",
       R"(C:\)", true},
      {"dot components", R"(C:\.\Users\.\ana\apps\.\bot.exe\.)", R"(C:\Users\ana\apps\bot.exe)",
       R"(C:\)", true},
      {"relative path", R"(apps\bot.exe)", R"(C:\Users\ana\apps\bot.exe)", R"(C:\Users\ana)", true},
      {"relative path with dot", R"(.\apps\.\bot.exe)", R"(C:\Users\ana\apps\bot.exe)",
       R"(C:\Users\ana\)", true},
      {"relative validated path", R"(C:\Users\ana\apps\bot.exe)", "apps/bot.exe", R"(c:\users\ana)",
       true},
      {"root-relative on the current drive", R"(\Users\ana\apps\bot.exe)",
       R"(C:\Users\ana\apps\bot.exe)", R"(C:\Windows)", true},
      {"root-relative on another drive", R"(\Users\ana\apps\bot.exe)",
       R"(C:\Users\ana\apps\bot.exe)", R"(D:\Windows)", false},
      {"drive-relative on the current drive", R"(C:apps\bot.exe)", R"(C:\Users\ana\apps\bot.exe)",
       R"(c:\Users\ana)", true},
      {"drive-relative on another drive", R"(C:apps\bot.exe)", R"(C:\Users\ana\apps\bot.exe)",
       R"(D:\Users\ana)", false},
      {"dot-dot reaching the same file", R"(C:\Users\ana\apps\..\apps\bot.exe)",
       R"(C:\Users\ana\apps\bot.exe)", R"(C:\)", false},
      {"relative dot-dot reaching the same file", R"(..\ana\apps\bot.exe)",
       R"(C:\Users\ana\apps\bot.exe)", R"(C:\Users\ana)", false},
      {"dot-dot counted as written on both sides", R"(C:\a\..\B\bot.exe)", "c:/A/../b//bot.exe",
       R"(C:\)", true},
      {"another file", R"(C:\Users\ana\apps\bot2.exe)", R"(C:\Users\ana\apps\bot.exe)", R"(C:\)",
       false},
      {"the folder of the file", R"(C:\Users\ana\apps)", R"(C:\Users\ana\apps\bot.exe)", R"(C:\)",
       false},
      {"another drive", R"(D:\Users\ana\apps\bot.exe)", R"(C:\Users\ana\apps\bot.exe)", R"(C:\)",
       false},
      {"UNC letter case and separators", R"(\\SRV\Share\apps\bot.exe)", "//srv/share/apps/bot.exe",
       R"(C:\)", true},
      {"UNC against a drive", R"(\\srv\share\bot.exe)", R"(C:\srv\share\bot.exe)", R"(C:\)", false},
      {"root-relative within a UNC current folder", R"(\apps\bot.exe)",
       R"(\\srv\share\apps\bot.exe)", R"(\\srv\share\home\ana)", true},
      {"POSIX folders", "/home/ana//apps/./bot.exe", "/home/ana/apps/bot.exe", "/", true},
      {"POSIX relative path", "apps/bot.exe", "/home/ana/apps/bot.exe", "/home/ana", true},
      {"POSIX dot-dot", "/home/ana/x/../apps/bot.exe", "/home/ana/apps/bot.exe", "/", false},
      {"relative path without a current folder", "apps/bot.exe", "apps/bot.exe", "", false},
      {"relative path with a relative current folder", "bot.exe", "bot.exe", "home/ana", false},
  };
  for (const PathCase& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(_same_windows_path(row.given, row.validated, row.current_folder), row.same);
    // The swapped call checks that the comparison is symmetric. This matters for rows where only
    // the validated side is relative or root-relative.
    EXPECT_EQ(_same_windows_path(row.validated, row.given, row.current_folder), row.same);
  }
}

// Only the exact ids `corvane` and `duskmoor` get fixed folders beside the user root. `corvanex`
// and `duskmoor-2` show that a prefix is not enough; they fall back to `<user root>/data/<id>`.
TEST(DataDirectory, TwoIdentifiersLiveOutsideTheUserRoot) {
  const Roots roots{"/home/ana/AppData/Local", "/home/ana/AppData/Local/Ferrowick/KestrunSuite"};
  struct Row {
    const char* id;
    fs::path folder;
  };
  const Row rows[] = {
      {"corvane", "/home/ana/AppData/Local/Ferrowick/KestrunWorkbench/data"},
      {"duskmoor", "/home/ana/AppData/Local/Ferrowick/KestrunDuskmoor/data"},
      {"corvanex", "/home/ana/AppData/Local/Ferrowick/KestrunSuite/data/corvanex"},
      {"duskmoor-2", "/home/ana/AppData/Local/Ferrowick/KestrunSuite/data/duskmoor-2"},
      {"x", "/home/ana/AppData/Local/Ferrowick/KestrunSuite/data/x"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.id);
    // Both sides are lexically normalised, so only the components are compared, not the separator
    // spelling.
    EXPECT_EQ(_data_directory(product_with_id(row.id), roots).lexically_normal(),
              row.folder.lexically_normal());
  }
}

// Computing the child environment and the data folder must leave the disk untouched. This holds
// for the two special ids and for an ordinary one.
TEST(DataDirectory, NamesTheFolderWithoutCreatingIt) {
  const fs::path local = fs::temp_directory_path() / "kestrun-launch-data-untouched";
  // A leftover folder from an earlier run would make the `exists` checks meaningless, so it is
  // cleared first.
  fs::remove_all(local);
  const Roots roots{local, local / "Ferrowick" / "KestrunSuite"};
  for (const char* id : {"corvane", "duskmoor", "other"}) {
    SCOPED_TRACE(id);
    _child_environment(product_with_id(id), "token", {}, roots);
    EXPECT_FALSE(fs::exists(_data_directory(product_with_id(id), roots)));
  }
  // Checking `local` itself also shows that no parent folder, such as Ferrowick, was created along
  // the way.
  EXPECT_FALSE(fs::exists(local));
}

// The nine variables that follow the pass-through ones, for `product_id` and `token`.
platform::Environment own_variables(const std::string& product_id, const std::string& token,
                                    const std::string& data_folder) {
  // The order is fixed, and later tests index into it. Position 2 and 3 are the two data-folder
  // variables, which hold the same path, and position 4 is the product id.
  return {{"KESTRUN_API_URL", API},
          {"KESTRUN_ACCESS_TOKEN", token},
          {"KESTRUN_LAB_DATA_DIR", data_folder},
          {"KESTRUN_DESKTOP_DATA_DIR", data_folder},
          {"KESTRUN_PRODUCT_ID", product_id},
          {"PYTHONUTF8", "1"},
          {"PYTHONIOENCODING", "utf-8"},
          {"PYTHONDONTWRITEBYTECODE", "1"},
          {"PYINSTALLER_RESET_ENVIRONMENT", "1"}};
}

// Each row lists what the launcher has and which of those entries reach the child. The nine own
// variables are then always appended after them. Names are matched case-insensitively: `Path`,
// `tmp` and `ſystemroot` pass. Proxies, Python search paths, the computer name and near-misses
// such as `PATHX` or ` PATH` do not.
TEST(ChildEnvironment, PassesOnlyTheListedVariablesThenSetsItsOwn) {
  const Roots roots{"/srv/local", "/srv/local/Ferrowick/KestrunSuite"};
  struct Row {
    const char* name;
    platform::Environment launcher;
    platform::Environment passed;
  };
  // In the `nine never pass` row, launcher copies of the nine own names are dropped even in
  // another case. Only `OS` survives, and the appended values come from the product, the token and
  // the roots.
  const Row rows[] = {
      {"nothing to pass", {}, {}},
      {"mixed-case names keep their spelling and order",
       {{"Path", "C:\\Windows;C:\\bin"},
        {"SystemRoot", "C:\\Windows"},
        {"tmp", "C:\\Temp"},
        {"ProgramFiles(x86)", "C:\\PF86"},
        {"dotnet_root(X86)", "C:\\dn"}},
       {{"Path", "C:\\Windows;C:\\bin"},
        {"SystemRoot", "C:\\Windows"},
        {"tmp", "C:\\Temp"},
        {"ProgramFiles(x86)", "C:\\PF86"},
        {"dotnet_root(X86)", "C:\\dn"}}},
      {"proxies, runtime settings and the computer name are dropped",
       {{"HTTP_PROXY", "http://proxy:3128"},
        {"https_proxy", "http://proxy:3128"},
        {"NO_PROXY", "*"},
        {"PATH", "/usr/bin"},
        {"PYTHONPATH", "/evil"},
        {"PYTHONHOME", "/evil"},
        {"COMPUTERNAME", "PC-ANA"},
        {"LD_PRELOAD", "/evil.so"},
        {"TEMP", "/tmp/ana"}},
       {{"PATH", "/usr/bin"}, {"TEMP", "/tmp/ana"}}},
      {"no TEMP is invented",
       {{"TMP", "/tmp"}, {"USERNAME", "ana"}},
       {{"TMP", "/tmp"}, {"USERNAME", "ana"}}},
      {"the launcher's own values of the nine never pass",
       {{"PYTHONUTF8", "0"},
        {"PYTHONIOENCODING", "latin-1"},
        {"KESTRUN_ACCESS_TOKEN", "stolen"},
        {"KESTRUN_API_URL", "https://evil.example"},
        {"kestrun_product_id", "other"},
        {"OS", "Windows_NT"}},
       {{"OS", "Windows_NT"}}},
      {"names upper-cased with the full Unicode mapping",
       {{"\u017Fystemroot", "long s"},      // ſ upper-cases to S
        {"W\u0131ndir", "dotless i"},       // ı upper-cases to I
        {"sy\uFB06emroot", "ligature st"},  // ﬆ upper-cases to ST
        {"PATH\xFF", "an invalid byte"},    // never vanishes
        {"\u0440ath", "Cyrillic er"}},      // р upper-cases to Р, not P
       {{"\u017Fystemroot", "long s"},
        {"W\u0131ndir", "dotless i"},
        {"sy\uFB06emroot", "ligature st"}}},
      {"names that only resemble listed ones",
       {{"PATHX", "a"}, {"PAT", "b"}, {" PATH", "c"}, {"PATH ", "d"}, {"WINDIR2", "e"}, {"", "f"}},
       {}},
      {"both spellings of one name pass, as the environment lists them",
       {{"PATH", "/a"}, {"Path", "/b"}},
       {{"PATH", "/a"}, {"Path", "/b"}}},
      {"values pass byte for byte",
       {{"APPDATA", "C:\\Users\\João\\AppData\\Roaming"}, {"HOMEPATH", ""}},
       {{"APPDATA", "C:\\Users\\João\\AppData\\Roaming"}, {"HOMEPATH", ""}}},
  };
  // This is `<user root>/data/vale` for the roots above. `vale` is not one of the two ids that
  // live outside the user root.
  const std::string data_folder = "/srv/local/Ferrowick/KestrunSuite/data/vale";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The expected list is built as the passed entries in launcher order, then the nine own
    // variables. This means `_child_environment` must never reorder or merge what it passes.
    platform::Environment expected = row.passed;
    for (auto& variable : own_variables("vale", "tok.en-1", data_folder)) {
      expected.push_back(variable);
    }
    EXPECT_EQ(_child_environment(product_with_id("vale"), "tok.en-1", row.launcher, roots),
              expected);
  }
}

// Each listed name is added twice, once as written and once lower-cased. So N names give 2N
// launcher entries and 2N + 9 child entries.
TEST(ChildEnvironment, EveryPassThroughNameIsPassedUnderAnySpelling) {
  platform::Environment launcher;
  for (const std::string_view name : PASS_THROUGH_NAMES) {
    std::string lower(name);
    for (char& c : lower) {
      // Only ASCII letters are lowered here. Any other byte of a name is left as it is.
      c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    launcher.emplace_back(std::string(name), "upper");
    launcher.emplace_back(lower, "lower");
  }
  const platform::Environment environment =
      _child_environment(product_with_id("vale"), "t", launcher, Roots{"/l", "/u"});
  ASSERT_EQ(environment.size(), launcher.size() + 9);
  // `std::equal` over the launcher's range checks the child's leading entries. Both spellings of
  // every name must come first, unchanged and in their original order, before the nine own
  // variables.
  EXPECT_TRUE(std::equal(launcher.begin(), launcher.end(), environment.begin()));
}

// With an empty launcher environment the child holds only the nine own variables. That lets
// positions 2 to 4 be checked directly.
TEST(ChildEnvironment, BothDataFolderVariablesHoldTheSameFullPath) {
  const fs::path current = fs::current_path();
  struct Row {
    const char* label;
    const char* id;
    Roots roots;
    fs::path folder;
  };
  // In the last row, relative roots such as `rel` must come out as `<current
  // folder>/rel/Ferrowick/KestrunSuite/data/vale`. The expected folder is built from
  // `fs::current_path()` for that reason.
  const Row rows[] = {
      {"corvane",
       "corvane",
       {"/l", "/l/Ferrowick/KestrunSuite"},
       "/l/Ferrowick/KestrunWorkbench/data"},
      {"duskmoor",
       "duskmoor",
       {"/l", "/l/Ferrowick/KestrunSuite"},
       "/l/Ferrowick/KestrunDuskmoor/data"},
      {"corvanex",
       "corvanex",
       {"/l", "/l/Ferrowick/KestrunSuite"},
       "/l/Ferrowick/KestrunSuite/data/corvanex"},
      {"relative roots are made full",
       "vale",
       {"rel", "rel/Ferrowick/KestrunSuite"},
       current / "rel/Ferrowick/KestrunSuite/data/vale"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const platform::Environment environment =
        _child_environment(product_with_id(row.id), "t", {}, row.roots);
    ASSERT_EQ(environment.size(), 9u);
    EXPECT_EQ(environment[2].first, "KESTRUN_LAB_DATA_DIR");
    EXPECT_EQ(environment[3].first, "KESTRUN_DESKTOP_DATA_DIR");
    EXPECT_EQ(environment[2].second, environment[3].second);
    // The value must already be absolute in the environment. A relative root resolved later by the
    // bot would depend on the bot's own working folder.
    EXPECT_TRUE(fs::path(environment[2].second).is_absolute());
    EXPECT_EQ(fs::path(environment[2].second).lexically_normal(), row.folder.lexically_normal());
    // The product id variable carries the id exactly as given, including for the two ids whose
    // data folder lies outside the user root.
    EXPECT_EQ(environment[4].second, row.id);
  }
}

}  // namespace
}  // namespace kestrun_unified::launch
