// A fresh, empty folder under the system's temporary folder for one test, removed with
// everything in it afterwards (links inside are removed, never followed).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "kestrun_unified/platform/files.h"

namespace kestrun_testing {

class TempFolder {
 public:
  explicit TempFolder(std::string_view prefix = "kestrun-test")
      // Canonical, so that tests comparing paths see the same spelling the code under test
      // builds from it.
      : path_(std::filesystem::canonical(kestrun_unified::platform::create_unique_directory(
            std::filesystem::temp_directory_path(), std::string(prefix) + "-"))) {}
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder() {
    try {
      kestrun_unified::platform::remove_tree(path_);
    } catch (const std::exception&) {
      // Left behind in the temporary folder; the test's own checks have already run.
    }
  }

  const std::filesystem::path& path() const { return path_; }
  // `name` is UTF-8 on every platform (a narrow path would be read in the ANSI code page on
  // Windows).
  std::filesystem::path operator/(std::string_view name) const {
    return path_ / std::filesystem::path(std::u8string(name.begin(), name.end()));
  }

 private:
  std::filesystem::path path_;
};

}  // namespace kestrun_testing
