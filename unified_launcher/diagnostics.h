// The two diagnostic modes: the smoke check (the hidden real window against the inert core)
// and the TLS self-test (one verified request to the service origin). Each returns its
// report only when every check passed; any failure throws.
#pragma once

#include <filesystem>

#include "kestrun_unified/common/json.h"

namespace unified_launcher {

// Creates the missing folders above `path`, then writes `report` in the written form,
// replacing any file there. Not atomic; failures are not caught.
void _write_report(const std::filesystem::path& path, const kestrun_unified::json::Object& report);

// Runs the TLS self-test, writes its report to `path` and returns it.
kestrun_unified::json::Object tls_self_test(const std::filesystem::path& path);

}  // namespace unified_launcher
