// The installation store on Windows against a program that holds a new file for a while, as
// an on-access virus scanner does with every new .exe, .dll and .zip: another process holds
// a file of the payload, the payload folder or the downloaded archive open without sharing
// deletion while the installation publishes or cleans up. Held for longer than the short
// budget of other renames, the installation still completes; held past the installation's
// own budget, it fails as a failed publication fails, with no install folder left.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "kestrun_unified/install/store.h"
#include "kestrun_unified/platform/files.h"
#include "kestrun_unified/platform/win32_util.h"
#include "tests/kestrun_unified/install/package_fixture.h"
#include "tests/support/foreign_lock.h"

namespace kestrun_unified::install {
namespace {

namespace fs = std::filesystem;
using kestrun_testing::ForeignOpenHandle;

// Longer than SHORT_RETRY_BUDGET, so that only the installation's own budget outlasts it.
constexpr std::chrono::milliseconds HOLD{3000};

// Whether this system refuses to rename `folder` while another process holds `held` (the
// folder itself or a file inside it) open without sharing deletion. Windows refuses both;
// Wine only the first.
bool rename_is_refused_while_held(const fs::path& folder, const fs::path& held) {
  const fs::path moved = folder.parent_path() / (folder.filename().native() + L"-moved");
  ForeignOpenHandle holder(held);
  const bool moved_anyway =
      holder.held() && MoveFileExW(platform::win32::extended_path(folder).c_str(),
                                   platform::win32::extended_path(moved).c_str(), 0) != FALSE;
  const DWORD code = GetLastError();
  holder.release();
  if (moved_anyway) {
    platform::rename_no_replace(moved, folder);
  }
  return holder.held() && !moved_anyway && platform::win32::is_transient_sharing_error(code);
}

// What the other process holds, from the beginning of which step.
struct Hold {
  const char* name;
  InstallStep from;
  std::function<fs::path(const fs::path& staging)> held;
  // Makes a folder with the same kind of entry in `scratch`, holds it, tries the step's
  // operation once and tells whether the system refused it.
  std::function<bool(const fs::path& scratch)> refused_here;
  const char* if_not_refused;
};

const Hold HOLDS[] = {
    {"FileInsideThePayload", InstallStep::publish,
     [](const fs::path& staging) { return staging / L"payload" / L"bin" / L"bot.exe"; },
     [](const fs::path& scratch) {
       platform::create_directory_new(scratch / L"folder");
       platform::create_exclusive(scratch / L"folder" / L"bot.exe").close();
       return rename_is_refused_while_held(scratch / L"folder", scratch / L"folder" / L"bot.exe");
     },
     "this system renames a folder while another process holds a file inside it without "
     "sharing deletion (Wine does; Windows refuses): the case holding the payload folder "
     "itself shows the publication waiting"},
    {"ThePayloadFolderItself", InstallStep::publish,
     [](const fs::path& staging) { return staging / L"payload"; },
     [](const fs::path& scratch) {
       platform::create_directory_new(scratch / L"held");
       return rename_is_refused_while_held(scratch / L"held", scratch / L"held");
     },
     "this system renames a folder that another process holds without sharing deletion"},
    {"TheArchiveInTheStagingFolder", InstallStep::clean_up,
     [](const fs::path& staging) { return staging / L"package.zip"; },
     [](const fs::path& scratch) {
       const fs::path file = scratch / L"package.zip";
       platform::create_exclusive(file).close();
       ForeignOpenHandle holder(file);
       const bool removed = DeleteFileW(platform::win32::extended_path(file).c_str()) != FALSE;
       return holder.held() && !removed;
     },
     "this system removes a file that another process holds without sharing deletion"},
};

void PrintTo(const Hold& hold, std::ostream* out) {
  *out << hold.name;
}

// The other process's hold, started when its step begins; `releasing` is set before the
// other process is told to let go, so that a step that ended while it was false ended while
// the hold was on.
struct HoldDuringStep {
  std::unique_ptr<ForeignOpenHandle> holder;
  std::thread releaser;
  std::atomic<bool> releasing{false};
  bool held = false;

