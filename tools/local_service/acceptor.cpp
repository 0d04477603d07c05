/*
 * Runs a loopback TCP listener whose accept thread hands each connection to `serve_` on a worker
 * thread of its own, and shuts it all down in a fixed order. The accept thread waits in poll on
 * both the listener and a pipe, and stop() writes a byte into that pipe to wake it. `open_`,
 * `workers_` and `stopping_` are shared between the accept thread, the workers and stop(), and the
 * sets are only touched under `mutex_`. stop() first marks stopping and shuts down every open
 * descriptor, then joins the accept thread, then the workers.
 */
#include "tools/local_service/acceptor.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <memory>
#include <stdexcept>
#include <string>

namespace kestrun_tools {

namespace {

[[noreturn]] void system_failure(const char* what) {
  throw std::runtime_error(std::string("local service: ") + what + " failed, errno " +
                           std::to_string(errno));
}

}  // namespace

Acceptor::Acceptor(std::function<void(int fd)> serve, std::uint16_t port)
    : serve_(std::move(serve)) {
  // A client that goes away mid-answer must not kill the process that hosts the service.
  std::signal(SIGPIPE, SIG_IGN);

  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) {
    system_failure("socket");
  }
  const int yes = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 64) != 0) {
    ::close(listener_);
    system_failure("bind");
  }
  // With `port` 0 the kernel picks a free port at bind, so the real port is read back here, for
  // example 0 in and 41237 out.
  socklen_t length = sizeof address;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  // The read end is polled next to the listener in accept_loop; stop() writes one byte to the
  // write end to end that poll.
  if (::pipe2(wake_, O_CLOEXEC) != 0) {
    ::close(listener_);
    system_failure("pipe");
  }
  accept_thread_ = std::thread([this] { accept_loop(); });
}

Acceptor::~Acceptor() {
  stop();
}

void Acceptor::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    // Checked before accept4 so that no new connection is taken once stop() has begun.
    if (stopping_ || (fds[1].revents & POLLIN) != 0) {
      return;
    }
    if ((fds[0].revents & POLLIN) == 0) {
      continue;
    }
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      continue;
    }
    ++connections_;
    std::lock_guard lock(mutex_);
    // Checked again under the lock because stop() may have set the flag and run its shutdown loop
    // after the poll. Without this check, the descriptor would be tracked too late to be shut down
    // and its worker could block forever.
    if (stopping_) {
      ::close(fd);
      return;
    }
    open_.insert(fd);
    // Join the workers that have finished, so that a long-lived service does not pile
    // them up.
    for (auto it = workers_.begin(); it != workers_.end();) {
      // The flag is set only after `serve_` returns, so the join here waits at most for the
      // thread's own exit.
      if (it->finished->load()) {
        it->thread.join();
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
    auto finished = std::make_shared<std::atomic<bool>>(false);
    workers_.push_back({std::thread([this, fd, finished] {
                          serve_(fd);
                          finished->store(true);
                        }),
                        finished});
  }
}

void Acceptor::track(int fd) {
  std::lock_guard lock(mutex_);
  open_.insert(fd);
  // stop() has already shut down the descriptors it knew of, so one registered late is shut down
  // here instead.
  if (stopping_) {
    ::shutdown(fd, SHUT_RDWR);
  }
}

void Acceptor::close_connection(int fd) {
  std::lock_guard lock(mutex_);
  // Closes only a descriptor still registered, so a second call for the same fd does not close a
  // number the system may have reused.
  if (open_.erase(fd) > 0) {
    ::close(fd);
  }
}

void Acceptor::reset_connection(int fd) {
  const linger abortive{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  close_connection(fd);
}

bool Acceptor::pause(std::chrono::milliseconds duration) {
  std::unique_lock lock(mutex_);
  // True when the whole duration passed without a stop.
  return !stopped_.wait_for(lock, duration, [this] { return stopping_.load(); });
}

void Acceptor::hold() {
  std::unique_lock lock(mutex_);
  stopped_.wait(lock, [this] { return stopping_.load(); });
}

void Acceptor::stop() {
  std::call_once(stop_once_, [this] {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      for (int fd : open_) {
        ::shutdown(fd, SHUT_RDWR);
      }
    }
    stopped_.notify_all();
    const char byte = 0;
    [[maybe_unused]] auto written = ::write(wake_[1], &byte, 1);
    // The accept thread is joined before the worker list is taken, so no worker can be appended
    // after the swap and missed.
    accept_thread_.join();
    std::list<Worker> workers;
    {
      std::lock_guard lock(mutex_);
      workers.swap(workers_);
    }
    for (auto& worker : workers) {
      worker.thread.join();
    }
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  });
}

bool send_all(int fd, const char* bytes, std::size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE. A partial send advances the pointer
    // and loops, for example 10 bytes sent of 30 leaves 20 to go.
    const ssize_t sent = ::send(fd, bytes, size, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    bytes += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

}  // namespace kestrun_tools
