// Threads that open and close many files at once.
#pragma once

namespace kestrun_unified::platform {

// Gives the calling thread a table of open files of its own, a copy of the process's, so that
// its opening and closing does not wait on the other threads': on Linux every open and close
// takes one lock over the process's table, and with several threads opening thousands of
// small files that lock is where they spend their time. For a thread of its own that ends
// with its work, which must use no file opened by another thread after the call: what was
// open at the call stays open in the copy until the thread ends. A refusal leaves the thread
// on the shared table. Nothing to do on Windows, whose handle table is not taken whole.
void own_file_table() noexcept;

}  // namespace kestrun_unified::platform
