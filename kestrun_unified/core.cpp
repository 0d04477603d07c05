#include "kestrun_unified/core.h"

#include <string>

#include "kestrun_unified/service/auth.h"
#include "kestrun_unified/service/catalog.h"
#include "kestrun_unified/service/client.h"
#include "kestrun_unified/settings/paths.h"
#include "kestrun_unified/settings/settings_store.h"

namespace kestrun_unified {
namespace {

using unified_launcher::LauncherError;
using unified_launcher::Product;
using unified_launcher::ProgressCallback;
using unified_launcher::Settings;

// Operations are wired in here as their subsystems land; until then each one refuses
// with a sentence that says so, and nothing pretends to succeed.
[[noreturn]] void unavailable() {
  throw LauncherError("Esta operação ainda não está disponível nesta versão do launcher.");
}

class DefaultCore final : public unified_launcher::Core {
 public:
  Settings load_settings() override { return settings_.load_settings(); }
  std::vector<Product> fetch_catalog() override { return service::fetch_catalog(client_); }
  std::string authenticate(const std::string& email, const std::string& password,
                           const std::string& token) override {
    return service::authenticate(client_, email, password, token);
  }
  void save_settings(const std::string& email, const std::string& token,
                     const std::string& product_id, bool remember) override {
    settings_.save_settings(email, token, product_id, remember);
  }
  std::filesystem::path ensure_installed(const Product&, const ProgressCallback&) override {
    unavailable();
  }
  std::int64_t launch_bot(const Product&, const std::filesystem::path&,
                          const std::string&) override {
    unavailable();
  }
  void clear_session() override { settings_.clear_session(); }

 private:
  // LOCAL_ROOT is read once, when the core is built at start.
  settings::SettingsStore settings_{settings::LOCAL_ROOT()};
  // The platform's transport with default options (the development seams, in development
  // builds only).
  service::ServiceClient client_;
};

}  // namespace

std::shared_ptr<unified_launcher::Core> make_default_core() {
  return std::make_shared<DefaultCore>();
}

}  // namespace kestrun_unified
