// Names of the launcher's own threads, as debuggers, `ps -L` and crash reports show them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrun_unified::platform {

// Longest name, in bytes, that Linux keeps (15 bytes and a NUL). Windows keeps names whole.
inline constexpr std::size_t MAX_THREAD_NAME = 15;

// Names the calling thread. On Linux a longer name is cut to the first MAX_THREAD_NAME
// bytes, never inside a UTF-8 sequence; Windows keeps the whole name. Naming is a courtesy to
// tools: a platform refusal is ignored and nothing is thrown. Any thread.
void set_current_thread_name(std::string_view name) noexcept;

// The calling thread's name as the platform keeps it; empty when the platform does not say.
std::string current_thread_name();

}  // namespace kestrun_unified::platform
