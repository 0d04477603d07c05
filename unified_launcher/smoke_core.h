// The inert core: canned data, no account, network, disk or process; records every call.
// The smoke check hands it to a hidden window. Its fields are read and written without
// locks: one window never runs two core operations at once, and the smoke check looks at
// them only while the window is idle.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "unified_launcher/core_contract.h"

namespace unified_launcher {

// The session string that every successful authenticate returns.
inline constexpr std::string_view SMOKE_SESSION = "sessao-de-teste-inerte";

class SmokeCore final : public Core {
 public:
  struct AuthCall {
    std::string email;
    bool password_given = false;
    std::string token;
    bool operator==(const AuthCall&) const = default;
  };
  struct Launch {
    std::string product_id;
    std::string token;
    bool operator==(const Launch&) const = default;
  };
  struct Saved {
    std::string email;
    std::string token;
    std::string product_id;
    bool remember = false;
    bool operator==(const Saved&) const = default;
  };

  SmokeCore();

  // Empty settings: no server, e-mail or token; `remember` absent.
  Settings load_settings() override;
  // `products`, the same on every call. Never fails.
  std::vector<Product> fetch_catalog() override;
  // Records the call first; then throws std::runtime_error(error) when `error` is set;
  // otherwise returns SMOKE_SESSION.
  std::string authenticate(const std::string& email, const std::string& password,
                           const std::string& token) override;
  // Records its arguments. Never fails.
  void save_settings(const std::string& email, const std::string& token,
                     const std::string& product_id, bool remember) override;
  // Reports 50 % once ("Preparando teste..."), then returns inert/<id>/inert.exe. Touches
  // no file; a Cancelled from `progress` passes out unchanged.
  std::filesystem::path ensure_installed(const Product& product,
                                         const ProgressCallback& progress) override;
  // Records the launch and returns the number of launches so far. Starts nothing.
  std::int64_t launch_bot(const Product& product, const std::filesystem::path& executable,
                          const std::string& token) override;
  // Sets `cleared`. Never fails.
  void clear_session() override;

  std::vector<Product> products;
  std::vector<AuthCall> auth_calls;
  std::vector<Launch> launches;
  std::vector<Saved> saved;
  std::string error;
  bool cleared = false;
};

}  // namespace unified_launcher
