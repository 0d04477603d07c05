// The user's folders as the environment names them.
#pragma once

#include <filesystem>
#include <optional>

namespace kestrun_unified::platform {

// The value of the environment variable `name` as a path, or nullopt when it is unset or
// empty.
std::optional<std::filesystem::path> environment_path(const char* name);

// The user's home folder: "HOME" (on Windows "USERPROFILE"), else the account database.
// Throws std::system_error when neither names one.
std::filesystem::path home_folder();

}  // namespace kestrun_unified::platform
