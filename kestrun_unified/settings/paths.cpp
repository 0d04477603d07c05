/*
 * Finds the per-user local data folder, from LOCALAPPDATA or else the home folder's AppData/Local,
 * made absolute, and the launcher's own folder two fixed levels below it.
 */
#include "kestrun_unified/settings/paths.h"

#include "kestrun_unified/platform/user_folders.h"

namespace kestrun_unified::settings {
namespace fs = std::filesystem;

namespace {

fs::path local_root_from_environment() {
  if (auto value = platform::environment_path("LOCALAPPDATA")) {
    return fs::absolute(*value);
  }
  return fs::absolute(platform::home_folder() / "AppData" / "Local");
}

}  // namespace

// Computed on the first call and kept, so later changes to the environment are not seen.
const fs::path& LOCAL_ROOT() {
  static const fs::path root = local_root_from_environment();
  return root;
}

const fs::path& USER_ROOT() {
  static const fs::path root = user_root_for(LOCAL_ROOT());
  return root;
}

fs::path user_root_for(const fs::path& local_root) {
  return local_root / "Ferrowick" / "KestrunSuite";
}

}  // namespace kestrun_unified::settings
