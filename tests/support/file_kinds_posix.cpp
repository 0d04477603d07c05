/*
 * Tells the tests that each special case can be set up on POSIX, and makes the named pipe with
 * mkfifo.
 */
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "tests/support/file_kinds.h"

namespace kestrun_testing {

std::optional<std::string> special_files_unavailable() {
  return std::nullopt;
}

void make_special_file(const std::filesystem::path& path) {
  // Mode 0600 gives only the owner read and write; an entry already at path makes mkfifo fail, and
  // that failure throws with errno's text.
  if (::mkfifo(path.c_str(), 0600) != 0) {
    throw std::runtime_error("mkfifo " + path.string() + ": " + std::strerror(errno));
  }
}

std::optional<std::string> links_unavailable() {
  return std::nullopt;
}

std::optional<std::string> case_renames_unavailable() {
  return std::nullopt;
}

std::optional<std::string> crowded_folders_unavailable() {
  return std::nullopt;
}

}  // namespace kestrun_testing
