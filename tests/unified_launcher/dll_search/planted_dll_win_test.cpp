// kestrun-launcher.exe started from a folder that also holds DLLs named like system DLLs
// that are not among Windows' known DLLs (a downloads folder, say): winhttp.dll, crypt32.dll,
// bcrypt.dll and uxtheme.dll, each a stand-in that leaves a mark when it is loaded. Windows
// loads such a file in place of a statically imported DLL; the launcher delay-loads these
// and takes them from the system folder, so no planted copy is ever loaded, whatever mode
// runs, and the copies it uses are the system folder's. Under Wine the test program runs
// with the Windows search order for the four names (WINEDLLOVERRIDES "n,b", which Wine takes
// from the first Wine process of a tree, so the ctest entry sets it and the children inherit
// it), and a control program in the same folder shows that this order does load the planted
// copies.
#include <windows.h>

#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kestrun_unified/platform/win32_util.h"
#include "tests/support/child_process.h"
#include "tests/support/kit_access.h"
#include "tests/support/temp_folder.h"
#include "tests/support/wine.h"
#include "tools/kit_client/kit_client.h"

namespace {

namespace fs = std::filesystem;
namespace win32 = kestrun_unified::platform::win32;
using kestrun_kit::KitService;
using kestrun_unified::platform::Environment;

// The system DLLs that the launcher uses and Windows does not count among its known DLLs.
const char* const PLANTED[] = {"winhttp.dll", "crypt32.dll", "bcrypt.dll", "uxtheme.dll"};

constexpr std::chrono::seconds PATIENCE{60};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
  return text;
}

fs::path system_folder() {
  wchar_t folder[MAX_PATH];
  const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
  return fs::path(std::wstring(folder, length));
}

// The full paths of the modules loaded in the process `id`.
std::vector<fs::path> loaded_modules(DWORD id) {
  std::vector<fs::path> modules;
  HANDLE snapshot = INVALID_HANDLE_VALUE;
  // A snapshot taken while the process loads a module may fail with ERROR_BAD_LENGTH.
  for (int attempt = 0; attempt < 20 && snapshot == INVALID_HANDLE_VALUE; ++attempt) {
    snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, id);
    if (snapshot == INVALID_HANDLE_VALUE) {
      Sleep(50);
    }
  }
  if (snapshot == INVALID_HANDLE_VALUE) {
    ADD_FAILURE() << "no module snapshot of process " << id << ": error " << GetLastError();
    return modules;
  }
  const win32::UniqueHandle owned(snapshot);
  MODULEENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Module32FirstW(snapshot, &entry); more; more = Module32NextW(snapshot, &entry)) {
    modules.emplace_back(entry.szExePath);
  }
  return modules;
}

// A folder holding a copy of the launcher and, beside it, the stand-in under one of the four
// names (the case's parameter).
class PlantedDllTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    program_ = folder_.path() / L"kestrun-launcher.exe";
    ASSERT_TRUE(CopyFileW(kestrun_testing::built_program(KESTRUN_LAUNCHER_PATH).c_str(),
                          program_.c_str(), TRUE));
    ASSERT_TRUE(CopyFileW(kestrun_testing::built_program(KESTRUN_PLANTED_DLL_PATH).c_str(),
                          planted().c_str(), TRUE));
  }

  fs::path planted() const { return folder_.path() / GetParam(); }

  // The environment of a program in the folder, with the file that a loaded planted DLL
  // marks.
  Environment environment(const fs::path& mark) const {
    Environment environment = kestrun_testing::minimal_environment(folder_.path());
    environment.emplace_back("LOCALAPPDATA", utf8(folder_.path() / L"local"));
    environment.emplace_back("PLANTED_DLL_MARK", utf8(mark));
    return environment;
  }

  kestrun_testing::ProgramOutcome run_launcher(const std::vector<std::string>& arguments) {
    return kestrun_testing::run_program(program_, arguments, environment(mark_));
  }

  static std::string utf8(const fs::path& path) { return win32::to_utf8(path.native()); }

  kestrun_testing::TempFolder folder_{"kestrun-planted"};
  fs::path program_;
  fs::path mark_ = folder_.path() / L"mark.txt";
};

// The control: a program beside the planted copy that loads its name in the standard search
// order does load it, and the copy marks it. Without this, a mark that stays empty below
// would prove nothing.
TEST_P(PlantedDllTest, AProgramInTheFolderLoadsThePlantedCopyInTheStandardOrder) {
  const fs::path control = folder_.path() / L"kestrun-test-lock-holder.exe";
  ASSERT_TRUE(CopyFileW(kestrun_testing::built_program(KESTRUN_LOCK_HOLDER_PATH).c_str(),
                        control.c_str(), TRUE));
  const auto outcome =
      kestrun_testing::run_program(control, {"--load", GetParam()}, environment(mark_));
  EXPECT_TRUE(outcome.finished) << outcome.error_output;
  EXPECT_EQ(outcome.status, 0) << "the control did not load " << GetParam();
  EXPECT_NE(lower(read_file(mark_)).find(lower(utf8(planted()))), std::string::npos)
      << read_file(mark_);
}

