/*
 * Does nothing: Windows needs no per-thread file table.
 */
#include "kestrun_unified/platform/thread_files.h"

namespace kestrun_unified::platform {

void own_file_table() noexcept {}

}  // namespace kestrun_unified::platform
