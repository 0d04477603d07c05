// The development service: everything the launcher relies on at the service origin, served
// over HTTPS on 127.0.0.1 by the local service kit, so that a development build can be run
// end to end without a real service.
//
// | Path                               | Answer                                              |
// |------------------------------------|-----------------------------------------------------|
// | /kestrun-servers.json              | the catalog, schema 1: corvane and duskmoor, on      |
// | /manifests/<id>.json               | the manifest of the current package version          |
// | /packages/<id>-<version>.zip       | the package (every version served, old ones too)     |
// | POST /api/v1/kestrun/auth/login    | {"access_token"} for the demo account; 401, 422      |
// | GET /api/v1/kestrun/auth/session   | {"email"} for a token it issued; 401 otherwise       |
// | /kestrun-launcher.json             | {"version"}, for the launcher's TLS self-test         |
// | /kestrun                           | a small account page                                |
//
// The packages are built in memory when the service starts, from the demo bot's binary:
// "bot/", "bot/kestrun-bot.exe" (the bot, mode 0755) and "bot/README.txt". Tokens live in
// memory only; a restart forgets them and the launcher then asks for the password again.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kestrun_unified/common/json.h"
#include "tools/local_service/local_service.h"

namespace kestrun_tools {

// The demo account.
inline constexpr std::string_view DEMO_EMAIL = "demo@kestrun.example";
inline constexpr std::string_view DEMO_PASSWORD = "kestrun-demo";

// The package versions: the first, and the one that --new-version publishes beside it.
inline constexpr std::string_view FIRST_VERSION = "1.0.0";
inline constexpr std::string_view NEW_VERSION = "1.1.0";

// Where the bot lies inside each package, as the catalog names it.
inline constexpr std::string_view BOT_EXECUTABLE = "bot/kestrun-bot.exe";

// The self-test document's version.
inline constexpr std::string_view SERVICE_VERSION = "dev-1";

// A slow download (--slow) goes out in this many parts, one per pause: a few seconds in all,
// whatever the package's size, so that the progress bar visibly moves.
inline constexpr std::size_t SLOW_PARTS = 100;
inline constexpr std::chrono::milliseconds SLOW_PAUSE{50};

// Bounds on a login request that the service parses.
inline constexpr std::size_t MAX_LOGIN_BODY = 16 * 1024;

struct DevServiceOptions {
  // The loopback port; 0: a free one.
  std::uint16_t port = 0;
  // Where the CA and the certificate are kept between starts.
  std::filesystem::path state_folder;
  // The demo bot's binary, packed into every package.
  std::filesystem::path bot_binary;
  // Publish NEW_VERSION as the current version (FIRST_VERSION stays downloadable).
  bool new_version = false;
  // Throttle the package downloads (SLOW_PARTS, SLOW_PAUSE).
  bool slow = false;
  // Also run a CONNECT proxy on 127.0.0.1 that tunnels every connection to this service,
  // whatever host it names: the way a Windows build under Wine reaches the service, since
  // WinHTTP there ignores the hosts file.
  bool proxy = false;
};

// One server of the demo catalog.
struct DemoServer {
  std::string id;
  std::string name;
  std::string description;
};

// corvane ("Corvane") and duskmoor ("Duskmoor"), in catalog order.
const std::vector<DemoServer>& demo_servers();

// One package as served.
struct DemoPackage {
  std::string product;
  std::string version;
  std::string path;    // "/packages/<id>-<version>.zip"
  std::string sha256;  // lower-case hexadecimal
  std::shared_ptr<const std::string> bytes;
};

// The package of `server` at `version`, built from the bot's bytes. The same inputs give the
// same bytes.
DemoPackage build_demo_package(const DemoServer& server, std::string_view version,
                               std::string_view bot_bytes);

class DevService {
 public:
  // Reads the bot's binary, builds the packages and starts listening. Throws
  // std::runtime_error (the bot missing, the state folder not writable, the port taken).
  explicit DevService(const DevServiceOptions& options);

  std::uint16_t port() const { return service_.port(); }
  // "127.0.0.1:<port>", for KESTRUN_DEV_CONNECT_TO.
  std::string connect_to() const { return service_.connect_to(); }
  // The CA certificate, for KESTRUN_DEV_CA_BUNDLE.
  const std::filesystem::path& ca_bundle() const { return service_.ca_bundle(); }
  // The current package of each server, in catalog order.
  const std::vector<DemoPackage>& current_packages() const { return current_; }

  // The documents as served.
  kestrun_unified::json::Object catalog() const;
  kestrun_unified::json::Object manifest(const DemoPackage& package) const;

  // "http://127.0.0.1:<port>", the proxy's address for https_proxy; empty without the proxy.
  std::string proxy_url() const { return proxy_ ? proxy_->url() : std::string(); }

  void stop() {
    if (proxy_) {
      proxy_->stop();
    }
    service_.stop();
  }

 private:
  Response login(const Request& request);
  Response session(const Request& request) const;
  Response package(const DemoPackage& package) const;

  DevServiceOptions options_;
  // Every version of every server; the current ones again below.
  std::vector<DemoPackage> packages_;
  std::vector<DemoPackage> current_;
  mutable std::mutex mutex_;
  std::set<std::string> tokens_;
  // Last: it serves from the members above as soon as it exists.
  LocalService service_;
  // After the service, whose port it tunnels to; it goes first.
  std::unique_ptr<RecordingProxy> proxy_;
};

}  // namespace kestrun_tools
