// The default core: the implementation of the core contract that normal mode uses.
#pragma once

#include <memory>

#include "unified_launcher/core_contract.h"

namespace kestrun_unified {

// Builds the default core with the platform's HTTPS transport and the settings root taken
// from the environment at start.
std::shared_ptr<unified_launcher::Core> make_default_core();

}  // namespace kestrun_unified
