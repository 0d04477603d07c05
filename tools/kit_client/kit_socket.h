// The kit client's one platform facility: a TCP connection to a port on 127.0.0.1 that
// sends and receives lines. BSD sockets on POSIX (kit_socket_posix.cpp), Winsock on
// Windows (kit_socket_win.cpp).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kestrun_kit {

// A failure to reach the kit or to talk to it.
class KitUnreachable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class LineSocket {
 public:
  // Connects to 127.0.0.1:`port`; every later wait for data lasts at most `patience`.
  // Throws KitUnreachable.
  LineSocket(std::uint16_t port, std::chrono::milliseconds patience);
  ~LineSocket();

  LineSocket(const LineSocket&) = delete;
  LineSocket& operator=(const LineSocket&) = delete;

  // Sends all of `bytes`. Throws KitUnreachable.
  void send(std::string_view bytes);
  // The next line, without its "\n". Throws KitUnreachable when the peer closes first, the
  // wait outlasts the patience, or the line grows beyond `limit` bytes.
  std::string receive_line(std::size_t limit);

 private:
  // Receives what has arrived, at most `capacity` bytes, waiting at most the patience; 0 when
  // the peer has closed. Throws KitUnreachable.
  std::size_t receive_some(char* buffer, std::size_t capacity);

  // The platform's socket (a descriptor, or a SOCKET on Windows).
  std::intptr_t handle_;
  std::string buffered_;
};

}  // namespace kestrun_kit
