// Synthetic bot packages for the benchmark: a tree of files with a chosen compressibility,
// zipped by Info-ZIP's `zip` (deflate, level 6), as a service would publish them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace kestrun_bench {

struct PackageShape {
  std::string name;  // "A" or "B"
  // Many small files in nested folders...
  std::size_t files = 0;
  std::size_t folders = 0;  // about; spread over three levels
  std::size_t min_file_bytes = 0;
  std::size_t max_file_bytes = 0;
  // ...or a few large ones (used when `large_files` is not 0).
  std::size_t large_files = 0;
  std::size_t large_file_bytes = 0;
  // The share of incompressible bytes in the content; the rest is repeated text.
  double random_share = 0.45;
  // When not 0: each small file's relative path is this long or longer (up to
  // max_path_chars), its name lengthened to fit.
  std::size_t min_path_chars = 0;
  std::size_t max_path_chars = 0;
};

// The package's facts, once built.
struct Package {
  PackageShape shape;
  std::filesystem::path archive;
  std::uint64_t archive_bytes = 0;
  std::uint64_t content_bytes = 0;
  std::size_t file_count = 0;  // the bot included
  std::size_t folder_count = 0;
  std::size_t entry_count() const { return file_count + folder_count; }  // in the archive
  std::string sha256;
};

// The package's executable (a small file), present in every package.
inline constexpr const char* BOT_EXECUTABLE = "bin/bot.exe";

// Writes the tree into `work`/"src-<name>", zips it into `work`/"<name>.zip" and removes the
// tree. Deterministic for a shape. Throws std::runtime_error.
Package build_package(const PackageShape& shape, const std::filesystem::path& work);

}  // namespace kestrun_bench
