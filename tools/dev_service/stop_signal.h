// How the development service learns that it should end: an interrupt or termination
// request (Ctrl+C, kill), or the end of the process that started it (a script or a test
// that died without stopping it).
#pragma once

namespace kestrun_tools {

// Call first in main, before any thread exists: the stop requests are then delivered to
// wait_for_stop() alone, never to a thread of the service in the middle of its work. Also
// asks the system, where it can, to send a termination request when the parent ends.
void prepare_stop_requests();

// Blocks until a stop request arrives or the parent process has ended.
void wait_for_stop();

}  // namespace kestrun_tools