TEST_P(PlantedDllTest, HelpLoadsNoPlantedCopy) {
  const auto outcome = run_launcher({"--help"});
  EXPECT_TRUE(outcome.finished) << outcome.error_output;
  EXPECT_EQ(outcome.status, 0) << outcome.error_output;
  EXPECT_EQ(read_file(mark_), "");
}

TEST_P(PlantedDllTest, TheSmokeCheckLoadsNoPlantedCopy) {
  const fs::path report = folder_.path() / L"smoke.json";
  const auto outcome = run_launcher({"--smoke-check", "--report", utf8(report)});
  EXPECT_TRUE(outcome.finished) << outcome.error_output;
  EXPECT_EQ(outcome.status, 0) << outcome.error_output;
  EXPECT_NE(read_file(report).find("\"ok\": true"), std::string::npos);
  EXPECT_EQ(read_file(mark_), "");
}

// The TLS self-test against the local service kit: while the service holds its answer back,
// the launcher's modules are read; the one of the planted name, when loaded, is the system
// folder's, and WinHTTP is among them.
TEST_P(PlantedDllTest, TheTlsSelfTestUsesTheSystemFoldersCopy) {
  const std::string name = GetParam();
  if ((name == "crypt32.dll" || name == "bcrypt.dll") && kestrun_testing::running_under_wine()) {
    GTEST_SKIP() << "Wine's WinHTTP loads " << name << " on its first TLS connection from "
                 << "the program's folder first, whatever the process's DLL directories and "
                 << "the flags WinHTTP itself was loaded with (Windows applies "
                 << "LOAD_LIBRARY_SEARCH_SYSTEM32 to a DLL's dependencies: this case confirms it "
                 << "there); the platform's own loads of " << name
                 << " are shown by ThePlatformsFacilitiesUseTheSystemFoldersCopy";
  }
  kestrun_kit::Kit kit = kestrun_testing::open_kit();
  KitService& service = kit.service();
  const std::string document = R"({"version": "2"})";
  kestrun_kit::Response held;
  held.headers = {{"Content-Type", "application/json"},
                  {"Content-Length", std::to_string(document.size())}};
  held.body_script = kestrun_kit::Script{kestrun_kit::steps::wait_for("modules-read"),
                                         kestrun_kit::steps::write(document)};
  service.answer("GET", "/kestrun-launcher.json", held);

  const fs::path report = folder_.path() / L"tls.json";
  Environment all = environment(mark_);
  const Environment reach = kestrun_testing::child_reach(service);
  all.insert(all.end(), reach.begin(), reach.end());
  kestrun_testing::ChildProgram launcher(program_, {"--tls-self-test", utf8(report)}, all,
                                         folder_.path() / L"output.txt");
  ASSERT_TRUE(
      kestrun_testing::eventually([&] { return service.reached("modules-read") > 0; }, PATIENCE))
      << launcher.output();
  const std::vector<fs::path> modules = loaded_modules(static_cast<DWORD>(launcher.id()));
  service.release("modules-read");
  EXPECT_EQ(launcher.wait(PATIENCE), 0) << launcher.output();
  EXPECT_NE(read_file(report).find("\"tls_verified\": true"), std::string::npos)
      << launcher.output();

  bool winhttp_seen = false;
  for (const fs::path& module : modules) {
    const std::string name = lower(utf8(module.filename()));
    winhttp_seen = winhttp_seen || name == "winhttp.dll";
    if (name == GetParam()) {
      EXPECT_EQ(lower(utf8(module.parent_path())), lower(utf8(system_folder())));
    }
  }
  EXPECT_TRUE(winhttp_seen) << "WinHTTP was not among the launcher's modules";
  EXPECT_EQ(read_file(mark_), "");
}

// The platform's own loads of crypt32 and bcrypt through the delay-load hook, which the
// launcher's modes above do not all reach: the platform's test program, copied beside the
// planted copy, seals and opens data with DPAPI (crypt32) and draws secure random names
// (bcrypt). Its cases pass only with the system's DLLs (the stand-in exports nothing), and
// the planted copy is never loaded.
TEST_P(PlantedDllTest, ThePlatformsFacilitiesUseTheSystemFoldersCopy) {
  const fs::path program = folder_.path() / L"platform_test.exe";
  ASSERT_TRUE(CopyFileW(kestrun_testing::built_program(KESTRUN_PLATFORM_TEST_PATH).c_str(),
                        program.c_str(), TRUE));
  const auto outcome = kestrun_testing::run_program(
      program,
      {"--gtest_filter=Win32DataProtection.SealsForThisUserAndOpensOnlyWithTheSameEntropy:"
       "Win32Random.*"},
      environment(mark_));
  EXPECT_TRUE(outcome.finished) << outcome.error_output;
  EXPECT_EQ(outcome.status, 0) << outcome.error_output;
  EXPECT_EQ(read_file(mark_), "");
}

INSTANTIATE_TEST_SUITE_P(SystemDlls, PlantedDllTest, ::testing::ValuesIn(PLANTED),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           std::string name = info.param;
                           return name.substr(0, name.find('.'));
                         });

}  // namespace
