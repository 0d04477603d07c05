// The core contract: the seven operations through which the window reaches accounts,
// settings, installations and bot processes, the core's error kinds, the progress
// callback and the two records the window sees (settings and products).
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace unified_launcher {

// The core's error kind: carries one complete Brazilian Portuguese sentence that the
// window shows to the user unchanged (after masking secrets).
class LauncherError : public std::runtime_error {
 public:
  explicit LauncherError(const std::string& sentence) : std::runtime_error(sentence) {}
};

// Raised by the progress callback and the open worker once the window has closed. It is
// deliberately neither a runtime error nor a LauncherError: it ends a worker silently.
class Cancelled : public std::exception {
 public:
  const char* what() const noexcept override { return "cancelled"; }
};

// One value handed to the progress callback. The window accepts integers and reals as
// percentages, never booleans; the message may be any of these and is shown as text.
using ProgressValue = std::variant<bool, std::int64_t, double, std::string>;

// The progress callback. The core calls it with (percentage, message); the window's
// callback also accepts one value (the message) or none. It never blocks and raises
// Cancelled once the window has closed.
using ProgressCallback = std::function<void(std::span<const ProgressValue> values)>;

// Calls `progress` with an integer percentage and a message, when a callback is given.
inline void report_progress(const ProgressCallback& progress, std::int64_t percent,
                            const std::string& message) {
  if (!progress) {
    return;
  }
  const ProgressValue values[] = {percent, message};
  progress(values);
}

// What load_settings returns. A missing text member is the empty text; `remember` is
// absent when the settings do not say.
struct Settings {
  std::string server;
  std::string email;
  std::string access_token;
  std::optional<bool> remember;
};

// One catalog entry (one server's bot) as the window sees it. Immutable. Validated
// records are made by kestrun_unified::service::make_product; the inert core builds its
// records unchecked, which is why that constructor needs an explicit tag.
class Product {
 public:
  struct Unchecked {};

  Product(Unchecked, std::string id, std::string name, std::string description,
          std::string page_url, std::string manifest_url, std::string executable,
          std::optional<std::string> client_executable)
      : id_(std::move(id)),
        name_(std::move(name)),
        description_(std::move(description)),
        page_url_(std::move(page_url)),
        manifest_url_(std::move(manifest_url)),
        executable_(std::move(executable)),
        client_executable_(std::move(client_executable)) {}

  const std::string& id() const { return id_; }
  const std::string& name() const { return name_; }
  const std::string& description() const { return description_; }
  const std::string& page_url() const { return page_url_; }
  const std::string& manifest_url() const { return manifest_url_; }
  const std::string& executable() const { return executable_; }
  const std::optional<std::string>& client_executable() const { return client_executable_; }

 private:
  std::string id_;
  std::string name_;
  std::string description_;
  std::string page_url_;
  std::string manifest_url_;
  std::string executable_;
  std::optional<std::string> client_executable_;
};

// The core contract. Every operation reports failure by throwing; errors meant for the
// user are LauncherError (or derived). One window never runs two operations at once, so
// implementations need no locking for calls from one window.
class Core {
 public:
  virtual ~Core() = default;

  // UI thread, once while the window is built. May throw; the window then uses empty
  // settings.
  virtual Settings load_settings() = 0;
  // Catalog worker thread. The enabled servers, in catalog order.
  virtual std::vector<Product> fetch_catalog() = 0;
  // Open worker thread. `email` is trimmed and non-empty; at least one of `password`
  // and `token` is non-empty. Returns the session token to use from now on.
  virtual std::string authenticate(const std::string& email, const std::string& password,
                                   const std::string& token) = 0;
  // Open worker thread, right after a successful authenticate.
  virtual void save_settings(const std::string& email, const std::string& token,
                             const std::string& product_id, bool remember) = 0;
  // Open worker thread. Returns the path of the verified bot executable. Lets Cancelled
  // raised by `progress` pass out unchanged, after cleaning up.
  virtual std::filesystem::path ensure_installed(const Product& product,
                                                 const ProgressCallback& progress) = 0;
  // Open worker thread. Returns the process identifier (the inert core: a launch count).
  virtual std::int64_t launch_bot(const Product& product, const std::filesystem::path& executable,
                                  const std::string& token) = 0;
  // UI thread, only while no operation runs.
  virtual void clear_session() = 0;
};

}  // namespace unified_launcher
