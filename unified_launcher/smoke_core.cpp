/*
 * The inert core used by the smoke check. Every operation either returns canned data or appends
 * its arguments to a public vector, so the check can compare what the window asked for. The
 * catalog is two products built by inert_product, and settings always start empty. Only
 * authenticate can fail, and only when `error` has been set.
 */
#include "unified_launcher/smoke_core.h"

#include <stdexcept>

#include "kestrun_unified/common/config.h"

namespace unified_launcher {
namespace {

// The two products differ only in id and name. They share the test description, the account
// address, a document under the service API and the executable name inert.exe.
Product inert_product(std::string id, std::string name) {
  return Product(Product::Unchecked{}, std::move(id), std::move(name), "Servidor de teste",
                 kestrun_unified::ACCOUNT_URL, kestrun_unified::API + "/example.json", "inert.exe",
                 std::nullopt);
}

}  // namespace

SmokeCore::SmokeCore()
    : products{inert_product("corvane", "Corvane"), inert_product("duskmoor", "Duskmoor")} {}

Settings SmokeCore::load_settings() {
  return Settings{};
}

std::vector<Product> SmokeCore::fetch_catalog() {
  return products;
}

std::string SmokeCore::authenticate(const std::string& email, const std::string& password,
                                    const std::string& token) {
  // The call is recorded before the error check, so failed attempts also appear in auth_calls. The
  // password is kept only as whether it was non-empty.
  auth_calls.push_back(AuthCall{email, !password.empty(), token});
  if (!error.empty()) {
    // The plain runtime error, whose text the window shows as it is.
    throw std::runtime_error(error);
  }
  return std::string(SMOKE_SESSION);
}

void SmokeCore::save_settings(const std::string& email, const std::string& token,
                              const std::string& product_id, bool remember) {
  saved.push_back(Saved{email, token, product_id, remember});
}

std::filesystem::path SmokeCore::ensure_installed(const Product& product,
                                                  const ProgressCallback& progress) {
  report_progress(progress, 50, "Preparando teste...");
  return std::filesystem::path("inert") / product.id() / "inert.exe";
}

std::int64_t SmokeCore::launch_bot(const Product& product, const std::filesystem::path&,
                                   const std::string& token) {
  launches.push_back(Launch{product.id(), token});
  // The count after pushing, so the first launch returns 1 and the second returns 2.
  return static_cast<std::int64_t>(launches.size());
}

void SmokeCore::clear_session() {
  cleared = true;
}

}  // namespace unified_launcher
