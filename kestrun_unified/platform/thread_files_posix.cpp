/*
 * On Linux, unshare(CLONE_FILES) gives the calling thread its own file table; a failure is
 * ignored.
 */
#include "kestrun_unified/platform/thread_files.h"

#if defined(__linux__)
#include <sched.h>
#endif

namespace kestrun_unified::platform {

void own_file_table() noexcept {
#if defined(__linux__)
  (void)unshare(CLONE_FILES);
#endif
}

}  // namespace kestrun_unified::platform
