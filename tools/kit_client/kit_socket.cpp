/*
 * Splits the kit's byte stream into lines: bytes past the returned line stay in buffered_ for the
 * next call, and more are read in 64 KiB blocks only while no newline is buffered.
 */
#include "tools/kit_client/kit_socket.h"

namespace kestrun_kit {

namespace {

constexpr std::size_t RECEIVE_BLOCK = 64 * 1024;

}  // namespace

std::string LineSocket::receive_line(std::size_t limit) {
  std::size_t searched = 0;
  for (;;) {
    const std::size_t end = buffered_.find('\n', searched);
    if (end != std::string::npos) {
      std::string line = buffered_.substr(0, end);
      buffered_.erase(0, end + 1);
      return line;
    }
    // The next search starts at the old end, so bytes already scanned are not scanned again after
    // each read.
    searched = buffered_.size();
    if (buffered_.size() > limit) {
      throw KitUnreachable("kit: an answer longer than the kit protocol allows");
    }
    const std::size_t old_size = buffered_.size();
    buffered_.resize(old_size + RECEIVE_BLOCK);
    const std::size_t got = receive_some(buffered_.data() + old_size, RECEIVE_BLOCK);
    buffered_.resize(old_size + got);
    if (got == 0) {
      throw KitUnreachable("kit: the kit closed the connection");
    }
  }
}

}  // namespace kestrun_kit
