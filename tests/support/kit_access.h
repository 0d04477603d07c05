// How a test reaches the local HTTPS service kit, the one part of the kit's use that
// differs by platform (kit_access_posix.cpp, kit_access_win.cpp).
//
// The kit: the environment variable KESTRUN_KIT ("127.0.0.1:<control port>") names a kit
// server that serves this test program (kestrun-kit, started by the test runner); each
// test starts from a reset kit. On POSIX, when the variable is unset, every test gets a
// fresh kit server inside its own process, driven through the same protocol.
//
// The transport: a test transport reaches a listener of the kit as if it were the service
// origin. On POSIX through the transport's seams, connect-to the listener's port and the
// kit's CA bundle as the only trusted root, and no proxy at all. On Windows, where the
// system's trust and name resolution serve (the kit's CA trusted by the test prefix), the
// listener's CONNECT proxy named in https_proxy. Either way every proxy variable of the
// test process is set or cleared, so that no test reaches the system's proxy settings.
#pragma once

#include <chrono>
#include <optional>

#include "kestrun_unified/platform/environment.h"
#include "kestrun_unified/platform/https.h"
#include "tools/kit_client/kit_client.h"

namespace kestrun_testing {

// The variable that names a running kit.
inline constexpr const char* KIT_VARIABLE = "KESTRUN_KIT";

// Throws kestrun_kit::KitUnreachable when no kit can be had.
kestrun_kit::Kit open_kit();

// Sets the test process's proxy variables for `service` and returns the options of a
// transport that reaches it. `timeout_scale`, when given, multiplies every request's
// time-out (HttpsOptions::timeout_scale).
kestrun_unified::platform::HttpsOptions reach(const kestrun_kit::KitService& service,
                                              std::optional<double> timeout_scale = std::nullopt);

// The same, but through the listener's CONNECT proxy on every platform (named in
// https_proxy): on POSIX with the kit's CA bundle as the only trusted root. For the cases
// about what a proxy sees or answers.
kestrun_unified::platform::HttpsOptions reach_through_proxy(
    const kestrun_kit::KitService& service, std::optional<double> timeout_scale = std::nullopt);

// Whether the platform's transport is WinHTTP (Windows) rather than libcurl: the rows of a
// malformed answer that WinHTTP cannot tell from a transfer failure accept either kind there.
bool transport_is_winhttp();

// Whether the test program runs under Wine, whose WinHTTP passes on some cut or malformed
// answers as if they were whole; false on POSIX.
bool under_wine();

// Removes every proxy variable (and the development seams' variables) from the test
// process's environment, so that nothing it starts reaches a proxy or the system's settings.
void clear_proxy_environment();

// The variables that make a launcher started as a child process reach `service` as the
// service origin: on POSIX the development seams (connect-to and CA bundle); on Windows the
// listener's proxy in https_proxy (the prefix trusts the kit's CA). Nothing else of the
// test's proxy settings reaches the child.
kestrun_unified::platform::Environment child_reach(const kestrun_kit::KitService& service);

// Every proxy variable, in the order in which they are cleared.
inline constexpr const char* PROXY_VARIABLES[] = {"http_proxy",
                                                  "HTTP_PROXY",
                                                  "https_proxy",
                                                  "HTTPS_PROXY",
                                                  "all_proxy",
                                                  "ALL_PROXY",
                                                  "no_proxy",
                                                  "NO_PROXY",
                                                  "KESTRUN_DEV_CONNECT_TO",
                                                  "KESTRUN_DEV_CA_BUNDLE"};

}  // namespace kestrun_testing
