// Positional reads: reading a file at a chosen offset without moving its file position, so
// that one open file serves random access (the ZIP reader) from any one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "kestrun_unified/platform/files.h"

namespace kestrun_unified::platform {

// Reads up to `buffer.size()` bytes starting at `offset`, retrying short reads; returns fewer
// only when the file ends first (0 at or beyond its end). Throws std::system_error.
std::size_t read_at(const File& file, std::uint64_t offset, std::span<char> buffer);

}  // namespace kestrun_unified::platform
