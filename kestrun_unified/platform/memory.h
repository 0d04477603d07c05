// How the process's allocator gives memory back to the system.
#pragma once

namespace kestrun_unified::platform {

// Makes every large block the process frees go back to the system at once, so that the
// buffers of one step of an installation (the download's, the extraction's) are not still
// resident through the next. Called once at the start of the process, before other threads.
void return_large_blocks_promptly();

}  // namespace kestrun_unified::platform
