// launch_bot end to end on Windows: a package from the local HTTPS service (reached through
// its proxy), installed by the installation store under a user folder with non-ASCII letters,
// validated again and started as the stand-in bot, which reports what it got. An install
// path beyond 260 characters installs, validates and finds a changed file.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kestrun_unified/install/manifest.h"
#include "kestrun_unified/install/store.h"
#include "kestrun_unified/launch/launch.h"
#include "kestrun_unified/platform/environment.h"
#include "kestrun_unified/platform/files.h"
#include "kestrun_unified/platform/process.h"
#include "kestrun_unified/platform/win32_util.h"
#include "kestrun_unified/settings/paths.h"
#include "tests/kestrun_unified/install/package_fixture.h"
#include "tests/kestrun_unified/launch/probe_report_win.h"
#include "tests/support/wine.h"

namespace kestrun_unified::launch {
namespace {

namespace fs = std::filesystem;
namespace win32 = platform::win32;
using install::testing::PackageFile;
using install::testing::Report;
using launch_test::ProbeReport;

constexpr const char* TOKEN = "sessao.de-teste_123";

fs::path utf8_path(std::string_view text) {
  return fs::path(std::u8string(text.begin(), text.end()));
}

// The stand-in bot, built beside this test program.
std::string probe_bytes() {
  wchar_t self[32768];
  const DWORD length = GetModuleFileNameW(nullptr, self, 32768);
  const fs::path probe = fs::path(std::wstring(self, length)).parent_path() / L"launch_probe.exe";
  return *platform::read_capped(probe, 64 << 20);
}

// Replaces the content of an installed file, as a user or another program might.
void overwrite(const fs::path& path, std::string_view bytes) {
  const win32::UniqueHandle file(CreateFileW(win32::extended_path(path).c_str(), GENERIC_WRITE, 0,
                                             nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                             nullptr));
  ASSERT_TRUE(file.valid()) << "cannot open " << win32::to_utf8(path.native());
  DWORD written = 0;
  ASSERT_TRUE(
      WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
  ASSERT_EQ(written, bytes.size());
}

// The child's block without what the system adds on its own, SystemRoot apart from its
// position: the block less SystemRoot, and SystemRoot's value.
std::pair<platform::Environment, std::optional<std::string>> comparable(
    const platform::Environment& environment, const platform::Environment& given) {
  const platform::Environment rest = launch_test::without_system_additions(environment, given);
  std::optional<std::string> system_root;
  for (const auto& [name, value] : rest) {
    if (launch_test::names_equal(name, "SystemRoot")) {
      system_root = value;
    }
  }
  return {launch_test::without(rest, "SystemRoot"), system_root};
}

// `environment` in the order of the block that the bot is started with.
platform::Environment in_block_order(const platform::Environment& environment) {
  const std::u16string block = platform::windows_environment_block(environment);
  platform::Environment ordered;
  for (std::size_t at = 0; at < block.size() && block[at] != u'\0';) {
    const std::size_t end = block.find(u'\0', at);
    const std::string entry = win32::to_utf8(
        std::wstring_view(reinterpret_cast<const wchar_t*>(block.data() + at), end - at));
    const std::size_t equals = entry.find('=', 1);
    ordered.emplace_back(entry.substr(0, equals), entry.substr(equals + 1));
    at = end + 1;
  }
  return ordered;
}

class LaunchBotWin : public install::testing::PackageFixture {
 protected:
  // The product root under LOCALAPPDATA = `local_root`.
  fs::path install_under(const fs::path& local_root, const Product& product) {
    const install::InstallContext context{client_, settings::user_root_for(local_root)};
    return install::ensure_installed(context, product, recorder());
  }

  // A user folder ...\users\joão\AppData\Local and folders below it, so that install paths pass
  // `length` characters (300 with the default).
  fs::path long_local_root(std::size_t length = 240) const {
    fs::path local = local_ / "users" / utf8_path("jo\xC3\xA3o") / "AppData" / "Local";
    while (local.native().size() < length) {
      local /= utf8_path("pasta-de-usu\xC3\xA1rio-comprida");
    }
    platform::create_folders(local);
    return local;
  }

  std::vector<PackageFile> files() const {
    return {{"bin/bot.exe", probe_bytes()},
            {"bin/relatório de execução.txt", "não sou um dispositivo"},
            {"bin/com0 .log", "nem eu"},
            {"bin/dados/config.txt", "opção=1\n"}};
  }
};

TEST_F(LaunchBotWin, InstallsValidatesAndStartsUnderANonAsciiUserFolder) {
  const fs::path local = local_ / "users" / utf8_path("jo\xC3\xA3o") / "AppData" / "Local";
  platform::create_folders(local);
  const Product product = product_named("vale");
  serve(product, "1.0.0", files());

  const fs::path executable = install_under(local, product);
  const Roots roots{local, settings::user_root_for(local)};
  EXPECT_EQ(executable.parent_path().parent_path().parent_path().parent_path(),
            roots.user_root / "apps");
  // Names with spaces and non-ASCII letters are files of the installation like any other.
  for (const char* name : {"relat\xC3\xB3rio de execu\xC3\xA7\xC3\xA3o.txt", "com0 .log"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(platform::entry_kind(executable.parent_path() / utf8_path(name)),
              platform::EntryKind::regular);
  }
  EXPECT_EQ(platform::read_capped(executable.parent_path() / L"com0 .log", 100), "nem eu");

  // A second call only validates.
  reports_.clear();
  EXPECT_EQ(install_under(local, product), executable);
  EXPECT_EQ(reports_, (std::vector<Report>{{100, "Arquivos verificados. Pronto para abrir."}}));

  const LaunchContext context{client_, roots};
  const fs::path data = _data_directory(product, roots);
  // The data folder is the bot's own; the stand-in bot makes only its last level.
  platform::create_folders(data.parent_path());
  const std::int64_t pid = launch_bot(context, product, executable, TOKEN);
  EXPECT_GT(pid, 0);
  const ProbeReport report = ProbeReport::wait_for(data);
  EXPECT_EQ(report.arguments, std::vector<std::string>{win32::to_utf8(executable.native())});
  // A folder this short is the working folder as it is, never in another form.
  EXPECT_TRUE(
      launch_test::names_equal(report.folder, win32::to_utf8(executable.parent_path().native())))
      << report.folder;
  const platform::Environment expected =
      _child_environment(product, TOKEN, platform::current_environment(), roots);
  const auto [seen, seen_root] = comparable(report.environment, expected);
  const auto [wanted, wanted_root] = comparable(in_block_order(expected), expected);
  EXPECT_EQ(seen, wanted);
  EXPECT_EQ(seen_root, wanted_root);
  const auto token = std::find_if(seen.begin(), seen.end(), [](const auto& entry) {
    return entry.first == "KESTRUN_ACCESS_TOKEN";
  });
  ASSERT_NE(token, seen.end());
  EXPECT_EQ(token->second, TOKEN);
}

TEST_F(LaunchBotWin, AnInstallPathBeyond260CharactersInstallsAndValidates) {
  const fs::path local = long_local_root();
  const Product product = product_named("vale");
  serve(product, "1.0.0", files());

  const fs::path executable = install_under(local, product);
  EXPECT_GT(executable.native().size(), 300u);
  EXPECT_EQ(platform::read_capped(executable.parent_path() / L"com0 .log", 100), "nem eu");
  reports_.clear();
  EXPECT_EQ(install_under(local, product), executable);
  EXPECT_EQ(reports_, (std::vector<Report>{{100, "Arquivos verificados. Pronto para abrir."}}));
  // The validation reads the files where they are: a changed byte is found at this depth too.
  overwrite(executable.parent_path() / L"dados" / L"config.txt", "opção=2\n");
  EXPECT_EQ(failure_of([&] { install_under(local, product); }),
            "Os arquivos instalados foram alterados ou estão incompletos.");
}

TEST_F(LaunchBotWin, ABotBeyond260CharactersStarts) {
  if (kestrun_testing::running_under_wine()) {
    GTEST_SKIP() << "Wine 8 cannot start a program whose path passes 260 characters "
                    "(CreateProcessW fails with ERROR_FILE_NOT_FOUND in every form); the "
                    "installation and validation at that depth are shown by the case before";
  }
  const fs::path local = long_local_root();
  const Product product = product_named("vale");
  serve(product, "1.0.0", files());
  const fs::path executable = install_under(local, product);
  const Roots roots{local, settings::user_root_for(local)};
  const LaunchContext context{client_, roots};
  platform::create_folders(_data_directory(product, roots).parent_path());
  EXPECT_GT(launch_bot(context, product, executable, TOKEN), 0);
  const ProbeReport report = ProbeReport::wait_for(_data_directory(product, roots));
  EXPECT_EQ(report.arguments, std::vector<std::string>{win32::to_utf8(executable.native())});
}

// A bot's folder so deep that even its short (8.3) form passes 258 characters cannot be a
// working folder: the launch fails before anything is started, as any refused start does.
TEST_F(LaunchBotWin, ABotWhoseFolderHasNoShortFormThatFitsIsNotStarted) {
  // About 30 levels: at nine characters a level the short form alone passes 258.
  const fs::path local = long_local_root(800);
  const Product product = product_named("vale");
  serve(product, "1.0.0", files());
  const fs::path executable = install_under(local, product);
  const Roots roots{local, settings::user_root_for(local)};
  const LaunchContext context{client_, roots};
  const fs::path data = _data_directory(product, roots);
  platform::create_folders(data);
  EXPECT_EQ(failure_of([&] { launch_bot(context, product, executable, TOKEN); }),
            "Não foi possível abrir o bot verificado.");
  EXPECT_EQ(platform::entry_kind(data / L"launch-probe-starts"), std::nullopt);
}

}  // namespace
}  // namespace kestrun_unified::launch
