/*
 * POSIX builds: not Windows, and text lines end in a bare LF.
 */
#include "kestrun_unified/platform/os.h"

namespace kestrun_unified::platform {

const bool IS_WINDOWS = false;
const std::string_view NATIVE_NEWLINE = "\n";

}  // namespace kestrun_unified::platform
