// The launcher's own environment variables, as the operating system lists them.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace kestrun_unified::platform {

// One environment as an ordered list of (name, value) pairs, UTF-8 on Windows and the
// system's bytes elsewhere. Order is kept and nothing is merged: a list may hold two names
// that differ only in letter case.
using Environment = std::vector<std::pair<std::string, std::string>>;

// The launcher's environment at the moment of the call, in the order in which the system
// lists it. An entry without "=" is no variable and is left out; on Windows the hidden
// per-drive entries (whose names begin with "=") are left out too. Never throws
// anything but std::bad_alloc. Any thread; nothing in the launcher changes its own
// environment, so the reading needs no lock.
Environment current_environment();

}  // namespace kestrun_unified::platform
