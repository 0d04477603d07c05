/*
 * A loopback HTTP proxy for tests that records the head of each request it accepts. It then
 * answers with a canned head, holds the connection open, refuses it, or tunnels a CONNECT to a
 * loopback port. The Acceptor calls serve once per accepted connection. serve records the head
 * under mutex_ and, under the same lock, copies answer_ and hold_, so set_answer and hold_requests
 * from the test thread affect only later connections. Tunnels go through connect_loopback and
 * relay, and the way relay ends decides whether each side is closed or reset.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "tools/local_service/acceptor.h"
#include "tools/local_service/local_service.h"

namespace kestrun_tools {

namespace {

// As much of a request head as common proxies accept.
constexpr std::size_t MAX_PROXY_HEAD = 64 * 1024;

int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return -1;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// How a relay ended.
enum class RelayEnd { closed, first_reset, second_reset };

// Copies bytes both ways until either side closes or fails. A side that is reset (or fails)
// is reported, so that the other side can be reset in turn: a client behind the proxy then
// sees the reset that the service sent, not an orderly end of the stream.
RelayEnd relay(int a, int b) {
  // One buffer serves both directions, since each read is fully forwarded before the next recv.
  char buffer[16 * 1024];
  for (;;) {
    // No timeout: the relay blocks until a side has data, hangs up or fails; POLLHUP and POLLERR
    // are handled like input so that recv reports how that side ended.
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      // Any poll failure other than an interrupted call ends the relay as an orderly close.
      return RelayEnd::closed;
    }
    for (int i = 0; i < 2; ++i) {
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
        continue;
      }
      const ssize_t got = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
      // A read error on side i counts as that side's reset.
      if (got < 0) {
        return i == 0 ? RelayEnd::first_reset : RelayEnd::second_reset;
      }
      if (got == 0) {
        return RelayEnd::closed;
      }
      // A failed send blames the receiving side, e.g. forwarding from a (i == 0) to b fails and
      // yields second_reset.
      if (!send_all(fds[1 - i].fd, buffer, static_cast<std::size_t>(got))) {
        return i == 0 ? RelayEnd::second_reset : RelayEnd::first_reset;
      }
    }
  }
}

}  // namespace

// Fixed-port mode: every CONNECT is tunnelled to `tunnel_port` without looking at its target;
// other requests, or every request when the port is absent, are closed without a reply.
RecordingProxy::RecordingProxy(std::optional<std::uint16_t> tunnel_port)
    : tunnel_port_(tunnel_port),
      acceptor_(std::make_unique<Acceptor>([this](int fd) { serve(fd); })) {}

// Target mode: target_ maps the CONNECT authority to a port or to none, and refusals and
// unreachable ports get 403, 405 or 502 replies.
RecordingProxy::RecordingProxy(TunnelTarget target)
    : target_(std::move(target)),
      acceptor_(std::make_unique<Acceptor>([this](int fd) { serve(fd); })) {}

// stop runs in the destructor body, before the members that serve uses are destroyed.
RecordingProxy::~RecordingProxy() {
  stop();
}

std::uint16_t RecordingProxy::port() const {
  return acceptor_->port();
}

std::string RecordingProxy::url() const {
  return "http://127.0.0.1:" + std::to_string(port());
}

std::vector<std::string> RecordingProxy::request_lines() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> lines;
  for (const std::string& head : heads_) {
    lines.push_back(head.substr(0, head.find("\r\n")));
  }
  return lines;
}

std::vector<std::string> RecordingProxy::request_heads() const {
  std::lock_guard lock(mutex_);
  return heads_;
}

void RecordingProxy::clear_record() {
  std::lock_guard lock(mutex_);
  heads_.clear();
}

// Clears hold_ too, so later connections get the answer (or pass on when `head` is absent) instead
// of being held.
void RecordingProxy::set_answer(std::optional<std::string> head) {
  std::lock_guard lock(mutex_);
  answer_ = std::move(head);
  hold_ = false;
}

void RecordingProxy::hold_requests() {
  std::lock_guard lock(mutex_);
  hold_ = true;
}

void RecordingProxy::stop() {
  acceptor_->stop();
}

void RecordingProxy::serve(int fd) {
  std::string head;
  char buffer[1024];
  // Reads until the blank line ending the head, MAX_PROXY_HEAD bytes, end of stream or an error;
  // bytes past the blank line that arrive in the same recv stay in `head`.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < MAX_PROXY_HEAD) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) {
      break;
    }
    head.append(buffer, static_cast<std::size_t>(got));
  }
  const auto line_end = head.find("\r\n");
  std::optional<std::string> answer;
  bool hold = false;
  {
    std::lock_guard lock(mutex_);
    // Records up to and including the blank line, or all that was read when none arrived.
    heads_.push_back(head.substr(
        0, head.find("\r\n\r\n") == std::string::npos ? head.size() : head.find("\r\n\r\n") + 4));
    answer = answer_;
    hold = hold_;
  }
  if (hold) {
    // Whatever the client still sends is read and dropped; the stop shuts the read down.
    while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
    acceptor_->close_connection(fd);
    return;
  }
  if (answer) {
    send_all(fd, answer->data(), answer->size());
    acceptor_->close_connection(fd);
    return;
  }
  // Only a head that ends exactly where reading stopped counts as a CONNECT, so a CONNECT followed
  // by early bytes in the same read is treated as another method.
  const bool connect = head.rfind("CONNECT ", 0) == 0 && line_end != std::string::npos &&
                       head.find("\r\n\r\n") == head.size() - 4;
  std::optional<std::uint16_t> port = tunnel_port_;
  if (target_) {
    port.reset();
    if (connect) {
      const std::string line = head.substr(0, line_end);
      // The authority lies between "CONNECT " (8 characters) and the next space: "CONNECT host:443
      // HTTP/1.1" has that space at 16, giving length 8 and "host:443"; without a space, the rest
      // of the line is taken.
      const std::size_t space = line.find(' ', 8);
      port =
          target_(std::string_view(line).substr(8, space == std::string::npos ? space : space - 8));
    }
    // A refused CONNECT gets 403, any other request 405; either way the connection is closed at
    // the end.
    if (!port) {
      const std::string refusal =
          connect ? "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"
                  : "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n";
      send_all(fd, refusal.data(), refusal.size());
    }
  }
  if (port && connect) {
    const int upstream = connect_loopback(*port);
    if (upstream >= 0) {
      acceptor_->track(upstream);
      static constexpr char ESTABLISHED[] = "HTTP/1.1 200 Connection established\r\n\r\n";
      RelayEnd end = RelayEnd::closed;
      // If the 200 cannot be sent, end stays closed and both sockets are closed normally.
      if (send_all(fd, ESTABLISHED, sizeof ESTABLISHED - 1)) {
        end = relay(fd, upstream);
      }
      // The reset is passed on: a reset client resets the upstream, and a reset upstream resets
      // the client, which then returns so the client is not closed a second time.
      if (end == RelayEnd::first_reset) {
        acceptor_->reset_connection(upstream);
      } else {
        acceptor_->close_connection(upstream);
      }
      if (end == RelayEnd::second_reset) {
        acceptor_->reset_connection(fd);
        return;
      }
    } else if (target_) {
      static constexpr char UNREACHABLE[] = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
      send_all(fd, UNREACHABLE, sizeof UNREACHABLE - 1);
    }
  }
  acceptor_->close_connection(fd);
}

}  // namespace kestrun_tools
