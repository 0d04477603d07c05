#include "kestrun_unified/platform/memory.h"

#include <cstdlib>  // defines __GLIBC__ on glibc

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kestrun_unified::platform {

void return_large_blocks_promptly() {
#if defined(__GLIBC__)
  // glibc gives each block of at least its threshold a mapping of its own, returned whole when
  // freed, but raises the threshold to the size of every such block freed (up to 32 MiB): after
  // the first 256 KiB buffer, buffers of that size come from the heap and stay resident once
  // freed. A threshold set explicitly stays where it is (the default's 128 KiB), and so does
  // the heap's trim threshold with it.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
}

}  // namespace kestrun_unified::platform
