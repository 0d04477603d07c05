// Where the launcher keeps its files. LOCAL_ROOT is the value of "LOCALAPPDATA" or, when it
// is unset (or empty), the user's home folder joined with "AppData/Local", made absolute; it
// is read from the environment once, at the first call, and never again. USER_ROOT is
// LOCAL_ROOT joined with "Ferrowick" and "KestrunSuite". Everything the launcher writes lies
// under USER_ROOT.
#pragma once

#include <filesystem>

namespace kestrun_unified::settings {

// Thread-safe; the first call reads the environment (and may throw std::system_error when
// neither "LOCALAPPDATA" nor a home folder is known).
const std::filesystem::path& LOCAL_ROOT();
const std::filesystem::path& USER_ROOT();

// USER_ROOT for a given LOCAL_ROOT.
std::filesystem::path user_root_for(const std::filesystem::path& local_root);

}  // namespace kestrun_unified::settings
