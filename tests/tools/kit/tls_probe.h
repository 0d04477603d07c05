// A raw TLS client for the kit's own tests: it sends exact request bytes to a kit listener
// (directly, or through a CONNECT proxy), verifies the chain against the kit's CA and the
// service host's name, and records every byte of the answer, when each part arrived and how
// the connection ended. OpenSSL and POSIX sockets.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "kestrun_unified/common/config.h"

namespace kit_test {

enum class End {
  close_notify,    // the peer closed with a TLS close_notify
  unexpected_eof,  // the peer closed the TCP connection without close_notify
  reset,           // the peer reset the connection
  timeout,         // nothing arrived within the patience
  refused,         // no TCP connection, or the proxy did not tunnel
  unverified,      // the handshake failed: the certificate did not verify
};

inline std::ostream& operator<<(std::ostream& out, End end) {
  static const char* const NAMES[] = {"close_notify", "unexpected_eof", "reset",
                                      "timeout",      "refused",        "unverified"};
  return out << NAMES[static_cast<int>(end)];
}

struct Exchange {
  End end = End::refused;
  std::string received;
  // When each read returned, counted from the moment the request was sent.
  std::vector<std::chrono::milliseconds> arrivals;
  // The proxy's answer to CONNECT, when a proxy was used.
  std::string proxy_status;
};

struct Probe {
  std::uint16_t port = 0;
  std::filesystem::path ca_bundle;
  // Through this proxy: "CONNECT <authority> HTTP/1.1".
  std::optional<std::string> proxy_authority;
  std::chrono::milliseconds patience{10000};
  // Header lines sent with the CONNECT, each ending in CR LF.
  std::string proxy_headers = {};
};

inline int connect_loopback(std::uint16_t port, std::chrono::milliseconds patience) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval wait{};
  wait.tv_sec = static_cast<time_t>(patience.count() / 1000);
  wait.tv_usec = static_cast<suseconds_t>(patience.count() % 1000 * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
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

// Sends `request` over TLS and reads the answer until the connection ends.
inline Exchange exchange(const Probe& probe, const std::string& request) {
  Exchange result;
  const int fd = connect_loopback(probe.port, probe.patience);
  if (fd < 0) {
    return result;
  }
  if (probe.proxy_authority) {
    const std::string connect = "CONNECT " + *probe.proxy_authority +
                                " HTTP/1.1\r\nHost: " + *probe.proxy_authority + "\r\n\r\n";
    ::send(fd, connect.data(), connect.size(), MSG_NOSIGNAL);
    std::string head;
    char byte = 0;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &byte, 1, 0) == 1) {
      head += byte;
    }
    result.proxy_status = head.substr(0, head.find("\r\n"));
    if (result.proxy_status.rfind("HTTP/1.1 200", 0) != 0) {
      ::close(fd);
      return result;
    }
  }
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_load_verify_locations(context, probe.ca_bundle.c_str(), nullptr);
  SSL* ssl = SSL_new(context);
  const std::string host(kestrun_unified::SERVICE_HOST);
  SSL_set_tlsext_host_name(ssl, host.c_str());
  SSL_set1_host(ssl, host.c_str());
  SSL_set_fd(ssl, fd);
  if (SSL_connect(ssl) != 1) {
    result.end = End::unverified;
  } else {
    SSL_write(ssl, request.data(), static_cast<int>(request.size()));
    const auto sent = std::chrono::steady_clock::now();
    char buffer[65536];
    for (;;) {
      errno = 0;
      const int got = SSL_read(ssl, buffer, sizeof buffer);
      if (got > 0) {
        result.received.append(buffer, static_cast<std::size_t>(got));
        result.arrivals.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - sent));
        continue;
      }
      const int error = SSL_get_error(ssl, got);
      if (error == SSL_ERROR_ZERO_RETURN) {
        result.end = End::close_notify;
      } else if (error == SSL_ERROR_SYSCALL && errno == ECONNRESET) {
        result.end = End::reset;
      } else if (error == SSL_ERROR_WANT_READ ||
                 (error == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK))) {
        result.end = End::timeout;
      } else {
        result.end = End::unexpected_eof;
      }
      break;
    }
  }
  SSL_free(ssl);
  SSL_CTX_free(context);
  ERR_clear_error();
  ::close(fd);
  return result;
}

// "GET <target> HTTP/1.1" with the service host and nothing else.
inline std::string get_request(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: " + std::string(kestrun_unified::SERVICE_HOST) +
         "\r\n\r\n";
}

}  // namespace kit_test
