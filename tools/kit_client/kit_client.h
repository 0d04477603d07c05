// The kit client: what a test uses to script the local HTTPS service kit and to read what
// the product sent it. It talks to a kit server (tools/kit_service) over the kit's control
// protocol (kit_protocol.h), so the same test runs against a kit server in its own process
// or in another one (a Windows test program under Wine talks to a kit on the Linux side).
//
// A kit has one service listener, presenting a leaf certificate for the service host issued
// by the kit's CA, and may open further listeners with other identities. Every listener has
// a CONNECT proxy on 127.0.0.1 of its own that tunnels "CONNECT <service host>:443" to it,
// for transports that can be pointed at a proxy but not at an address.
//
// Every call blocks until the kit has answered and throws KitUnreachable when the kit cannot
// be reached or refuses the call. Calls may come from any thread; they are serialised.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/kit_client/kit_data.h"
#include "tools/kit_client/kit_socket.h"

namespace kestrun_kit {

class Connection;

// Another listener's certificate: for `host` (empty: the service host), issued by the kit's
// CA when `trusted`, else by a throwaway CA of the same name that nobody trusts.
struct ListenerIdentity {
  std::string host;
  bool trusted = true;
};

// One listener of the kit. A cheap handle: copies name the same listener.
class KitService {
 public:
  // The listener's loopback port.
  std::uint16_t port() const { return port_; }
  // "127.0.0.1:<port>", the form of the connect-to seam.
  std::string connect_to() const;
  // The port of the proxy that tunnels to this listener.
  std::uint16_t proxy_port() const { return proxy_port_; }
  // "http://127.0.0.1:<proxy port>", the form of the https_proxy variable.
  std::string proxy_url() const;
  // The PEM file of the kit's CA, on the kit's side (the same for every listener).
  const std::filesystem::path& ca_bundle() const { return ca_bundle_; }

  // "https://<service host>" followed by `path_and_query`.
  static std::string url(std::string_view path_and_query);

  // Routes: exact method ("*" for any) and exact path (without the query). A later route for
  // the same method, path and condition replaces the earlier one. Unrouted requests get 404.
  //
  // The same reply to every request.
  void answer(std::string method, std::string path, Response response);
  void route_raw(std::string method, std::string path, RawResponse response);
  // The n-th request gets the n-th reply; once they are used up, the last repeats.
  void answers(std::string method, std::string path, std::vector<Reply> replies);
  // Only for requests that carry the header: checked, in the order given, before the
  // route's replies without a condition.
  void answer_when(std::string method, std::string path, HeaderMatch condition, Reply reply);

  // Every request received so far, in order of arrival.
  std::vector<Request> requests() const;
  // The TCP connections accepted so far, a failed TLS handshake included.
  std::size_t connections() const;
  void clear_record();
  // Lets every script that waits for `gate` go on, now and from now on.
  void release(std::string gate);
  // How many scripts have come to a wait for `gate` so far, released or not: a script that
  // waits at a gate has written everything before it.
  std::size_t reached(std::string gate) const;
  // The first line of every request that this listener's proxy received.
  std::vector<std::string> proxy_requests() const;
  // The whole head of each of those requests ("CONNECT ...", header lines, blank line): what
  // a client told the proxy in the clear.
  std::vector<std::string> proxy_heads() const;
  // The listener's proxy answers every request with `head` (a whole HTTP answer, a 407
  // asking for credentials, say) and closes, tunnelling nothing, until the kit's next reset.
  // It still records each request.
  void proxy_answers(std::string head);
  // The listener's proxy records every request and holds its connection open, answering
  // nothing, until the kit's next reset (when the listener is the service listener, the
  // connections held so far stay open until their clients close them).
  void proxy_holds();
  // The listener closes every connection and accepts no more: connections are refused.
  void stop();

 private:
  friend class Kit;
  KitService(std::shared_ptr<Connection> connection, int id, std::uint16_t port,
             std::uint16_t proxy_port, std::filesystem::path ca_bundle);
  void set_route(std::string method, std::string path, std::optional<HeaderMatch> condition,
                 std::vector<Reply> replies);

  std::shared_ptr<Connection> connection_;
  int id_ = 0;
  std::uint16_t port_ = 0;
  std::uint16_t proxy_port_ = 0;
  std::filesystem::path ca_bundle_;
};

class Kit {
 public:
  // Connects to the kit server whose control port is `control_port` on 127.0.0.1. `host`,
  // when given, is kept alive until the last handle of this kit is gone: an in-process
  // server. `reset` starts from a clean kit (a kit shared by several tests).
  static Kit connect(std::uint16_t control_port, std::shared_ptr<void> host = {},
                     bool reset = false);
  // The control port of "127.0.0.1:<port>", the form of the KESTRUN_KIT variable; nullopt
  // for anything else.
  static std::optional<std::uint16_t> parse_address(std::string_view text);

  // The service listener.
  KitService& service() { return service_; }
  // A further listener with another identity; gone at the kit's next reset.
  KitService listen(const ListenerIdentity& identity);

  // Asks the kit process to end.
  void stop_kit();

 private:
  Kit(std::shared_ptr<Connection> connection, KitService service);

  std::shared_ptr<Connection> connection_;
  KitService service_;
};

}  // namespace kestrun_kit
