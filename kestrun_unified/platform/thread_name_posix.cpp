/*
 * Thread names through pthread on Linux, cut to at most MAX_THREAD_NAME bytes on a UTF-8 sequence
 * boundary.
 */
#include "kestrun_unified/platform/thread_name.h"

#include <pthread.h>

#include <array>

namespace kestrun_unified::platform {
namespace {

bool is_continuation_byte(char byte) {
  return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

}  // namespace

void set_current_thread_name(std::string_view name) noexcept {
  std::size_t size = name.size();
  if (size > MAX_THREAD_NAME) {
    // Example: when a name's 15th and 16th bytes form one two-byte character, name[15] is a
    // continuation byte, so the cut moves back and only 14 bytes are kept.
    size = MAX_THREAD_NAME;
    // Back off to the start of the sequence that the cut would split.
    while (size > 0 && is_continuation_byte(name[size])) {
      --size;
    }
  }
  // The buffer is zero-filled, so the copied name always ends with a NUL.
  std::array<char, MAX_THREAD_NAME + 1> buffer{};
  name.copy(buffer.data(), size);
  pthread_setname_np(pthread_self(), buffer.data());
}

std::string current_thread_name() {
  std::array<char, 64> buffer{};
  if (pthread_getname_np(pthread_self(), buffer.data(), buffer.size()) != 0) {
    return {};
  }
  return std::string(buffer.data());
}

}  // namespace kestrun_unified::platform