  ~HoldDuringStep() {
    if (releaser.joinable()) {
      releaser.join();
    }
  }
  void start(const fs::path& path) {
    holder = std::make_unique<ForeignOpenHandle>(path);
    held = holder->held();
  }
  void release_after(std::chrono::milliseconds after) {
    releaser = std::thread([this, after] {
      std::this_thread::sleep_for(after);
      release();
    });
  }
  void release() {
    releasing = true;
    holder->release();
  }
};

class StoreHeldFileTest : public testing::PackageFixture,
                          public ::testing::WithParamInterface<Hold> {
 protected:
  StoreHeldFileTest() : manifest_(serve(product_, "1.4.0")) {}

  void SetUp() override {
    const testing::TempFolder scratch;
    if (!GetParam().refused_here(scratch.path())) {
      GTEST_SKIP() << GetParam().if_not_refused;
    }
  }

  fs::path product_root() const { return _product_root(user_root(), product_); }
  fs::path install_folder() const { return _install_path(user_root(), product_, manifest_); }
  // The staging folder of the installation under way.
  fs::path staging() const {
    for (const auto& entry : fs::directory_iterator(product_root())) {
      if (entry.path().filename().native().starts_with(L".incoming-")) {
        return entry.path();
      }
    }
    return {};
  }

  Product product_ = product_named("corvane");
  Manifest manifest_;
};

TEST_P(StoreHeldFileTest, TheInstallationWaitsForAProgramThatLetsGoWithinTheBudget) {
#if KESTRUN_DEV_SEAMS
  HoldDuringStep hold;
  // Whether the step after the held one began while the hold was still on.
  bool next_step_began_while_held = false;
  context_.at_step = [&](InstallStep step) {
    if (step == GetParam().from) {
      hold.start(GetParam().held(staging()));
      hold.release_after(HOLD);
    } else if (hold.holder && !hold.releasing) {
      next_step_began_while_held = true;
    }
  };
  EXPECT_EQ(ensure_installed(context_, product_, recorder()), install_folder() / "bin" / "bot.exe");
  context_.at_step = nullptr;
  ASSERT_TRUE(hold.held);
  EXPECT_FALSE(next_step_began_while_held);
  EXPECT_TRUE(hold.releasing);  // the held step ended only once the other process let go
  EXPECT_EQ(_validate_install(user_root(), product_, install_folder(), manifest_),
            install_folder() / "bin" / "bot.exe");
  EXPECT_EQ(names_in(product_root()),
            (std::set<std::string>{".install.lock", install_folder().filename().string()}));
#else
  GTEST_SKIP() << "needs the development seams (the installation's steps)";
#endif
}

// The holds of the publication only.
class StorePublicationHeldTest : public StoreHeldFileTest {};

TEST_P(StorePublicationHeldTest, HeldPastTheBudgetThePublicationFailsAndLeavesNoInstallFolder) {
#if KESTRUN_DEV_SEAMS
  context_.retry_budget = std::chrono::milliseconds(300);
  HoldDuringStep hold;
  // Held until the cleanup begins, so that only the publication meets it.
  context_.at_step = [&](InstallStep step) {
    if (step == GetParam().from) {
      hold.start(GetParam().held(staging()));
    } else if (step == InstallStep::clean_up && hold.holder) {
      hold.release();
    }
  };
  try {
    ensure_installed(context_, product_, recorder());
    ADD_FAILURE() << "installed while the payload was held";
  } catch (const fs::filesystem_error& error) {
    // A sharing violation, or access denied for a folder with an open file inside.
    EXPECT_TRUE(error.code() == std::errc::device_or_resource_busy ||
                error.code() == std::errc::permission_denied)
        << error.what();
  }
  context_.at_step = nullptr;
  EXPECT_TRUE(hold.held);
  EXPECT_FALSE(fs::exists(install_folder()));
  EXPECT_EQ(names_in(product_root()), (std::set<std::string>{".install.lock"}));
  EXPECT_FALSE(fs::exists(user_root() / "current" / "corvane.json"));
#else
  GTEST_SKIP() << "needs the development seams (the installation's steps)";
#endif
}

std::string hold_name(const ::testing::TestParamInfo<Hold>& info) {
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Holds, StoreHeldFileTest, ::testing::ValuesIn(HOLDS), hold_name);
INSTANTIATE_TEST_SUITE_P(Holds, StorePublicationHeldTest, ::testing::Values(HOLDS[0], HOLDS[1]),
                         hold_name);

}  // namespace
}  // namespace kestrun_unified::install
