// The listening half shared by the local service and the recording proxy: a TCP listener
// on 127.0.0.1 with a free port, one thread per accepted connection, and a stop that
// wakes every blocked thread (paused answers, stalls, blocked reads) and joins them all.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <set>
#include <thread>

namespace kestrun_tools {

class Acceptor {
 public:
  // `serve` runs on a thread of its own for each accepted connection; it owns the
  // descriptor only through close_connection(). `port` 0: a free port.
  explicit Acceptor(std::function<void(int fd)> serve, std::uint16_t port = 0);
  ~Acceptor();

  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;

  std::uint16_t port() const { return port_; }
  std::size_t connections() const { return connections_.load(); }
  bool stopping() const { return stopping_.load(); }

  // Registers a further descriptor (an upstream connection) that stop() must shut down.
  void track(int fd);
  // Unregisters and closes a descriptor of a connection.
  void close_connection(int fd);
  // Shuts the descriptor down with a reset (SO_LINGER 0) and closes it.
  void reset_connection(int fd);

  // Waits `duration`, or less when the acceptor stops. False when it stops.
  bool pause(std::chrono::milliseconds duration);
  // Waits until the acceptor stops.
  void hold();

  void stop();

 private:
  void accept_loop();

  std::function<void(int)> serve_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> connections_{0};
  std::mutex mutex_;
  std::condition_variable stopped_;
  std::set<int> open_;
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::list<Worker> workers_;
  std::thread accept_thread_;
  std::once_flag stop_once_;
};

// Writes all of `bytes` to a plain socket. False on failure.
bool send_all(int fd, const char* bytes, std::size_t size);

}  // namespace kestrun_tools
