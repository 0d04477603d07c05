// The platform-independent parts of the file-system facility, built on its platform
// functions.
#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "kestrun_unified/platform/files.h"

namespace kestrun_unified::platform {
namespace fs = std::filesystem;

namespace {

// Bytes per read of a capped file.
constexpr std::size_t READ_BLOCK = 16384;

}  // namespace

fs::path path_from_utf8(std::string_view text) {
  return fs::path(std::u8string(text.begin(), text.end()));
}

std::string utf8_from_path(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::optional<std::string> read_capped(const fs::path& path, std::size_t limit) {
  File file = open_for_reading(path);
  if (file.size() > limit) {
    return std::nullopt;
  }
  // One byte past the limit is enough to tell that the file has grown beyond it.
  const std::size_t cap = limit == SIZE_MAX ? limit : limit + 1;
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(file.size()));
  char block[READ_BLOCK];
  while (bytes.size() < cap) {
    const std::size_t want = std::min(sizeof block, cap - bytes.size());
    const std::size_t got = file.read_some(std::span<char>(block, want));
    if (got == 0) {
      break;
    }
    bytes.append(block, got);
  }
  if (bytes.size() > limit) {
    return std::nullopt;
  }
  return bytes;
}

UniqueFile create_unique_file(const fs::path& folder, std::string_view prefix,
                              std::string_view suffix) {
  for (int draw = 1;; ++draw) {
    fs::path path = folder / (std::string(prefix) + random_name() + std::string(suffix));
    try {
      File file = create_exclusive(path);
      return UniqueFile{std::move(path), std::move(file)};
    } catch (const fs::filesystem_error& error) {
      if (error.code() != std::errc::file_exists || draw == MAX_NAME_DRAWS) {
        throw;
      }
    }
  }
}

std::string random_name(std::size_t count) {
  // Bytes at or above the largest multiple of the alphabet's size are drawn again, so every
  // character is equally likely.
  constexpr unsigned ALPHABET_SIZE = RANDOM_NAME_ALPHABET.size();
  constexpr unsigned ACCEPTED = 256 / ALPHABET_SIZE * ALPHABET_SIZE;
  std::string name;
  name.reserve(count);
  unsigned char pool[64];
  while (name.size() < count) {
    secure_random(pool);
    for (const unsigned char byte : pool) {
      if (byte < ACCEPTED && name.size() < count) {
        name.push_back(RANDOM_NAME_ALPHABET[byte % ALPHABET_SIZE]);
      }
    }
  }
  return name;
}

const FileOps& native_file_ops() {
  static const FileOps ops;
  return ops;
}

}  // namespace kestrun_unified::platform
