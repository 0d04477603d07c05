/*
 * Implements LineSocket with Winsock: Winsock is started once per process, the constructor
 * connects to the loopback address with the patience as receive and send timeouts, send loops
 * until every byte is out, and receive_some returns what one recv gives. Lengths are passed to
 * Winsock as int, so each call moves at most 1 MiB. Every failure becomes KitUnreachable carrying
 * the Winsock error code.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <mutex>
#include <string>

#include "tools/kit_client/kit_socket.h"

namespace kestrun_kit {

namespace {

[[noreturn]] void unreachable(const std::string& what, int code) {
  throw KitUnreachable("kit: " + what + ", Winsock error " + std::to_string(code));
}

// Winsock is started once for the process and never cleaned up: the kit client lives as
// long as the test program.
void start_winsock() {
  // The startup status is kept, so every later call after a failed WSAStartup throws the same
  // error again.
  static std::once_flag once;
  static int status = 0;
  std::call_once(once, [] {
    WSADATA data;
    status = ::WSAStartup(MAKEWORD(2, 2), &data);
  });
  if (status != 0) {
    unreachable("WSAStartup", status);
  }
}

SOCKET native(std::intptr_t handle) {
  return static_cast<SOCKET>(handle);
}

}  // namespace

LineSocket::LineSocket(std::uint16_t port, std::chrono::milliseconds patience) {
  start_winsock();
  // WSA_FLAG_NO_HANDLE_INHERIT keeps the socket out of child processes.
  const SOCKET fd = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                 WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (fd == INVALID_SOCKET) {
    unreachable("socket", ::WSAGetLastError());
  }
  handle_ = static_cast<std::intptr_t>(fd);
  // On Windows these timeouts are a DWORD of milliseconds, not a timeval.
  const DWORD wait = static_cast<DWORD>(patience.count());
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&wait), sizeof wait);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&wait), sizeof wait);
  const BOOL yes = TRUE;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&yes), sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // The error is read before closesocket, which may set its own.
    const int error = ::WSAGetLastError();
    ::closesocket(fd);
    unreachable("connect to 127.0.0.1:" + std::to_string(port), error);
  }
}

LineSocket::~LineSocket() {
  ::closesocket(native(handle_));
}

void LineSocket::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // Capped at 1 MiB so the length fits the int that send takes; the loop sends the rest.
    const int chunk = static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20));
    const int sent = ::send(native(handle_), bytes.data(), chunk, 0);
    if (sent == SOCKET_ERROR) {
      unreachable("send", ::WSAGetLastError());
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

std::size_t LineSocket::receive_some(char* buffer, std::size_t capacity) {
  const int chunk = static_cast<int>(std::min<std::size_t>(capacity, 1 << 20));
  // A 0 from recv means the peer closed; receive_line turns that into KitUnreachable.
  const int got = ::recv(native(handle_), buffer, chunk, 0);
  if (got == SOCKET_ERROR) {
    const int error = ::WSAGetLastError();
    // An expired SO_RCVTIMEO shows up as WSAETIMEDOUT.
    unreachable(error == WSAETIMEDOUT ? "no answer in time" : "recv", error);
  }
  return static_cast<std::size_t>(got);
}

}  // namespace kestrun_kit
