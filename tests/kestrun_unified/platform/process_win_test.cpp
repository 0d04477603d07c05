// Process creation on Windows with the stand-in bot: the environment block exactly as built,
// no handle of the launcher's inherited, the arguments read back exactly, the working
// folder, a program beyond 260 characters under a non-ASCII user folder, and working folders
// beyond 258 characters, given in their short form or refused before the system is asked.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kestrun_unified/platform/files.h"
#include "kestrun_unified/platform/process.h"
#include "kestrun_unified/platform/win32_util.h"
#include "tests/kestrun_unified/launch/probe_report_win.h"
#include "tests/support/wine.h"

namespace kestrun_unified::platform {
namespace {

namespace fs = std::filesystem;
using Report = launch_test::ProbeReport;
using launch_test::added_by_the_system;
using launch_test::names_equal;
using launch_test::without;

// The stand-in bot, built beside this test program.
fs::path probe_program() {
  // The buffer holds 32768 wide characters, the longest path Windows allows. GetModuleFileNameW
  // returns the number of characters it wrote, so the path is built from exactly those characters.
  wchar_t self[32768];
  const DWORD length = GetModuleFileNameW(nullptr, self, 32768);
  return fs::path(std::wstring(self, length)).parent_path() / L"launch_probe.exe";
}

// Building the path from a std::u8string makes std::filesystem read the bytes as UTF-8 whatever
// the active code page is. The escaped literals below therefore turn into the intended non-ASCII
// names.
fs::path utf8_path(std::string_view text) {
  return fs::path(std::u8string(text.begin(), text.end()));
}

// Owns a fresh uniquely named folder under the temporary directory for one test and removes the
// whole tree when it goes out of scope. Copying is deleted so the tree has exactly one owner.
class Folder {
 public:
  Folder() : path_(create_unique_directory(fs::temp_directory_path(), "kestrun-spawn-test-")) {}
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  // Errors from remove_tree are swallowed because an exception escaping a destructor (noexcept by
  // default) would terminate the test program.
  ~Folder() {
    try {
      remove_tree(path_);
    } catch (...) {
    }
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Reads a variable from this test program's own environment. If the variable is unset, the length
// is zero and the result is an empty string.
std::string variable(const char* name) {
  wchar_t value[32768];
  const DWORD length = GetEnvironmentVariableW(win32::to_wide(name).c_str(), value, 32768);
  return win32::to_utf8(std::wstring_view(value, length));
}

// The probe's first argument is its own path, as argv[0] would be. The environment is deliberately
// unsorted, mixes upper and lower case, and includes a non-ASCII value and an empty value.
// KESTRUN_LAB_DATA_DIR names the same folder that Report::wait_for is later given.
LaunchOptions probe_launch(const fs::path& program, const fs::path& folder) {
  LaunchOptions options;
  options.program = program;
  options.arguments = {win32::to_utf8(program.native())};
  options.working_folder = folder;
  options.environment = {
      {"SystemRoot", variable("SystemRoot")},
      {"zeta", "\xC3\xA9ltimo"},
      {"Alpha", "1"},
      {"KESTRUN_LAB_DATA_DIR", win32::to_utf8(folder.native())},
      {"Path", variable("SystemRoot") + "\\system32"},
      {"KESTRUN_ACCESS_TOKEN", "token-de-teste"},
      {"beta", ""},
  };
  return options;
}

TEST(Win32Spawn, TheChildSeesExactlyTheEnvironmentBlockArgumentsAndFolder) {
  Folder temp;
  LaunchOptions options = probe_launch(probe_program(), temp.path());
  // These arguments exercise command-line quoting: a space, an empty argument, an inner quote, a
  // trailing backslash, a quoted path ending in a backslash, and a character outside the Basic
  // Multilingual Plane.
  options.arguments.insert(options.arguments.end(),
                           {"simples", "com espa\xC3\xA7o", "", R"(aspas"dentro)", R"(barra\)",
                            R"(C:\pasta com espaço\)", "\xF0\x9F\x98\x80"});
  // spawn_detached returns a positive value on success; failures are reported as SpawnError.
  ASSERT_GT(spawn_detached(options), 0);
  const Report report = Report::wait_for(temp.path());

  // The raw command line is printed on failure so a quoting mistake can be seen directly.
  EXPECT_EQ(report.arguments, options.arguments) << report.command_line;
  EXPECT_TRUE(names_equal(report.folder, win32::to_utf8(temp.path().native()))) << report.folder;

  // The block as the launcher built it (sorted by name without regard to case), with the
  // system's own additions and SystemRoot's place aside; SystemRoot's value still counts.
  Environment expected;
  const std::u16string block = windows_environment_block(options.environment);
  // Entries are separated by NUL characters and the block ends with an empty entry, so the loop
  // stops at the first NUL found where an entry would start.
  for (std::size_t at = 0; at < block.size() && block[at] != u'\0';) {
    const std::size_t end = block.find(u'\0', at);
    const std::wstring entry(block.begin() + at, block.begin() + end);
    const std::string text = win32::to_utf8(entry);
    // The search for '=' starts at index 1 because a Windows variable name may itself begin with
    // '='. For example, "Alpha=1" has its '=' at index 5, giving the name "Alpha" and the value
    // "1".
    const std::size_t equals = text.find('=', 1);
    expected.emplace_back(text.substr(0, equals), text.substr(equals + 1));
    at = end + 1;
  }
  Environment seen;
  for (const auto& variable : report.environment) {
    // Variables the system puts into every child's environment are dropped unless the launcher
    // supplied them itself.
    if (!added_by_the_system(variable.first, options.environment)) {
      seen.push_back(variable);
    }
  }
  EXPECT_EQ(without(seen, "SystemRoot"), without(expected, "SystemRoot"));
  const auto root = std::find_if(seen.begin(), seen.end(), [](const auto& variable) {
    return names_equal(variable.first, "SystemRoot");
  });
  ASSERT_NE(root, seen.end());
  EXPECT_EQ(root->second, variable("SystemRoot"));
}

TEST(Win32Spawn, NoHandleOfTheLauncherReachesTheChild) {
  Folder temp;
  const fs::path marker = temp.path() / L"marker.txt";
  // bInheritHandle is TRUE, so this handle would pass to any child created with inheritance. Only
  // the spawn's own choice keeps it out.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const win32::UniqueHandle handle(CreateFileW(win32::extended_path(marker).c_str(), GENERIC_WRITE,
                                               FILE_SHARE_READ | FILE_SHARE_DELETE, &inheritable,
                                               CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(handle.valid());
  LaunchOptions options = probe_launch(probe_program(), temp.path());
  // The handle's numeric value is passed to the probe, which reports an empty string when the
  // value is not an open handle in its own process.
  options.environment.emplace_back("KESTRUN_TEST_INHERITABLE",
                                   std::to_string(reinterpret_cast<std::uintptr_t>(handle.get())));
  ASSERT_GT(spawn_detached(options), 0);
  const Report report = Report::wait_for(temp.path());
  ASSERT_TRUE(report.inherited.has_value());
  EXPECT_EQ(*report.inherited, "") << "the child holds the launcher's handle";

  // The probe does see a handle that a creation with inheritance passes on: the check above
  // can fail.
  const Folder control;
  // CreateProcessW may modify the command line it receives, so the command line must be a writable
  // buffer.
  std::wstring command = L"probe";
  const std::u16string block =
      windows_environment_block({{"SystemRoot", variable("SystemRoot")},
                                 {"KESTRUN_LAB_DATA_DIR", win32::to_utf8(control.path().native())},
                                 {"KESTRUN_TEST_INHERITABLE",
                                  std::to_string(reinterpret_cast<std::uintptr_t>(handle.get()))}});
  // wchar_t is 16 bits on Windows, so the UTF-16 block copies unit for unit into a buffer
  // CreateProcessW accepts.
  std::wstring environment(block.begin(), block.end());
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION created{};
  // bInheritHandles is TRUE, and CREATE_UNICODE_ENVIRONMENT tells the system that the block is
  // UTF-16 rather than ANSI.
  ASSERT_TRUE(CreateProcessW(probe_program().c_str(), command.data(), nullptr, nullptr, TRUE,
                             CREATE_UNICODE_ENVIRONMENT, environment.data(), control.path().c_str(),
                             &startup, &created));
  // Both handles are closed when the test ends; the child keeps running.
  const win32::UniqueHandle process(created.hProcess);
  const win32::UniqueHandle thread(created.hThread);
  const Report inheriting = Report::wait_for(control.path());
  ASSERT_TRUE(inheriting.inherited.has_value());
  EXPECT_NE(*inheriting.inherited, "");
}

// A folder below `base` of `levels` levels of a long non-ASCII name.
fs::path nested_folder(const fs::path& base, int levels) {
  fs::path folder = base;
  for (int level = 0; level < levels; ++level) {
    folder /= utf8_path("instala\xC3\xA7\xC3\xA3o-de-um-bot-com-nome-longo");
  }
  create_folders(folder);
  return folder;
}

// The short (8.3) form of `folder` as the volume keeps it, without the extended prefix; empty
// when the volume keeps none.
std::wstring short_form_of(const fs::path& folder) {
  wchar_t buffer[32768];
  // On success GetShortPathNameW returns the length without the terminator. If the buffer is too
  // small it returns the size it needs, and on failure it returns zero; both of those cases yield
  // an empty result.
  const DWORD length =
      GetShortPathNameW(win32::extended_path(folder).c_str(), buffer, std::size(buffer));
  if (length == 0 || length >= std::size(buffer)) {
    return {};
  }
  const std::wstring form = win32::plain_path(std::wstring_view(buffer, length));
  // A short form identical to the long form means the volume stores no 8.3 names, which is
  // reported as empty.
  return form == win32::plain_path(win32::extended_path(folder)) ? std::wstring() : form;
}

// The folder that the probe reported is `folder` in a form that CreateProcessW takes: at
// most 258 characters, never the extended form, and naming `folder` once made long again.
void expect_short_form_of(const std::string& reported, const fs::path& folder) {
  const std::wstring wide = win32::to_wide(reported);
  EXPECT_LE(wide.size(), 258u) << reported;
  EXPECT_FALSE(wide.starts_with(L"\\\\?\\")) << reported;
  wchar_t long_form[32768];
  // Expanding the reported folder back to its long form proves it names the same folder, not
  // merely some folder short enough to fit.
  const DWORD length = GetLongPathNameW(wide.c_str(), long_form, std::size(long_form));
  ASSERT_GT(length, 0u) << reported;
  EXPECT_TRUE(names_equal(win32::to_utf8(std::wstring_view(long_form, length)),
                          win32::to_utf8(folder.native())))
      << reported;
}

TEST(Win32Spawn, StartsAProgramBeyond260CharactersUnderANonAsciiUserFolder) {
  if (kestrun_testing::running_under_wine()) {
    GTEST_SKIP() << "Wine 8 cannot start a program whose path passes 260 characters "
                    "(CreateProcessW fails with ERROR_FILE_NOT_FOUND in every form)";
  }
  Folder temp;
  fs::path folder = temp.path() / utf8_path("jo\xC3\xA3o") / L"AppData" / L"Local";
  // Levels are added until the folder passes 300 characters, so the program's path is certainly
  // beyond 260.
  while (folder.native().size() < 300) {
    folder /= utf8_path("instala\xC3\xA7\xC3\xA3o-de-um-bot-com-nome-longo");
  }
  create_folders(folder);
  if (short_form_of(folder).empty()) {
    GTEST_SKIP() << "the temporary folder's volume keeps no short (8.3) names, so no working "
                    "folder at this depth can be given";
  }
  const fs::path program = folder / L"kestrun-bot.exe";
  // The target lies beyond the ordinary path limit, so it is given in extended form. TRUE makes
  // the copy fail if the file already exists.
  ASSERT_TRUE(CopyFileW(probe_program().c_str(), win32::extended_path(program).c_str(), TRUE));
  // The report still lands in the shallow temporary folder through KESTRUN_LAB_DATA_DIR, while the
  // probe runs in the deep folder.
  LaunchOptions options = probe_launch(program, temp.path());
  options.working_folder = folder;
  ASSERT_GT(spawn_detached(options), 0);
  const Report report = Report::wait_for(temp.path());
  ASSERT_FALSE(report.arguments.empty());
  // The child must receive the program's full long path as its first argument, not a shortened
  // one.
  EXPECT_EQ(report.arguments.front(), win32::to_utf8(program.native()));
  expect_short_form_of(report.folder, folder);
}

TEST(Win32Spawn, AWorkingFolderBeyond258CharactersIsGivenInItsShortForm) {
  Folder temp;
  // Eight levels of a 35-character name, each with its separator, add about 288 characters before
  // the temporary path and "joão" are counted.
  const fs::path folder = nested_folder(temp.path() / utf8_path("jo\xC3\xA3o"), 8);
  ASSERT_GT(folder.native().size(), 300u);
  // Skipped when the volume has no short names, or when even the short form passes the
  // 258-character limit.
  if (short_form_of(folder).empty() || short_form_of(folder).size() > 258) {
    GTEST_SKIP() << "the temporary folder's volume keeps no short (8.3) names that fit";
  }
  LaunchOptions options = probe_launch(probe_program(), temp.path());
  options.working_folder = folder;
  ASSERT_GT(spawn_detached(options), 0);
  expect_short_form_of(Report::wait_for(temp.path()).folder, folder);
}

TEST(Win32Spawn, AWorkingFolderWithoutAShortFormThatFitsIsRefusedBeforeTheSystemIsAsked) {
  Folder temp;
  // Thirty levels: even at nine characters a level the short form passes 258.
  const fs::path folder = nested_folder(temp.path(), 30);
  const std::wstring short_form = short_form_of(folder);
  // This precondition ensures no short form can rescue the call, so only refusal is possible.
  ASSERT_TRUE(short_form.empty() || short_form.size() > 258u);
  LaunchOptions options = probe_launch(probe_program(), temp.path());
  options.working_folder = folder;
  try {
    spawn_detached(options);
    ADD_FAILURE() << "started";
  } catch (const SpawnError& error) {
    // Not a code of CreateProcessW's: refused before it was called.
    EXPECT_EQ(error.code(), SpawnError::OPTIONS_REFUSED);
  }
}

TEST(Win32Spawn, AProgramThatCannotStartIsASpawnErrorWithTheSystemsCode) {
  Folder temp;
  // A missing program reaches CreateProcessW, and the system's own error code is carried in the
  // SpawnError.
  LaunchOptions options = probe_launch(temp.path() / L"missing.exe", temp.path());
  try {
    spawn_detached(options);
    ADD_FAILURE() << "started";
  } catch (const SpawnError& error) {
    EXPECT_EQ(error.code(), ERROR_FILE_NOT_FOUND);
  }
  // A relative program path is rejected by the option checks before any system call, so the error
  // carries OPTIONS_REFUSED instead of a system code.
  options.program = fs::path(L"relative.exe");
  try {
    spawn_detached(options);
    ADD_FAILURE() << "started";
  } catch (const SpawnError& error) {
    EXPECT_EQ(error.code(), SpawnError::OPTIONS_REFUSED);
  }
}

}  // namespace
}  // namespace kestrun_unified::platform
