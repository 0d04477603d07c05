/*
 * Answers the platform probes on Windows by trying. Symbolic links and case-only renames are each
 * attempted once in a throwaway folder, and the outcome is kept in a function-local static.
 * Special files are always refused, and crowded folders depend only on whether Wine runs the
 * program. A nullopt answer lets the test go ahead.
 */
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "tests/support/file_kinds.h"
#include "tests/support/temp_folder.h"
#include "tests/support/wine.h"

namespace kestrun_testing {

std::optional<std::string> special_files_unavailable() {
  return "the Windows file system has no named pipes or other special files to make";
}

void make_special_file(const std::filesystem::path& path) {
  throw std::runtime_error("no special file can be made at " + path.string() + " on Windows");
}

std::optional<std::string> links_unavailable() {
  // The lambda runs on the first call only; each later call returns the stored reason without
  // probing again.
  static const std::optional<std::string> reason = []() -> std::optional<std::string> {
    const TempFolder folder("kestrun-link-probe");
    const std::filesystem::path link = folder / "link";
    std::error_code error;
    // The target need not exist, since a dangling link is enough to show the call works; the
    // error_code overload turns a refusal into a reason instead of an exception.
    std::filesystem::create_symlink(folder / "target", link, error);
    if (error) {
      return "symbolic links cannot be made here (" + error.message() + ")";
    }
    // Wine reports success and makes nothing.
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(link, error))) {
      return "symbolic links are reported made but do not exist (as under Wine)";
    }
    return std::nullopt;
  }();
  return reason;
}

std::optional<std::string> case_renames_unavailable() {
  static const std::optional<std::string> reason = []() -> std::optional<std::string> {
    const TempFolder folder("kestrun-case-probe");
    { std::ofstream(folder / "probe.txt") << "x"; }
    std::error_code error;
    // The error_code overload makes a failed rename a reason to skip rather than a thrown error.
    std::filesystem::rename(folder / "probe.txt", folder / "PROBE.txt", error);
    if (error) {
      return "a rename to another letter case fails here (" + error.message() + ")";
    }
    // The name is checked as the folder listing stores it, because a case-insensitive lookup of
    // PROBE.txt would succeed even if the old name were kept.
    for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
      if (entry.path().filename() == L"PROBE.txt") {
        return std::nullopt;
      }
    }
    // Wine reports success and keeps the old name.
    return "a rename to another letter case is reported done but keeps the old name (as under "
           "Wine)";
  }();
  return reason;
}

std::optional<std::string> crowded_folders_unavailable() {
  // Only Wine is ruled out; any other Windows run may fill crowded folders.
  if (running_under_wine()) {
    return "Wine reads the whole folder for every new name, so a folder of tens of thousands "
           "of files takes far longer to fill than a test may run";
  }
  return std::nullopt;
}

}  // namespace kestrun_testing
