/*
 * Implements the launcher's core contract by forwarding each call to the settings, service,
 * install and launch modules. DefaultCore holds one SettingsStore rooted at LOCAL_ROOT and one
 * ServiceClient. Catalog fetching, authentication, installation and launching all go through that
 * same client. Installation is rooted at USER_ROOT, and launching receives both roots.
 */
#include "kestrun_unified/core.h"

#include <string>

#include "kestrun_unified/install/store.h"
#include "kestrun_unified/launch/launch.h"
#include "kestrun_unified/service/auth.h"
#include "kestrun_unified/service/catalog.h"
#include "kestrun_unified/service/client.h"
#include "kestrun_unified/settings/paths.h"
#include "kestrun_unified/settings/settings_store.h"

namespace kestrun_unified {
namespace {

using unified_launcher::Product;
using unified_launcher::ProgressCallback;
using unified_launcher::Settings;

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
  std::filesystem::path ensure_installed(const Product& product,
                                         const ProgressCallback& progress) override {
    // The install context is built afresh on each call, so USER_ROOT() is looked up per
    // installation rather than once at start.
    return install::ensure_installed(install::InstallContext{client_, settings::USER_ROOT()},
                                     product, progress);
  }
  std::int64_t launch_bot(const Product& product, const std::filesystem::path& executable,
                          const std::string& token) override {
    // Unlike settings_, whose root is fixed when the core is built, both launch roots are looked
    // up again on every launch.
    const launch::LaunchContext context{
        client_, launch::Roots{settings::LOCAL_ROOT(), settings::USER_ROOT()}};
    return launch::launch_bot(context, product, executable, token);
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
  // Each call builds a new core with its own settings store and client members.
  return std::make_shared<DefaultCore>();
}

}  // namespace kestrun_unified
