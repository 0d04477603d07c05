/*
 * Positional reads with pread, which leaves the file position alone; the loop retries short reads
 * and interrupted calls until the buffer is full or the file ends.
 */
#include "kestrun_unified/platform/read_at.h"

#include <unistd.h>

#include <cerrno>
#include <limits>
#include <system_error>

namespace kestrun_unified::platform {

std::size_t read_at(const File& file, std::uint64_t offset, std::span<char> buffer) {
  const int fd = static_cast<int>(file.native_handle());
  std::size_t done = 0;
  while (done < buffer.size()) {
    // An offset beyond what off_t can hold cannot be read, so it counts as the file's end.
    if (offset + done > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
      break;
    }
    const ssize_t got =
        ::pread(fd, buffer.data() + done, buffer.size() - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw std::system_error(errno, std::generic_category(), "cannot read file");
    }
    if (got == 0) {
      break;
    }
    done += static_cast<std::size_t>(got);
  }
  return done;
}

}  // namespace kestrun_unified::platform
