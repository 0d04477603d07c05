// The kit server: the local HTTPS service kit driven through its control protocol
// (tools/kit_client/kit_protocol.h) instead of through code, so that a test in another
// process, or a Windows test program under Wine, can script it.
//
// It owns, on 127.0.0.1:
// - the service listener: a LocalService presenting a leaf for the service host issued by
//   the kit's CA;
// - a CONNECT proxy that tunnels "CONNECT <service host>:443" to the service listener and
//   refuses every other request;
// - the control listener, one line of JSON per call;
// - further listeners that the control protocol asks for ("listen": a leaf for another
//   host, or one from an untrusted throwaway CA), each with a proxy of its own.
//
// The kit's CA is generated in memory for one server, or kept in an identity folder and
// reused on every start, so that a client set up once (a Wine prefix that trusts it) keeps
// trusting it. Routes, records and further listeners live until the next "reset". POSIX;
// every method is thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace kestrun_tools {
class Acceptor;
class RecordingProxy;
struct Identity;
}  // namespace kestrun_tools

namespace kestrun_kit {

struct KitServerOptions {
  // Where the CA and the service leaf are kept (identity_store.h); absent: a CA in memory
  // whose certificate is written to a temporary folder that goes with the server.
  std::optional<std::filesystem::path> identity_folder;
};

class KitServer {
 public:
  explicit KitServer(KitServerOptions options = {});
  ~KitServer();

  KitServer(const KitServer&) = delete;
  KitServer& operator=(const KitServer&) = delete;

  std::uint16_t control_port() const;
  // The service listener's port; it may change at a reset.
  std::uint16_t service_port() const;
  std::uint16_t proxy_port() const;
  // The PEM file of the kit's CA.
  const std::filesystem::path& ca_bundle() const { return ca_bundle_; }

  // True once a client has asked the kit to end ("stop"); waits at most `timeout` for it.
  bool wait_for_stop_request(std::chrono::milliseconds timeout);

  // Closes the control listener, the proxies and every listener, and joins their threads.
  // Called by the destructor; idempotent.
  void stop();

 private:
  struct Listener;

  void serve_control(int fd);
  // Answers one call; parses `line` in place.
  std::string handle(std::string& line);
  std::shared_ptr<Listener> make_listener(std::shared_ptr<const kestrun_tools::Identity> leaf,
                                          std::uint16_t port, bool with_proxy);
  std::shared_ptr<Listener> listener(std::int64_t id) const;
  std::optional<std::uint16_t> tunnel_port(int id) const;
  void reset();

  std::filesystem::path temporary_folder_;
  std::filesystem::path ca_bundle_;
  std::shared_ptr<const kestrun_tools::Identity> authority_;
  std::shared_ptr<const kestrun_tools::Identity> service_leaf_;

  mutable std::mutex mutex_;
  std::map<int, std::shared_ptr<Listener>> listeners_;
  int next_id_ = 1;
  bool stop_requested_ = false;
  std::condition_variable stop_requested_changed_;

  std::unique_ptr<kestrun_tools::RecordingProxy> proxy_;
  std::unique_ptr<kestrun_tools::Acceptor> control_;
};

}  // namespace kestrun_kit
