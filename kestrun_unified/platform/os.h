// Facts about the operating system the launcher runs on.
#pragma once

#include <string_view>

namespace kestrun_unified::platform {

// True on Windows: the product's platform.
extern const bool IS_WINDOWS;

// The platform's line end for text files: CR LF on Windows, LF elsewhere.
extern const std::string_view NATIVE_NEWLINE;

}  // namespace kestrun_unified::platform
