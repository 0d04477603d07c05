/*
 * The user's folders come from the POSIX environment and, when HOME is unset or empty, from the
 * account database entry of the real user ID.
 */
#include "kestrun_unified/platform/user_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

namespace kestrun_unified::platform {

std::optional<std::filesystem::path> environment_path(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') {
    return std::nullopt;
  }
  return std::filesystem::path(value);
}

std::filesystem::path home_folder() {
  if (auto home = environment_path("HOME")) {
    return *home;
  }
  // The 16384 bytes hold the entry's strings; if they do not fit, getpwuid_r fails with ERANGE,
  // which is then thrown.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  const int error = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
  if (found == nullptr || entry.pw_dir == nullptr || *entry.pw_dir == '\0') {
    // A missing entry with a zero error code is reported as ENOENT.
    throw std::system_error(error != 0 ? error : ENOENT, std::generic_category(),
                            "cannot find the home folder");
  }
  return std::filesystem::path(entry.pw_dir);
}

}  // namespace kestrun_unified::platform
