#include "kestrun_unified/platform/memory.h"

namespace kestrun_unified::platform {

void return_large_blocks_promptly() {
  // The process heap has no threshold that moves with use: blocks beyond its own limit get
  // their own virtual allocation and go back whole when freed.
}

}  // namespace kestrun_unified::platform
