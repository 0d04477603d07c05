/*
 * Implements LineSocket with BSD sockets: the constructor connects to the loopback address with
 * receive and send timeouts taken from the patience, send loops until every byte is out, and
 * receive_some returns what one recv gives. Every failure becomes KitUnreachable carrying the
 * errno text.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tools/kit_client/kit_socket.h"

namespace kestrun_kit {

namespace {

// Reads errno at the throw, so callers must make sure errno still holds the failing call's code.
[[noreturn]] void unreachable(const char* what) {
  throw KitUnreachable(std::string("kit: ") + what + ": " + std::strerror(errno));
}

}  // namespace

LineSocket::LineSocket(std::uint16_t port, std::chrono::milliseconds patience) {
  // SOCK_CLOEXEC keeps the socket out of programs the test process starts with exec.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    unreachable("socket");
  }
  handle_ = fd;
  timeval wait{};
  // The patience is split into seconds and microseconds: 2500 ms gives tv_sec 2 and tv_usec
  // 500000.
  wait.tv_sec = static_cast<time_t>(patience.count() / 1000);
  wait.tv_usec = static_cast<suseconds_t>(patience.count() % 1000 * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  const int yes = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // close may overwrite errno, so the connect error is saved and restored for the message.
    const int error = errno;
    ::close(fd);
    errno = error;
    unreachable(("connect to 127.0.0.1:" + std::to_string(port)).c_str());
  }
}

LineSocket::~LineSocket() {
  ::close(static_cast<int>(handle_));
}

void LineSocket::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE signal.
    const ssize_t sent =
        ::send(static_cast<int>(handle_), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) {
        continue;
      }
      unreachable("send");
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

std::size_t LineSocket::receive_some(char* buffer, std::size_t capacity) {
  for (;;) {
    const ssize_t got = ::recv(static_cast<int>(handle_), buffer, capacity, 0);
    if (got >= 0) {
      return static_cast<std::size_t>(got);
    }
    if (errno == EINTR) {
      continue;
    }
    // With SO_RCVTIMEO set, recv fails with EAGAIN or EWOULDBLOCK once the patience runs out.
    unreachable(errno == EAGAIN || errno == EWOULDBLOCK ? "no answer in time" : "recv");
  }
}

}  // namespace kestrun_kit
