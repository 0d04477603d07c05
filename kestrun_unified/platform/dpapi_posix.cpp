#include "kestrun_unified/platform/dpapi.h"

#include "unified_launcher/core_contract.h"

namespace kestrun_unified::platform {
namespace {

// Without Windows there is no user-bound sealing, and no weaker stand-in is offered.
class UnavailableDataProtection final : public DataProtection {
 public:
  std::string protect(std::string_view, std::string_view, std::string_view) const override {
    throw unified_launcher::LauncherError(std::string(PROTECTION_NEEDS_WINDOWS));
  }
  std::string unprotect(std::string_view, std::string_view) const override {
    throw unified_launcher::LauncherError(std::string(PROTECTION_NEEDS_WINDOWS));
  }
};

}  // namespace

const DataProtection& system_data_protection() {
  static const UnavailableDataProtection protection;
  return protection;
}

}  // namespace kestrun_unified::platform
