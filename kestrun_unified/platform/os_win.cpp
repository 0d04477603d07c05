/*
 * Windows builds: Windows, and text lines end in CR LF.
 */
#include "kestrun_unified/platform/os.h"

namespace kestrun_unified::platform {

const bool IS_WINDOWS = true;
const std::string_view NATIVE_NEWLINE = "\r\n";

}  // namespace kestrun_unified::platform
